// The JSON field reader of the service's answers.
#include "state/json_reader.h"

#include "common/bounded_text.h"
#include "state/cloud_client.h"
#include "common/secret_mask.h"

#include <mbedtls/platform_util.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/pbx.h"

std::mutex gst_MissingImagesLock;

static_assert(kMissingImagesMax == 50 && kMissingImageIdLen == 45, "missing-image list layout");

namespace {

constexpr int kImageNameMax = kMissingImageIdLen - 1;
constexpr size_t kShownMax = 4096;

// End of the searchable text: the first NUL byte in [start, end), or end.
const char *textEnd(const char *start, const char *end) {
	if (!start || !end || end <= start)
		return start;
	const void *nul = std::memchr(start, '\0', static_cast<size_t>(end - start));
	return nul ? static_cast<const char *>(nul) : end;
}

// First occurrence of key in [start, end) up to a NUL byte; null when absent.
const char *keyFind(const char *start, const char *end, const char *key) {
	if (!start || !key || !*key)
		return nullptr;
	const char *stop = textEnd(start, end);
	size_t kl = std::strlen(key);
	if (stop <= start || static_cast<size_t>(stop - start) < kl)
		return nullptr;
	const void *hit = memmem(start, static_cast<size_t>(stop - start), key, kl);
	return static_cast<const char *>(hit);
}

// Next double quote in [from, end), or null.
const char *quoteFind(const char *from, const char *end) {
	if (from >= end)
		return nullptr;
	return static_cast<const char *>(std::memchr(from, '"', static_cast<size_t>(end - from)));
}

// Where the value of the key found at hit starts: the separators after the key skipped. Null
// when they run to the end (the skip has logged "out of buffer"); end or beyond when nothing
// follows the key.
const char *valueAfter(const char *hit, const char *key, const char *end) {
	const char *p = hit + std::strlen(key);
	return p < end ? _cloudclientJsonSkip(p, end) : p;
}

// The answer as the "Did not found" line shows it, with its secret values masked. The
// masked text is kept with the answer it was made from, so that the lines of the keys that
// one answer lacks mask it once between them, not once each. The copy of the answer holds
// its secrets, like the answer buffer itself: it is wiped when the next answer replaces it
// and at unload.
struct ShownAnswer {
	bool valid = false;
	std::string answer;
	std::string shown;

	void wipe() {
		mbedtls_platform_zeroize(answer.data(), answer.size());
		answer.clear();
		shown.clear();
		valid = false;
	}
};
std::mutex g_ShownLock;
ShownAnswer g_Shown;

// The masked text of the answer [start, start + len); caller holds g_ShownLock.
const char *shownAnswer(const char *start, size_t len) {
	if (g_Shown.valid && g_Shown.answer.size() == len && (len == 0 || std::memcmp(g_Shown.answer.data(), start, len) == 0))
		return g_Shown.shown.c_str();
	g_Shown.wipe();
	try {
		g_Shown.answer.assign(start ? start : "", start ? len : 0);
		// Masking never makes a text longer than eight times its length (one mask per byte).
		size_t cap = len < (kShownMax - 16) / 8 ? 8 * len + 16 : kShownMax;
		g_Shown.shown.assign(cap, '\0');
		_cloudclientSecretMask(start, len, kAnswerSecretKeys, g_Shown.shown.data(), cap);
		g_Shown.shown.resize(std::strlen(g_Shown.shown.c_str()));
	} catch (...) {
		g_Shown.wipe();
		return "";
	}
	g_Shown.valid = true;
	return g_Shown.shown.c_str();
}

bool isListSeparator(char c) { return c == ':' || c == '"' || c == '[' || c == ',' || c == ' '; }

} // namespace

const char *_cloudclientJsonSkip(const char *pos, const char *end) {
	while (pos && pos < end && (*pos == ':' || *pos == '"' || *pos == ' '))
		++pos;
	if (!pos || pos >= end) {
		ast_log(LOG_ERROR, "out of buffer\n");
		return nullptr;
	}
	return pos;
}

const char *_cloudclientJsonString(const char *start, const char *end, const char *key, char *dest, size_t destSize) {
	if (dest && destSize)
		dest[0] = '\0';
	const char *hit = keyFind(start, end, key);
	if (!hit) {
		size_t len = start && end > start ? static_cast<size_t>(end - start) : 0;
		std::lock_guard<std::mutex> lock(g_ShownLock);
		ast_log(LOG_ERROR, "Did not found '%s' in buffer with content '%s'\n", key ? key : "", shownAnswer(start, len));
		return nullptr;
	}
	if (start >= end)
		return nullptr;
	const char *p = valueAfter(hit, key, end);
	if (!p)
		return nullptr;
	if (p >= end) {
		ast_log(LOG_ERROR, "out of buffer %d\n", 0);
		return nullptr;
	}
	const char *q = quoteFind(p + 1, end);
	if (!q) {
		ast_log(LOG_ERROR, "out of buffer %d\n", static_cast<int>(end - p));
		return nullptr;
	}
	if (dest && destSize)
		dwl::textCopyN(dest, destSize, p, static_cast<size_t>(q - p));
	return p;
}

