// TAN draw, storage and check; the Base64 text of key files; the request header list.
#include "auth/tan.h"

#include "common/bounded_text.h"
#include "state/cloud_client.h"
#include "auth/secret_file.h"
#include "tasks/task.h"

#include <mbedtls/base64.h>
// This mbed TLS header declares its function without C linkage for C++ callers.
extern "C" {
#include <mbedtls/constant_time.h>
}
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "common/pbx.h"

namespace {

constexpr size_t kTanBufSize = 80;

// Guards u8_DoorTan / u8_LightTan and the read-check-store course on the TAN files.
std::mutex g_TanMutex;

// The 80-byte result buffer of _cloudclientTanCreate and _cloudclientTanRead, one per thread.
thread_local char t_TanBuf[kTanBufSize];

const char *tanFile(E_TAN_SEL sel) {
	return sel == E_TAN_LIGHT ? "/etc/light.tan" : "/etc/door.tan";
}

uint8_t *pendingTan(E_TAN_SEL sel) {
	return sel == E_TAN_LIGHT ? gst_CloudClient.u8_LightTan : gst_CloudClient.u8_DoorTan;
}

E_TASK tanTask(E_TAN_SEL sel) {
	return sel == E_TAN_LIGHT ? E_TASK_LIGHT_SWITCH : E_TASK_DOOR_OPEN;
}

// Reads exactly n random bytes. false when /dev/urandom cannot give them all.
bool randomBytes(uint8_t *out, size_t n) {
	int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	size_t got = 0;
	while (got < n) {
		ssize_t r = read(fd, out + got, n - got);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		got += static_cast<size_t>(r);
	}
	close(fd);
	return got == n;
}

const char *tanName(E_TAN_SEL sel) { return sel == E_TAN_LIGHT ? "light" : "door"; }

// The stored TAN of each selector as it is in force: the TAN last stored, also when its file
// could not be written. A proof is checked against it, so a store that fails still retires
// the TAN just used. Not in force (nothing stored since the module was loaded): the file's
// TAN is checked. Guarded by g_TanMutex; kept over a reload, wiped at unload.
//
// A TAN in force that did not reach its file (a full flash) takes no proof: a power cut would
// bring back the file's older TAN. Each check writes it again first, so the door works again
// with the first opening after the space is back; until then every proof is refused.
struct TanInForce {
	uint8_t tan[kTanSize];
	bool valid;
	bool stored;
};
TanInForce g_InForce[2];

TanInForce &inForce(E_TAN_SEL sel) { return g_InForce[sel == E_TAN_LIGHT ? 1 : 0]; }

// Writes the TAN into its file, on storage when it returns true.
bool fileWrite(E_TAN_SEL sel, const uint8_t *tan) {
	uint8_t block[kSecretSize];
	std::memcpy(block, tan, sizeof block);
	bool written = _cloudclientSecretFileWrite(tanFile(sel), block) == 0;
	mbedtls_platform_zeroize(block, sizeof block);
	return written;
}

// Makes the bytes the stored TAN: in force at once, then written to the TAN file. A file that
// cannot be written is logged; the TAN stays in force all the same, but takes no proof until
// it is stored. true when it is on storage. Caller holds g_TanMutex.
bool storeLocked(E_TAN_SEL sel, const uint8_t *tan) {
	TanInForce &held = inForce(sel);
	std::memcpy(held.tan, tan, kTanSize);
	held.valid = true;
	held.stored = fileWrite(sel, tan);
	if (!held.stored)
		ast_log(LOG_ERROR, "the %s TAN could not be stored in its file: no proof is taken until it is\n", tanName(sel));
	return held.stored;
}

// A TAN in force that did not reach its file: written again. true when there is none or it is
// on storage now. Caller holds g_TanMutex.
bool unstoredRetry(E_TAN_SEL sel) {
	TanInForce &held = inForce(sel);
	if (!held.valid || held.stored)
		return true;
	if (!fileWrite(sel, held.tan))
		return false;
	held.stored = true;
	ast_log(LOG_NOTICE, "the %s TAN is stored in its file again: proofs are taken again\n", tanName(sel));
	return true;
}

// The stored TAN that a proof is checked against, into out. false when the TAN file is
// missing or holds fewer than 32 bytes: no TAN is then in force for a proof (a file that lost
// its TAN must not let the digest of zero bytes through), until the next store. false too
// while the TAN in force cannot be written to its file. Caller holds g_TanMutex.
bool storedLocked(E_TAN_SEL sel, uint8_t (&out)[kTanSize]) {
	if (!unstoredRetry(sel)) {
		mbedtls_platform_zeroize(out, sizeof out);
		return false;
	}
	uint8_t file[kSecretSize];
	size_t got = 0;
	bool whole = _cloudclientSecretFileRead(tanFile(sel), file, &got) == 0 && got == kSecretSize;
	const TanInForce &held = inForce(sel);
	std::memcpy(out, held.valid ? held.tan : file, kTanSize);
	mbedtls_platform_zeroize(file, sizeof file);
	if (!whole)
		mbedtls_platform_zeroize(out, sizeof out);
	return whole;
}

// Base64 text of 32 bytes into out (80 bytes).
void base64Text(const uint8_t *tan, char (&out)[kTanBufSize]) {
	std::memset(out, 0, sizeof out);
	size_t olen = 0;
	if (mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out), sizeof out, &olen, tan, kTanSize) != 0)
		std::memset(out, 0, sizeof out);
}

} // namespace

