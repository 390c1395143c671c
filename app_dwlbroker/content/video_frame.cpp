// Live video frames: the receiver of the video pipe and the frame signature.
#include "content/video_frame.h"

#include "common/bounded_text.h"
#include "common/rate_limit.h"
#include "content/request_body.h"
#include "state/cloud_client.h"
#include "auth/secret_file.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"

#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/platform_util.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

#include "common/pbx.h"

namespace {

constexpr int kRunPeriodMs = 10;
constexpr uint32_t kFrameMax = kVFrameBufSize; // 40960 (0xA000)
// A frame that gets no byte for this long is given up: its writer has stopped inside it.
constexpr int64_t kStallMs = 1000;
// Bytes looked at per run while searching for the start of a frame (or taken as empty frames),
// so that a run stays short however much the pipe holds that is not frames.
constexpr uint32_t kSearchPerRun = 4096;
// The JPEG start marker 0xFF 0xD8 opens every frame; the shortest frame holds the start and
// the end marker.
constexpr uint32_t kStartLen = 2;
constexpr uint32_t kSearchFrameMin = 4;

constexpr char kSignatureHeader[] = "quvSignatur:";
constexpr size_t kSignedSize = 32;

// The frame signature's initialisation vector, agreed with the service; given by the build
// as 32 hex digits.
constexpr int hexDigit(char c) {
	return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}
constexpr bool ivTextValid(const char *text) {
	for (int i = 0; i < 32; ++i)
		if (hexDigit(text[i]) < 0)
			return false;
	return text[32] == '\0';
}
static_assert(sizeof(DWL_FRAME_IV_HEX) == 33 && ivTextValid(DWL_FRAME_IV_HEX),
	"the frame signature IV is 16 bytes in 32 hex digits");

struct FrameIv {
	unsigned char bytes[16];
};
constexpr FrameIv frameIv() {
	FrameIv iv{};
	for (int i = 0; i < 16; ++i)
		iv.bytes[i] = static_cast<unsigned char>(hexDigit(DWL_FRAME_IV_HEX[2 * i]) * 16 + hexDigit(DWL_FRAME_IV_HEX[2 * i + 1]));
	return iv;
}
constexpr FrameIv kFrameIv = frameIv();

// What the receiver is reading. Length: the 2-byte length field; Frame: the frame's bytes into
// u8_VFrameBuf; Skip: the bytes of an overlong frame, dropped; Search: the start of a frame.
enum class Phase { Length, Frame, Skip, Search };

struct Receiver {
	Phase phase = Phase::Length;
	// The length field so far (Length), or the last bytes looked at (Search).
	uint8_t head[4] = {};
	uint32_t headLen = 0;
	// n of the frame being read or skipped; bytes skipped so far.
	uint32_t frameLen = 0;
	uint32_t skipped = 0;
	// Bytes passed over by the search so far.
	uint32_t searched = 0;
	// When the last byte arrived inside a frame (steady clock, ms).
	int64_t lastByteMs = 0;
	// When the next run is due (steady clock, microseconds; 0 before the first run).
	int64_t nextRunUs = 0;
};

// Used by the sched_video thread only (and reset before the receiver is added to it).
Receiver g_Receiver;

// A source that sends nothing but overlong frames, or a nonce that cannot be advanced, would
// otherwise put up to 100 lines a second into the host log.
dwl::RateLimit g_FrameTooLong(60);
dwl::RateLimit g_NonceNotAdvanced(60);

int64_t nowUs() {
	return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

enum class Read { Data, Empty, Closed };

// One read that never blocks (the descriptor is non-blocking). Data: got > 0 bytes; Empty:
// nothing at the moment (or a read error); Closed: no writer has the pipe open.
Read pipeRead(int fd, void *buf, size_t want, uint32_t &got) {
	for (;;) {
		ssize_t n = ::read(fd, buf, want);
		if (n > 0) {
			got = static_cast<uint32_t>(n);
			return Read::Data;
		}
		if (n == 0)
			return Read::Closed;
		if (errno != EINTR)
			return Read::Empty;
	}
}

void toLength(Receiver &rx) {
	rx.phase = Phase::Length;
	rx.headLen = 0;
	rx.frameLen = 0;
	rx.skipped = 0;
	gst_CloudClient.u32_VFrameLen = 0;
}

void toSearch(Receiver &rx) {
	rx.phase = Phase::Search;
	rx.headLen = 0;
	rx.searched = 0;
	gst_CloudClient.u32_VFrameLen = 0;
}

// The writer closed the pipe: whatever was read of a frame is dropped, and the next writer
// starts with a length field.
void writerGone(Receiver &rx) {
	if (rx.phase == Phase::Frame)
		ast_debug(3, "frame cut short: %u of %u bytes before the video source closed the pipe\n",
			gst_CloudClient.u32_VFrameLen, rx.frameLen);
	toLength(rx);
}

// The pipe ran empty: a frame that has waited too long for its next byte is given up.
void pipeEmpty(Receiver &rx, int64_t now) {
	bool inside = rx.phase == Phase::Frame || rx.phase == Phase::Skip || (rx.phase == Phase::Length && rx.headLen > 0);
	if (!inside || now - rx.lastByteMs < kStallMs)
		return;
	ast_debug(3, "the video source stopped inside a frame: %u bytes dropped\n",
		rx.phase == Phase::Frame ? gst_CloudClient.u32_VFrameLen : rx.phase == Phase::Skip ? rx.skipped : rx.headLen);
	toSearch(rx);
}

// Video is on while the nonce holds a value: neither nineteen "0" nor empty (none handed
// out since the load).
bool videoOn() {
	char nonce[kImageNonceSize];
	_imageNonceCopy(nonce);
	return nonce[0] != '\0' && std::strcmp(nonce, kImageNonceNone) != 0;
}

// A whole frame of n bytes is in u8_VFrameBuf.
void frameComplete(Receiver &rx, uint32_t n) {
	const uint8_t *frame = gst_CloudClient.u8_VFrameBuf;
	toLength(rx);
	if (n < kSearchFrameMin || frame[n - 2] != 0xFF || frame[n - 1] != 0xD9) {
		ast_debug(3, "No JPEG endmark detected\n");
		// Not a JPEG: the stream may be out of step. The search finds the next frame at once
		// when it is not.
		toSearch(rx);
		return;
	}
	if (!videoOn()) {
		ast_debug(3, "Invalid nonce\n");
		return;
	}
	_dwlBrokerTaskPrepare(E_TASK_VIDEO_FRAME_PUSH, frame, n);
}

// The search: looks at four bytes at a time for a length of 4 to 40960 followed by 0xFF 0xD8.
// True when a frame start was found (its first two bytes are in u8_VFrameBuf); false when the
// run ends.
bool search(Receiver &rx, int fd, int64_t now) {
	uint32_t looked = 0;
	for (;;) {
		uint32_t got = 0;
		Read r = pipeRead(fd, rx.head + rx.headLen, sizeof rx.head - rx.headLen, got);
		if (r == Read::Closed) {
			toLength(rx);
			return false;
		}
		if (r == Read::Empty)
			return false;
		rx.headLen += got;
		rx.lastByteMs = now;
		if (rx.headLen < sizeof rx.head)
			continue;
		const uint8_t *h = rx.head;
		auto lengthFits = [](uint8_t lo, uint8_t hi) {
			uint32_t n = lo | (static_cast<uint32_t>(hi) << 8);
			return n >= kSearchFrameMin && n <= kFrameMax;
		};
		if (lengthFits(h[0], h[1]) && h[2] == 0xFF && h[3] == 0xD8) {
			uint32_t n = h[0] | (static_cast<uint32_t>(h[1]) << 8);
			if (rx.searched > 0)
				ast_debug(3, "video stream in step again after %u bytes\n", rx.searched);
			toLength(rx);
			rx.phase = Phase::Frame;
			rx.frameLen = n;
			gst_CloudClient.u8_VFrameBuf[0] = 0xFF;
			gst_CloudClient.u8_VFrameBuf[1] = 0xD8;
			gst_CloudClient.u32_VFrameLen = 2;
			return true;
		}
		// Move on by as little as can start a frame: one byte when the next three could, two
		// when the next two could, else three (the last byte may be a length's low byte).
		uint32_t shift = lengthFits(h[1], h[2]) && h[3] == 0xFF ? 1 : lengthFits(h[2], h[3]) ? 2 : 3;
		std::memmove(rx.head, rx.head + shift, sizeof rx.head - shift);
		rx.headLen = sizeof rx.head - shift;
		rx.searched += shift;
		looked += shift;
		if (looked >= kSearchPerRun)
			return false;
	}
}

// Reads on from where the last run stopped, until one frame is taken (handed over or
// dropped) or the pipe has nothing more now. now: the run's start (steady clock, ms).
void receive(Receiver &rx, int fd, int64_t now) {
	uint8_t *buf = gst_CloudClient.u8_VFrameBuf;
	uint32_t emptyBytes = 0;
	for (;;) {
		uint32_t got = 0;
		Read r;
		switch (rx.phase) {
		case Phase::Length: {
			r = pipeRead(fd, rx.head + rx.headLen, 2 - rx.headLen, got);
			if (r == Read::Closed)
				return writerGone(rx);
			if (r == Read::Empty)
				return pipeEmpty(rx, now);
			rx.headLen += got;
			rx.lastByteMs = now;
			if (rx.headLen < 2)
				continue;
			uint32_t n = rx.head[0] | (static_cast<uint32_t>(rx.head[1]) << 8);
			rx.headLen = 0;
			ast_debug(3, "Frame size, len %d\n", static_cast<int>(n));
			if (n > kFrameMax) {
				uint32_t more = 0;
				if (g_FrameTooLong.allow(&more)) {
					if (more)
						ast_log(LOG_ERROR, "Frame too long (%u more since the last report)\n", more);
					else
						ast_log(LOG_ERROR, "Frame too long\n");
				}
				rx.phase = Phase::Skip;
				rx.frameLen = n;
				rx.skipped = 0;
				continue;
			}
			if (n == 0) {
				// An empty frame yields nothing and counts for no frame of the run; a run of
				// them (a stream of zero bytes) is read on up to the run's byte budget.
				emptyBytes += 2;
				if (emptyBytes >= kSearchPerRun)
					return;
				continue;
			}
			rx.phase = Phase::Frame;
			rx.frameLen = n;
			gst_CloudClient.u32_VFrameLen = 0;
			continue;
		}
		case Phase::Frame: {
			uint32_t have = gst_CloudClient.u32_VFrameLen;
			if (have < rx.frameLen) {
				// The start marker is read on its own and checked before the rest: a length
				// that was not one must not swallow the frames behind it.
				uint32_t want = rx.frameLen - have;
				if (have < kStartLen && want > kStartLen - have)
					want = kStartLen - have;
				r = pipeRead(fd, buf + have, want, got);
				if (r == Read::Closed)
					return writerGone(rx);
				if (r == Read::Empty)
					return pipeEmpty(rx, now);
				have += got;
				gst_CloudClient.u32_VFrameLen = have;
				rx.lastByteMs = now;
				if (have == kStartLen && (buf[0] != 0xFF || buf[1] != 0xD8)) {
					ast_debug(3, "No JPEG start marker: looking for the next frame\n");
					toSearch(rx);
					continue;
				}
				if (have < rx.frameLen)
					continue;
			}
			return frameComplete(rx, rx.frameLen);
		}
		case Phase::Skip: {
			uint32_t left = rx.frameLen - rx.skipped;
			r = pipeRead(fd, buf, left < kFrameMax ? left : kFrameMax, got);
			if (r == Read::Closed)
				return writerGone(rx);
			if (r == Read::Empty)
				return pipeEmpty(rx, now);
			rx.skipped += got;
			rx.lastByteMs = now;
			if (rx.skipped < rx.frameLen)
				continue;
			return toLength(rx); // the overlong frame is taken; the next length follows
		}
		case Phase::Search:
			if (!search(rx, fd, now))
				return;
			continue;
		}
	}
}

} // namespace

void _dwlBrokerVideoReceiverReset() {
	g_Receiver = Receiver{};
	gst_CloudClient.u32_VFrameLen = 0;
}

int _dwlBrokerVideoFrameRcvThread(const void *) {
	// One run every 10 ms: the scheduler counts the delay from the end of the run, so the
	// delay makes up for the run's own time and a late start. A start more than a period late
	// (a stalled machine) or early begins the count afresh: no runs in a burst to catch up.
	constexpr int64_t periodUs = kRunPeriodMs * 1000;
	Receiver &rx = g_Receiver;
	int64_t start = nowUs();
	int64_t late = start - rx.nextRunUs;
	if (rx.nextRunUs == 0 || late < 0 || late > periodUs)
		rx.nextRunUs = start;
	rx.nextRunUs += periodUs;

	int fd = gst_CloudClient.s32_VFrameFifo;
	if (fd >= 0)
		receive(rx, fd, start / 1000);

	int64_t delayMs = (rx.nextRunUs - nowUs() + 500) / 1000;
	return delayMs < 1 ? 1 : delayMs > kRunPeriodMs ? kRunPeriodMs : static_cast<int>(delayMs);
}

int _dwlBrokerVideoFramePrepare(st_Task *task) {
	if (!task)
		return -1;
	bool none = false;
	const char *nonce = _imageNonceIncUnlessNone(&none);
	if (none) {
		ast_log(LOG_WARNING, "Wait for valid nonce\n");
		return -1;
	}
	if (!nonce) {
		if (g_NonceNotAdvanced.allow())
			ast_log(LOG_WARNING, "Cannot increase Nonce");
		return -1;
	}
	ast_debug(1, "new nonce: %s\n", nonce);
	dwl::textClear(task->sz_Header);
	dwl::textCopy(task->sz_Header, kSignatureHeader);

	// The signed text: "NONCE#", padded to whole blocks with p bytes of the value p.
	unsigned char text[50] = {};
	size_t len = strnlen(nonce, kImageNonceSize - 1);
	std::memcpy(text, nonce, len);
	text[len++] = '#';
	size_t pad = 16 - len % 16;
	std::memset(text + len, static_cast<int>(pad), pad);

	uint8_t key[kSecretSize];
	if (_cloudclientStsRead(key) != 0)
		return 0; // no short-term secret: the frame goes with the bare header
	unsigned char iv[sizeof kFrameIv.bytes];
	std::memcpy(iv, kFrameIv.bytes, sizeof iv);
	unsigned char cipher[kSignedSize];
	mbedtls_aes_context aes;
	mbedtls_aes_init(&aes);
	int rc = mbedtls_aes_setkey_enc(&aes, key, 256);
	if (rc == 0)
		rc = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, kSignedSize, iv, text, cipher);
	mbedtls_aes_free(&aes);
	mbedtls_platform_zeroize(key, sizeof key);
	if (rc != 0) {
		ast_log(LOG_ERROR, "cannot sign the video frame\n");
		return -1;
	}
	char signature[48] = {};
	size_t olen = 0;
	mbedtls_base64_encode(reinterpret_cast<unsigned char *>(signature), sizeof signature, &olen, cipher, sizeof cipher);
	dwl::textAppend(task->sz_Header, signature);
	return 0;
}
