// The image data push: encrypted pictures for the cloud, one request per missing picture.
#include "content/image_data.h"

#include "common/bounded_text.h"
#include "common/regular_file.h"
#include "content/image_store.h"
#include "content/request_body_json.h"
#include "state/cloud_client.h"
#include "common/unique_fd.h"
#include "auth/secret_file.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"
#include "state/json_reader.h"

#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pbx.h"

namespace {

constexpr size_t kAesBlock = 16;
// Room behind the Base64 text in the body block: the closing "\"}" and the zero, and more.
constexpr size_t kBodyRoom = 80;
// Bytes encrypted and encoded per step: three cipher blocks, which make 64 characters without
// '=' padding (only the last step has it). A step this short keeps the Base64 work of one step
// and the cipher of the next in flight together: the cipher's blocks wait on each other, and
// the processor encodes meanwhile.
constexpr size_t kEncodeStep = 3 * kAesBlock;

// The encoder's loops touch only bytes of one thread (the task's body, which no other thread
// sees before the task is queued): the thread sanitizer need not watch each of their accesses,
// which would make a picture ten times slower to build there.
#define PRIVATE_BYTES __attribute__((no_sanitize("thread")))

// The key and the cipher context, wiped when they go out of scope.
class PictureCipher {
public:
	PictureCipher() { mbedtls_aes_init(&ctx_); }
	~PictureCipher() {
		mbedtls_aes_free(&ctx_); // wipes the key schedule
		mbedtls_platform_zeroize(key_, sizeof key_);
		mbedtls_platform_zeroize(iv_, sizeof iv_);
	}
	PictureCipher(const PictureCipher &) = delete;
	PictureCipher &operator=(const PictureCipher &) = delete;