const uint8_t *_cloudclientTanCreate(E_TAN_SEL sel) {
	std::memset(t_TanBuf, 0, sizeof t_TanBuf);
	uint8_t *raw = reinterpret_cast<uint8_t *>(t_TanBuf);
	if (!randomBytes(raw, kTanSize)) {
		mbedtls_platform_zeroize(t_TanBuf, sizeof t_TanBuf);
		ast_log(LOG_ERROR, "cannot draw a %s TAN: /dev/urandom gave fewer than %d bytes\n", tanName(sel),
			static_cast<int>(kTanSize));
		return nullptr;
	}
	{
		std::lock_guard<std::mutex> lock(g_TanMutex);
		std::memcpy(pendingTan(sel), raw, kTanSize);
	}
	return raw;
}

void _cloudclientTanSave(E_TAN_SEL sel) {
	uint8_t pending[kTanSize];
	std::lock_guard<std::mutex> lock(g_TanMutex);
	std::memcpy(pending, pendingTan(sel), sizeof pending);
	storeLocked(sel, pending);
	mbedtls_platform_zeroize(pending, sizeof pending);
}

void _cloudclientTanStore(E_TAN_SEL sel, const uint8_t *tan) {
	if (!tan)
		return;
	std::lock_guard<std::mutex> lock(g_TanMutex);
	storeLocked(sel, tan);
}

const char *_cloudclientTanRead(E_TAN_SEL sel) {
	std::memset(t_TanBuf, 0, sizeof t_TanBuf);
	uint8_t stored[kTanSize];
	std::lock_guard<std::mutex> lock(g_TanMutex);
	if (storedLocked(sel, stored))
		base64Text(stored, t_TanBuf);
	mbedtls_platform_zeroize(stored, sizeof stored);
	return t_TanBuf;
}

void _cloudclientLoginTansStore(const st_Task *login) {
	static const uint8_t none[sizeof login->u8_Tan] = {};
	if (!login || std::memcmp(login->u8_Tan, none, sizeof none) == 0)
		return;
	std::lock_guard<std::mutex> lock(g_TanMutex);
	storeLocked(E_TAN_DOOR, login->u8_Tan);
	storeLocked(E_TAN_LIGHT, login->u8_Tan + kTanSize);
}

void _cloudclientTanForget() {
	std::lock_guard<std::mutex> lock(g_TanMutex);
	mbedtls_platform_zeroize(g_InForce, sizeof g_InForce);
}

