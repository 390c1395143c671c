// What a REST answer means for the request in flight.
#include "protocol/rest_response.h"

#include "common/bounded_text.h"
#include "common/root_path.h"
#include "content/image_store.h"
#include "content/request_body.h"
#include "state/cloud_client.h"
#include "protocol/rest_codes.h"
#include "auth/secret_file.h"
#include "protocol/sip_provisioning.h"
#include "protocol/video_pos.h"
#include "auth/tan.h"
#include "tasks/task.h"
#include "tasks/task_kind.h"
#include "state/json_reader.h"
#include "state/answer_buffer.h"

#include <mbedtls/base64.h>
#include <mbedtls/platform_util.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/pbx.h"

namespace {

constexpr size_t kSignalLen = 19;
// Width of an image id in the answer: 99 characters and the terminating zero.
constexpr size_t kImageIdSize = 100;

// Login answer: the short-term secret "sts" (Base64 of 32 bytes) goes to /etc/sts.secret.
void stsStore(const char *answer, const char *end) {
	char sts[80] = {};
	_cloudclientJsonString(answer, end, "sts", sts);
	size_t len = strnlen(sts, sizeof sts);
	if (len == 0)
		return;
	uint8_t secret[kSecretSize] = {};
	size_t olen = 0;
	int rc = mbedtls_base64_decode(secret, sizeof secret, &olen, reinterpret_cast<unsigned char *>(sts), len);
	// Not Base64 of at most 32 bytes: the secret held stays, without a message. One that
	// cannot be written is logged and kept in memory until it is stored.
	if (rc == 0 && olen > 0)
		_cloudclientStsStore(secret);
	mbedtls_platform_zeroize(secret, sizeof secret);
	mbedtls_platform_zeroize(sts, sizeof sts);
}

// Door-open / light-switch answer: the proof under key; the signal when it is right.
void proofCheck(const char *answer, const char *end, const char *key, E_TAN_SEL sel, const char *signal) {
	char proof[80] = {};
	_cloudclientJsonString(answer, end, key, proof);
	int ok = _cloudclientTanCheck(proof, sel);
	mbedtls_platform_zeroize(proof, sizeof proof);
	if (ok == 1)
		_cloudclientSignalSend(signal);
}

// Nonce answer: "newimagenonce" of at most 19 characters becomes the image nonce.
void nonceStore(const char *answer, const char *end) {
	_imageNonceClear();
	// Room for any value the answer can hold, so an overlong nonce is seen as such.
	char nonce[kResponseSize] = {};
	_cloudclientJsonString(answer, end, "newimagenonce", nonce);
	if (strnlen(nonce, sizeof nonce) >= kImageNonceSize) {
		ast_log(LOG_ERROR, "new image nonce is too long. it cannot be saved.\n");
		return;
	}
	_imageNonceSet(nonce);
}

// Image position answer: move the camera view to "imagepos".
void imagePosition(const char *answer, const char *end) {
	int32_t pos = 0;
	if (!_cloudclientJsonNumber(answer, end, "imagepos", &pos))
		pos = 0;
	ast_log(LOG_NOTICE, "required image position %d\n", pos);
	_dwlBrokerVideoPosMove(pos < 0 ? UINT32_MAX : static_cast<uint32_t>(pos));
}

} // namespace

void _cloudclientLoginAnswer(const char *answer, uint32_t len) { stsStore(answer, answer + len); }

void _cloudclientDoorOpenAnswer(const char *answer, uint32_t len) {
	proofCheck(answer, answer + len, "doortanx", E_TAN_DOOR, "DWELLO_DOOR_RELEASE");
}

void _cloudclientLightSwitchAnswer(const char *answer, uint32_t len) {
	proofCheck(answer, answer + len, "lighttanx", E_TAN_LIGHT, "DWELLO_LIGHT_SWITCH");
}

void _cloudclientNonceAnswer(const char *answer, uint32_t len) { nonceStore(answer, answer + len); }

void _cloudclientImagePosAnswer(const char *answer, uint32_t len) { imagePosition(answer, answer + len); }

int _cloudclientSignalSend(const char *signal) {
	std::string path = dwl::rootPath("/tmp/dwellosignal.fifo");
	int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		ast_log(LOG_ERROR, "cannot send %s: signal fifo %s not open for reading (%s)\n", signal, path.c_str(),
			strerror(errno));
		return -1;
	}
	ssize_t n;
	do
		n = write(fd, signal, kSignalLen);
	while (n < 0 && errno == EINTR);
	int err = errno;
	close(fd);
	if (n != static_cast<ssize_t>(kSignalLen)) {
		ast_log(LOG_ERROR, "cannot send %s: write to signal fifo failed (%s)\n", signal,
			n < 0 ? strerror(err) : "short write");
		return -1;
	}
	return 0;
}

void _cloudclientImageDeleteConfirmed(const char *answer, uint32_t len) {
	if (!answer)
		return;
	const char *end = answer + strnlen(answer, len);
	// Read with room for any value, so that an overlong id is refused rather than cut (a cut
	// id could name another picture).
	char id[kResponseSize] = {};
	_cloudclientJsonString(answer, end, "imageId", id);
	if (strnlen(id, sizeof id) >= kImageIdSize) {
		ast_log(LOG_WARNING, "image id longer than %d characters: nothing deleted\n", static_cast<int>(kImageIdSize - 1));
		return;
	}
	if (!id[0] || !std::strchr(id, '-'))
		return;
	char path[4096];
	int found = _dwlBrokerImageFileFind(id, path, sizeof path);
	if (found == -2) {
		ast_log(LOG_ERROR, "directory could be opened!\n");
		return;
	}
	if (found == 0)
		unlink(path);
}

int _cloudclientRestApiResponse(const char *answer, uint32_t len) {
	if (!answer || len < 1)
		return -1;
	const char *end = answer + len;

	int32_t code = 0;
	bool digits = false;
	if (!_cloudclientJsonNumber(answer, end, "statuscode", &code, &digits)) {
		_cloudclientExceptionHandling();
		return -1;
	}
	if (!digits) {
		// A word is not a result code: the answer is not taken for a success.
		ast_log(LOG_WARNING, "statuscode is not a number: answer not used\n");
		_cloudclientExceptionHandling();
		return -1;
	}
	gst_RequestState.s32_RestCode.store(code);
	if (gst_RequestState.s32_RestCode.load() != E_RESTCODE_SOK) {
		_cloudclientExceptionHandling();
		return 0;
	}

	st_Task *task = gst_CloudClient.pst_CurTask;
	if (!task) {
		ast_log(LOG_ERROR, "gst_CloudClient.pst_CurTask == 0\n");
		return -1;
	}
	// Image list (checked by its own transfer), image data, video frames, door list: nothing.
	const TaskKind *kind = _dwlBrokerTaskKind(task->e_Task);
	if (kind && kind->answer)
		kind->answer(answer, len);
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	return 0;
}