const char *_cloudclientJsonValueStart(const char *start, const char *end, const char *key, bool *quoted) {
	if (quoted)
		*quoted = false;
	const char *hit = keyFind(start, end, key);
	if (!hit)
		return nullptr;
	const char *p = hit + std::strlen(key);
	const char *run = p;
	while (p < end && (*p == ':' || *p == '"' || *p == ' '))
		++p;
	if (p >= end)
		return nullptr;
	if (quoted) {
		// '"'? ' '* ':' ' '* '"', and nothing else, between the key and the value.
		const char *q = run;
		if (q < p && *q == '"')
			++q;
		while (q < p && *q == ' ')
			++q;
		bool colon = q < p && *q == ':';
		q += colon ? 1 : 0;
		while (q < p && *q == ' ')
			++q;
		*quoted = colon && q + 1 == p && *q == '"';
	}
	return p;
}

bool _cloudclientJsonNumber(const char *start, const char *end, const char *key, int32_t *value, bool *digits) {
	const char *hit = keyFind(start, end, key);
	if (!hit)
		return false;
	const char *p = valueAfter(hit, key, end);
	if (!p || p >= end)
		return false;
	// strtol's rules, bounded by end.
	while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
		++p;
	bool negative = false;
	if (p < end && (*p == '+' || *p == '-')) {
		negative = *p == '-';
		++p;
	}
	if (digits)
		*digits = p < end && *p >= '0' && *p <= '9';
	long long n = 0;
	while (p < end && *p >= '0' && *p <= '9') {
		if (n <= static_cast<long long>(INT32_MAX) + 1)
			n = n * 10 + (*p - '0');
		++p;
	}
	if (negative)
		n = -n;
	if (n > INT32_MAX)
		n = INT32_MAX;
	if (n < INT32_MIN)
		n = INT32_MIN;
	if (value)
		*value = static_cast<int32_t>(n);
	return true;
}

int _cloudclientJsonStringList(const char *start, const char *end, const char *key) {
	const char *hit = keyFind(start, end, key);
	if (!hit)
		return -1;
	const char *p = hit + std::strlen(key);
	if (p >= end || *p == '}')
		return -1;

	std::lock_guard<std::mutex> lock(gst_MissingImagesLock);
	int32_t &count = gst_CloudClient.i32_MissingImageCnt;
	count = 0;
	int result = -1;
	for (;;) {
		while (p < end && isListSeparator(*p))
			++p;
		if (p < end && *p == ']')
			break;
		size_t len = 0;
		if (p < end) {
			const char *q = quoteFind(p + 1, end);
			if (q)
				len = static_cast<size_t>(q - p);
		}
		size_t stored = len;
		if (len > static_cast<size_t>(kImageNameMax)) {
			ast_log(LOG_WARNING, "Image name length truncated from %d to %d\n", static_cast<int>(len), kImageNameMax);
			stored = kImageNameMax;
		}
		char(&entry)[kMissingImageIdLen] = gst_CloudClient.sz_MissingImages[count];
		dwl::textClear(entry);
		dwl::textCopyBytes(entry, p, stored);
		++count;
		result = 0;
		if (count >= kMissingImagesMax)
			break;
		p += len;
	}
	return result;
}

void _cloudclientJsonShownClear() {
	std::lock_guard<std::mutex> lock(g_ShownLock);
	g_Shown.wipe();
}

int32_t _cloudclientMissingImageCntGet() {
	std::lock_guard<std::mutex> lock(gst_MissingImagesLock);
	return gst_CloudClient.i32_MissingImageCnt;
}

int32_t _cloudclientMissingImagesCopy(char (&out)[50][45]) {
	std::lock_guard<std::mutex> lock(gst_MissingImagesLock);
	int32_t n = gst_CloudClient.i32_MissingImageCnt;
	if (n < 0)
		n = 0;
	if (n > kMissingImagesMax)
		n = kMissingImagesMax;
	std::memset(out, 0, sizeof out);
	std::memcpy(out, gst_CloudClient.sz_MissingImages, sizeof out);
	return n;
}