int _cloudclientTanCheck(const char *proof, E_TAN_SEL sel) {
	// The TAN sent in the request being answered: the current task's own TAN when it is a
	// request of this selector (a newer door-open may already have drawn another pending
	// TAN), else the pending TAN.
	uint8_t sent[kTanSize];
	st_Task *task = gst_CloudClient.pst_CurTask;
	bool fromTask = task && task->e_Task == tanTask(sel);
	if (fromTask)
		std::memcpy(sent, task->u8_Tan, sizeof sent);

	uint8_t input[2 * kTanSize] = {};
	uint8_t decoded[kTanSize] = {};
	uint8_t digest[32] = {};
	uint8_t stored[kSecretSize];
	uint8_t secret[kSecretSize];
	int result = 0;
	bool notBase64 = false;
	bool haveStored = false;
	bool equal = false;
	bool unstored = false;
	{
		std::lock_guard<std::mutex> lock(g_TanMutex);
		if (!fromTask)
			std::memcpy(sent, pendingTan(sel), sizeof sent);
		haveStored = storedLocked(sel, stored);
		bool haveSecret = _cloudclientAppSecretRead(secret) == 0;
		std::memcpy(input, stored, kTanSize);
		std::memcpy(input + kTanSize, secret, kTanSize);
		mbedtls_sha256_ret(input, sizeof input, digest, 0);

		size_t proofLen = proof ? strnlen(proof, 4096) : 0;
		size_t olen = 0;
		int rc = proofLen ? mbedtls_base64_decode(decoded, sizeof decoded, &olen,
					    reinterpret_cast<const unsigned char *>(proof), proofLen)
				  : 0;
		notBase64 = rc != 0;
		if (notBase64)
			mbedtls_platform_zeroize(decoded, sizeof decoded);
		equal = haveStored && haveSecret && rc == 0 && olen > 0 &&
			mbedtls_ct_memcmp(digest, decoded, sizeof digest) == 0;
		// Whatever the result: the TAN sent in this request is the one the cloud now holds,
		// and it retires the one just checked. The proof counts only once that TAN is on
		// storage: a power cut after the release must not bring the used TAN back. Not after
		// a TAN file that lost its TAN: every proof stays refused until the next login stores
		// fresh TANs.
		const TanInForce &held = inForce(sel);
		unstored = !haveStored && held.valid && !held.stored;
		bool retired = (haveStored || unstored) && storeLocked(sel, sent);
		result = equal && retired ? 1 : 0;
	}
	if (unstored)
		ast_log(LOG_WARNING, "the %s TAN in force is not stored in its file: proof refused until it is\n", tanName(sel));
	else if (!haveStored)
		ast_log(LOG_WARNING, "the stored %s TAN is missing or shorter than 32 bytes: proof refused until the next login\n",
			tanName(sel));
	if (notBase64)
		ast_log(LOG_WARNING, "TAN proof is not valid Base64 (or longer than 32 bytes): refused\n");
	if (result)
		ast_log(LOG_NOTICE, "Identical TAN\n");
	else if (equal)
		ast_log(LOG_WARNING, "the proof is right, but the %s TAN that retires it is not stored: refused\n", tanName(sel));
	else
		ast_log(LOG_WARNING, "different TAN\n");

	mbedtls_platform_zeroize(sent, sizeof sent);
	mbedtls_platform_zeroize(input, sizeof input);
	mbedtls_platform_zeroize(decoded, sizeof decoded);
	mbedtls_platform_zeroize(digest, sizeof digest);
	mbedtls_platform_zeroize(stored, sizeof stored);
	mbedtls_platform_zeroize(secret, sizeof secret);
	return result;
}

namespace {

// Base64 text of a 32-byte key into out, which it wipes afterwards. 0, or -1 when the text
// does not fit into cap bytes.
int keyText(uint8_t (&raw)[kSecretSize], char *out, size_t cap) {
	size_t olen = 0;
	int rc = mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out), cap, &olen, raw, sizeof raw);
	mbedtls_platform_zeroize(raw, sizeof raw);
	return rc == 0 ? 0 : -1;
}

} // namespace

int _cloudclientFileBase64Get(const char *path, char *out, size_t cap) {
	if (!path || !out)
		return -1;
	uint8_t raw[kSecretSize];
	if (_cloudclientSecretFileRead(path, raw) != 0)
		return -1;
	return keyText(raw, out, cap);
}

struct curl_slist *_cloudclientHeadersGet() {
	struct curl_slist *list = curl_slist_append(nullptr, "Content-Type: application/json");
	if (!list)
		return nullptr;
	// The long-term secret while a login is pending, the short-term secret of the last login
	// otherwise.
	E_CL_CLOUD_STATE state = _cloudclientStateGet();
	uint8_t raw[kSecretSize];
	int got = state == E_CL_CLOUD_STATE_PEND_LOGIN ? _cloudclientSecretFileRead("/etc/lts.secret", raw)
						       : _cloudclientStsRead(raw);
	char secret[80] = {};
	if (got == 0)
		keyText(raw, secret, sizeof secret);
	mbedtls_platform_zeroize(raw, sizeof raw);
	char line[512];
	// Without a secret the header goes out empty all the same: libcurl drops a line whose
	// value is empty ("authorization: ") and sends the form "authorization;" as an empty
	// header.
	if (secret[0])
		DWL_TEXT_FORMAT(line, "authorization: %s", secret);
	else
		DWL_TEXT_FORMAT(line, "authorization;");
	struct curl_slist *full = curl_slist_append(list, line);
	mbedtls_platform_zeroize(secret, sizeof secret);
	mbedtls_platform_zeroize(line, sizeof line);
	if (!full) {
		_cloudclientHeadersFree(list);
		return nullptr;
	}
	return full;
}

void _cloudclientHeadersFree(struct curl_slist *headers) {
	for (struct curl_slist *item = headers; item; item = item->next)
		if (item->data)
			mbedtls_platform_zeroize(item->data, std::strlen(item->data));
	curl_slist_free_all(headers);
}