	// The application secret, as the door proof reads it; false when there is none (no
	// picture is ever encrypted under any other key).
	bool keyLoad() {
		return _cloudclientAppSecretRead(key_) == 0 &&
		       mbedtls_aes_setkey_enc(&ctx_, key_, 256) == 0;
	}
	// Encrypts the next len bytes (whole blocks) in place in CBC mode; the chain starts from
	// the zero initialisation vector and goes on across the calls. The chaining is done here,
	// block by block through mbed TLS's AES, so that a short step costs no more per block than
	// a long one (mbed TLS's own CBC call copies the chain value aside for every block).
	PRIVATE_BYTES bool encrypt(unsigned char *data, size_t len) {
		for (size_t at = 0; at + kAesBlock <= len; at += kAesBlock) {
			unsigned char *block = data + at;
			uint64_t b[2], c[2];
			std::memcpy(b, block, kAesBlock);
			std::memcpy(c, iv_, kAesBlock);
			b[0] ^= c[0];
			b[1] ^= c[1];
			std::memcpy(block, b, kAesBlock);
			if (mbedtls_aes_crypt_ecb(&ctx_, MBEDTLS_AES_ENCRYPT, block, block) != 0)
				return false;
			std::memcpy(iv_, block, kAesBlock);
		}
		return len % kAesBlock == 0;
	}

private:
	mbedtls_aes_context ctx_;
	uint8_t key_[kSecretSize];
	unsigned char iv_[kAesBlock] = {};
};

// Reads exactly len bytes; false on an error or when the file ends before.
bool readWhole(int fd, unsigned char *out, size_t len) {
	size_t done = 0;
	while (done < len) {
		ssize_t n = ::read(fd, out + done, len - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12 bits: one look-up per half of a 3-byte group instead of one
// per character.
struct Base64Pairs {
	char pair[4096][2];
};
constexpr Base64Pairs base64Pairs() {
	Base64Pairs t{};
	for (int v = 0; v < 4096; v++) {
		t.pair[v][0] = kBase64Alphabet[v >> 6];
		t.pair[v][1] = kBase64Alphabet[v & 63];
	}
	return t;
}
constexpr Base64Pairs kBase64Pairs = base64Pairs();

// Base64 (RFC 4648: standard alphabet, '=' padding, no line breaks) of len bytes of cipher
// text; the number of characters written (no terminating zero). The cipher text is what the
// cloud receives anyway, so it needs none of the constant-time care of mbed TLS's encoder,
// which is made for key material and, at a third of this speed, would make the encoding take
// twice as long as the encryption of a picture. Reads each 3-byte group before it writes its
// 4 characters, so out may trail in within one block.
PRIVATE_BYTES size_t base64Cipher(unsigned char *out, const unsigned char *in, size_t len) {
	unsigned char *o = out;
	size_t i = 0;
	for (; i + 3 <= len; i += 3, o += 4) {
		uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
		const char *hi = kBase64Pairs.pair[v >> 12], *lo = kBase64Pairs.pair[v & 0xFFF];
		o[0] = static_cast<unsigned char>(hi[0]);
		o[1] = static_cast<unsigned char>(hi[1]);
		o[2] = static_cast<unsigned char>(lo[0]);
		o[3] = static_cast<unsigned char>(lo[1]);
	}
	if (i < len) {
		uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < len ? uint32_t(in[i + 1]) << 8 : 0);
		o[0] = kBase64Alphabet[v >> 18];
		o[1] = kBase64Alphabet[(v >> 12) & 63];
		o[2] = i + 1 < len ? kBase64Alphabet[(v >> 6) & 63] : '=';
		o[3] = '=';
		o += 4;
	}
	return static_cast<size_t>(o - out);
}

// Encrypts the len padded bytes at in (whole blocks) in place and writes their Base64 text from
// out on, one step at a time. The input lies behind the output in the same block (see
// fileEncode), and the text trails the bytes still to be read by at least the block's spare
// room: each step is encrypted where it lies and encoded from there, and what it writes can
// only cover bytes already taken. The number of characters written; 0 when the cipher fails.
PRIVATE_BYTES size_t encryptEncode(PictureCipher &cipher, unsigned char *out, unsigned char *in, size_t len) {
	size_t written = 0;
	while (len > 0) {
		size_t n = len < kEncodeStep ? len : kEncodeStep;
		if (!cipher.encrypt(in, n))
			return 0;
		written += base64Cipher(out + written, in, n);
		in += n;
		len -= n;
	}
	return written;
}

void bodyDrop(st_Task *task) {
	if (task->psz_Body)
		mbedtls_platform_zeroize(task->psz_Body, task->u32_BodyLen);
	std::free(task->psz_Body);
	task->psz_Body = nullptr;
	task->u32_BodyLen = 0;
}

int fileEncode(st_Task *task, const char *path, const char *id) {
	PictureCipher cipher;
	if (!cipher.keyLoad()) {
		ast_log(LOG_WARNING, "Image %s could not be encrypted\n", path);
		ast_log(LOG_WARNING, "no application secret: no picture is sent\n");
		return -1;
	}
	// Only a regular file of the store itself: no link out of it, no pipe that would block.
	dwl::UniqueFd file(dwl::openRegular(path, O_RDONLY));
	struct stat st;
	if (!file.valid() || ::fstat(file.get(), &st) != 0) {
		ast_log(LOG_WARNING, "Image %s could not be encrypted\n", path);
		return -1;
	}
	uint64_t size = static_cast<uint64_t>(st.st_size);
	if (size > kImageSizeMax) {
		ast_log(LOG_WARNING, "Image %s has %llu bytes, more than the %llu bytes a picture may have: not sent\n", path,
			static_cast<unsigned long long>(size), static_cast<unsigned long long>(kImageSizeMax));
		return -1;
	}

	// PKCS #7: 1 to 16 bytes of their own count, a whole block when the size is one already.
	size_t n = static_cast<size_t>(size);
	size_t pad = kAesBlock - n % kAesBlock;
	size_t plainLen = n + pad;
	size_t b64Len = (plainLen + 2) / 3 * 4;
	std::string head = "{\"udid\":\"" + _cloudclientJsonEscape(gst_CloudClient.sz_Udid) + "\",\"id\":\"" +
			   _cloudclientJsonEscape(id) + "\",\"content\":\"";
	size_t room = b64Len + kBodyRoom;
	size_t total = head.size() + room;
	ast_debug(3, "=== Encoding2 %s\n", head.c_str());

	if (!_dwlBrokerMemCalloc(task->psz_Body, total)) {
		ast_log(LOG_ERROR, "Cannot allocate memory for Json buffer\n");
		return -1;
	}
	task->u32_BodyLen = static_cast<uint32_t>(total);
	auto *block = reinterpret_cast<unsigned char *>(task->psz_Body);
	std::memcpy(block, head.data(), head.size());

	// The padded picture goes to the end of the block. The Base64 text grows from the head
	// on towards it, 4 characters for every 3 bytes taken; as the text has at least 4/3 of the
	// picture's room and 80 bytes more, it never reaches a byte not yet encoded.
	unsigned char *plain = block + total - plainLen;
	ast_debug(3, "Crypt file %s\n", path);
	if (!readWhole(file.get(), plain, n)) {
		ast_log(LOG_ERROR, "Reading binary file of image\n");
		bodyDrop(task);
		return -1;
	}
	file.reset();
	std::memset(plain + n, static_cast<int>(pad), pad);

	unsigned char *text = block + head.size();
	size_t written = encryptEncode(cipher, text, plain, plainLen);
	if (written == 0) {
		ast_log(LOG_ERROR, "Image %s could not be encrypted\n", path);
		bodyDrop(task);
		return -1;
	}
	ast_debug(3, "Write base64: %d bytes <- %d\n", static_cast<int>(written), static_cast<int>(room));
	if (room - written <= 2) {
		ast_log(LOG_ERROR, "Exceeds memory size:%d. don't send it\n", static_cast<int>(room));
		bodyDrop(task);
		return -1;
	}
	std::memcpy(text + written, "\"}", 2);
	std::memset(text + written + 2, 0, room - written - 2);
	return 0;
}

// Clears the first handled entries of the missing-image list (all of them: the count too),
// unless a newer image list answer has replaced the list since it was copied.
void missingImagesRetire(const char (&copy)[kMissingImagesMax][kMissingImageIdLen], int32_t count, int32_t handled) {
	std::lock_guard<std::mutex> lock(gst_MissingImagesLock);
	if (gst_CloudClient.i32_MissingImageCnt != count ||
	    std::memcmp(gst_CloudClient.sz_MissingImages, copy, sizeof copy) != 0) {
		ast_debug(1, "missing-image list replaced meanwhile: kept for the next command\n");
		return;
	}
	for (int32_t i = 0; i < handled && i < kMissingImagesMax; i++)
		std::memset(gst_CloudClient.sz_MissingImages[i], 0, kMissingImageIdLen);
	if (handled >= count)
		gst_CloudClient.i32_MissingImageCnt = 0;
}

// Builds and queues the request of one missing picture; false when no task record could be
// had (the run ends there).
bool imageDataTaskQueue(const char *id) {
	st_Task *task = nullptr;
	if (!_dwlBrokerMemCalloc(task, sizeof(st_Task))) {
		ast_log(LOG_ERROR, "Cannot allocate memories for new task of image data\n");
		return false;
	}
	task->e_Task = E_TASK_IMAGE_DATA_PUSH;
	// The id goes with the task, so that a later list naming it again finds it on its way.
	dwl::textCopy(task->sz_Token, id);
	int built = _dwlBrokerImageDataBodyGet(task, id);
	if (built == E_IMAGE_BODY_NOT_STORED) {
		// Nothing the cloud could use: no request is sent for it.
		ast_log(LOG_WARNING, "image %s is not in the store: not sent\n", id);
		_cloudclientTaskClear(task);
		return true;
	}
	if (built == E_IMAGE_BODY_NO_STORE)
		ast_log(LOG_ERROR, "listdir: can't open dir\n");
	else if (built != E_IMAGE_BODY_READY)
		ast_log(LOG_ERROR, "Encoding image file fails\n");
	if (built != E_IMAGE_BODY_READY || _dwlBrokerTaskUrlSet(task, E_TASK_IMAGE_DATA_PUSH) < 0) {
		ast_log(LOG_ERROR, "cannot set body of request for %s\n", _dwlBrokerRestName(E_TASK_IMAGE_DATA_PUSH));
		_cloudclientTaskClear(task);
		return true;
	}
	if (!_dwlBrokerTaskPush(task))
		_cloudclientTaskClear(task);
	return true;
}

} // namespace

int _dwlBrokerImageDataBodyGet(st_Task *task, const char *id) {
	if (!task || !id)
		return E_IMAGE_BODY_FAILED;
	// An id without a dash or with the number 0 names no picture the gateway listed.
	const char *dash = std::strchr(id, '-');
	uint32_t number = 0;
	if (!dash || !_dwlBrokerImageNumber(dash + 1, &number) || number == 0)
		return E_IMAGE_BODY_NOT_STORED;
	char path[4096];
	int found = _dwlBrokerImageFileFind(id, path, sizeof path);
	if (found == -2)
		return E_IMAGE_BODY_NO_STORE;
	if (found != 0)
		return E_IMAGE_BODY_NOT_STORED;
	return _dwlBrokerImageFileEncode(task, path, id) == 0 ? E_IMAGE_BODY_READY : E_IMAGE_BODY_FAILED;
}

int _dwlBrokerImageFileEncode(st_Task *task, const char *path, const char *id) {
	if (!task || !path || !id)
		return -1;
	try {
		return fileEncode(task, path, id);
	} catch (const std::bad_alloc &) {
		ast_log(LOG_ERROR, "Cannot allocate memory for Json buffer\n");
		bodyDrop(task);
		return -1;
	}
}

void _dwlBrokerImageDataTaskPrepare() {
	char ids[kMissingImagesMax][kMissingImageIdLen];
	int32_t count = _cloudclientMissingImagesCopy(ids);
	int32_t handled = 0;
	while (handled < count) {
		const char *id = ids[handled];
		// A picture queued or being sent already (a newer image list names what has not
		// arrived yet) is not encrypted and queued a second time.
		if (id[0] && _dwlBrokerTaskTokenPending(E_TASK_IMAGE_DATA_PUSH, id)) {
			handled++;
			continue;
		}
		if (id[0] && _dwlBrokerTaskBodyBytes(E_TASK_IMAGE_DATA_PUSH) >= kImageQueueBudget) {
			ast_debug(1, "pictures of %llu bytes queued: the rest waits for the next command\n",
				static_cast<unsigned long long>(kImageQueueBudget));
			break;
		}
		if (id[0] && !imageDataTaskQueue(id))
			break; // this entry and the rest stay for the next command 5
		handled++;
	}
	missingImagesRetire(ids, count, handled);
}

void _dwlBrokerMissingImagesQueuedDrop() {
	char ids[kMissingImagesMax][kMissingImageIdLen];
	int32_t count = _cloudclientMissingImagesCopy(ids);
	bool queued[kMissingImagesMax] = {};
	bool any = false;
	for (int32_t i = 0; i < count; i++)
		any |= queued[i] = ids[i][0] && _dwlBrokerTaskTokenPending(E_TASK_IMAGE_DATA_PUSH, ids[i]);
	if (!any)
		return;
	std::lock_guard<std::mutex> lock(gst_MissingImagesLock);
	for (int32_t i = 0; i < count && i < gst_CloudClient.i32_MissingImageCnt; i++)
		if (queued[i] && std::strncmp(gst_CloudClient.sz_MissingImages[i], ids[i], kMissingImageIdLen) == 0)
			std::memset(gst_CloudClient.sz_MissingImages[i], 0, kMissingImageIdLen);
}
