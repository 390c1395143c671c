// The image nonce: a 19-digit decimal counter handed out by the cloud and advanced by one
// for every video frame.
#include "content/request_body.h"

#include "common/bounded_text.h"
#include "lifecycle/cloud_client.h"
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

} // namespace

const char *_imageNonceInc() {
	bool empty = false;
	bool invalid = false;
	{
		std::lock_guard<std::mutex> lock(g_NonceMutex);
		char *nonce = gst_CloudClient.sz_ImageNonce;
		size_t len = strnlen(nonce, kImageNonceSize - 1);
		if (len == 0) {
			empty = true;
		} else {
			size_t i = len;
			while (i > 0) {
				char &c = nonce[i - 1];
				if (c >= '0' && c <= '8') {
					++c;
					break;
				}
				if (c != '9') {
					invalid = true;
					break;
				}
				// A nine becomes zero and the carry moves one place left; nineteen nines
				// wrap to nineteen zeros.
				c = '0';
				--i;
			}
		}
		dwl::textCopy(t_NonceCopy, nonce);
	}
	if (empty) {
		ast_log(LOG_ERROR, "No image nonce data to be increased\n");
		return nullptr;
	}
	if (invalid) {
		ast_log(LOG_ERROR, "Invalid image nonce\n");
		return nullptr;
	}
	return t_NonceCopy;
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
