// The image nonce: a 19-digit decimal counter handed out by the cloud and advanced by one
// for every video frame.
#include "content/request_body.h"

#include "common/bounded_text.h"
#include "common/rate_limit.h"
#include "state/cloud_client.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"

#include <cstring>
#include <mutex>

#include "common/pbx.h"

namespace {

// Guards gst_CloudClient.sz_ImageNonce.
std::mutex g_NonceMutex;

// Result text of _imageNonceInc, one per thread.
thread_local char t_NonceCopy[kImageNonceSize];

enum class NonceAdvance { Done, Empty, Invalid, None };

// Advances the nonce held in the record by one, in place; the caller holds g_NonceMutex.
// refuseNone: the nineteen-zero value is left as it is (no valid nonce to advance).
NonceAdvance nonceAdvanceLocked(bool refuseNone) {
	char *nonce = gst_CloudClient.sz_ImageNonce;
	size_t len = strnlen(nonce, kImageNonceSize - 1);
	if (len == 0)
		return NonceAdvance::Empty;
	if (refuseNone && std::strncmp(nonce, kImageNonceNone, kImageNonceSize) == 0)
		return NonceAdvance::None;
	size_t i = len;
	while (i > 0) {
		char &c = nonce[i - 1];
		if (c >= '0' && c <= '8') {
			++c;
			break;
		}
		if (c != '9')
			return NonceAdvance::Invalid;
		// A nine becomes zero and the carry moves one place left; nineteen nines wrap to
		// nineteen zeros.
		c = '0';
		--i;
	}
	return NonceAdvance::Done;
}

NonceAdvance nonceAdvance(bool refuseNone) {
	std::lock_guard<std::mutex> lock(g_NonceMutex);
	NonceAdvance result = nonceAdvanceLocked(refuseNone);
	dwl::textCopy(t_NonceCopy, gst_CloudClient.sz_ImageNonce);
	return result;
}

} // namespace

const char *_imageNonceInc() {
	switch (nonceAdvance(false)) {
	case NonceAdvance::Done:
		return t_NonceCopy;
	case NonceAdvance::Empty:
		ast_log(LOG_ERROR, "No image nonce data to be increased\n");
		return nullptr;
	case NonceAdvance::Invalid:
		ast_log(LOG_ERROR, "Invalid image nonce\n");
		return nullptr;
	case NonceAdvance::None:
		break;
	}
	return nullptr;
}

const char *_imageNonceIncUnlessNone(bool *wasNone) {
	// Called for every frame (up to 100 a second): a nonce that cannot be advanced is
	// reported once a minute, not once a frame.
	static dwl::RateLimit emptyError(60);
	static dwl::RateLimit invalidError(60);
	NonceAdvance result = nonceAdvance(true);
	if (wasNone)
		*wasNone = result == NonceAdvance::None;
	switch (result) {
	case NonceAdvance::Done:
		return t_NonceCopy;
	case NonceAdvance::Empty:
		if (emptyError.allow())
			ast_log(LOG_ERROR, "No image nonce data to be increased\n");
		return nullptr;
	case NonceAdvance::Invalid:
		if (invalidError.allow())
			ast_log(LOG_ERROR, "Invalid image nonce\n");
		return nullptr;
	case NonceAdvance::None:
		break;
	}
	return nullptr;
}

bool _imageNonceSet(const char *text) {
	size_t len = text ? strnlen(text, kImageNonceSize) : 0;
	std::lock_guard<std::mutex> lock(g_NonceMutex);
	dwl::textClear(gst_CloudClient.sz_ImageNonce);
	if (len >= kImageNonceSize)
		return false;
	dwl::textCopy(gst_CloudClient.sz_ImageNonce, text);
	return true;
}

void _imageNonceReset() {
	std::lock_guard<std::mutex> lock(g_NonceMutex);
	dwl::textClear(gst_CloudClient.sz_ImageNonce);
	dwl::textCopy(gst_CloudClient.sz_ImageNonce, kImageNonceNone);
}

void _imageNonceClear() {
	std::lock_guard<std::mutex> lock(g_NonceMutex);
	dwl::textClear(gst_CloudClient.sz_ImageNonce);
}

void _imageNonceCopy(char (&out)[kImageNonceSize]) {
	std::lock_guard<std::mutex> lock(g_NonceMutex);
	std::memcpy(out, gst_CloudClient.sz_ImageNonce, kImageNonceSize);
	out[kImageNonceSize - 1] = '\0';
}

bool _imageNonceIsNone() {
	std::lock_guard<std::mutex> lock(g_NonceMutex);
	return std::strncmp(gst_CloudClient.sz_ImageNonce, kImageNonceNone, kImageNonceSize) == 0;
}

int _dwlBrokerImageNonceGet() {
	E_CL_CLOUD_STATE state = _cloudclientStateGet();
	if (state != E_CL_CLOUD_STATE_LOGIN) {
		ast_log(LOG_NOTICE, "%s - interface busy %s\n", __func__, _cloudclientStateName(state));
		return -1;
	}
	if (_dwlBrokerTaskExists(E_TASK_NONCE_GET)) {
		ast_log(LOG_WARNING, "Skipping nonce get\n");
		return 0;
	}
	// No valid nonce until the answer brings one: queued video frames are dropped meanwhile.
	_imageNonceReset();
	return _dwlBrokerTaskPrepare(E_TASK_NONCE_GET, nullptr, 0);
}
