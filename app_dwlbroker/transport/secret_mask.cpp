// Masking of secret-carrying JSON values for log and trace lines.
#include "transport/secret_mask.h"

#include <cstring>

const char *const kBodySecretKeys[] = {"newDoorTan", "newLightTan", "newdoortan", "newlighttan", "token", nullptr};
const char *const kAnswerSecretKeys[] = {"sts", "sipPassword", "doortanx", "lighttanx", nullptr};

namespace {

constexpr char kMask[] = "********";

// Length of the key of keys that starts at text[i, n), or 0 when none does.
size_t keyAt(const char *text, size_t i, size_t n, const char *const *keys) {
	for (const char *const *k = keys; *k; ++k) {
		size_t kl = std::strlen(*k);
		if (kl && kl <= n - i && std::memcmp(text + i, *k, kl) == 0)
			return kl;
	}
	return 0;
}

// After a key at text[i]: where its value starts, past the separators the field reader skips
// (colons, double quotes, blanks), or 0 when the occurrence is not a key. It is one when the
// separators hold a colon, or the key's closing quote and the value's opening quote.
size_t valueAt(const char *text, size_t i, size_t n) {
	size_t colons = 0, quotes = 0;
	while (i < n && (text[i] == ':' || text[i] == '"' || text[i] == ' ')) {
		colons += text[i] == ':';
		quotes += text[i] == '"';
		++i;
	}
	return colons || quotes >= 2 ? i : 0;
}

} // namespace

void _cloudclientSecretMask(const char *text, size_t len, const char *const *keys, char *out, size_t cap) {
	if (!out || cap == 0)
		return;
	out[0] = '\0';
	if (!text)
		return;
	const void *nul = std::memchr(text, '\0', len);
	size_t n = nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : len;
	size_t o = 0;
	auto put = [&](const char *s, size_t sl) {
		size_t room = cap - 1 - o;
		size_t take = sl < room ? sl : room;
		std::memcpy(out + o, s, take);
		o += take;
	};
	size_t i = 0;
	while (i < n && o < cap - 1) {
		size_t kl = keyAt(text, i, n, keys);
		size_t v = kl ? valueAt(text, i + kl, n) : 0;
		if (!v) {
			put(text + i, 1);
			++i;
			continue;
		}
		// Key and separators as they stand, then the value masked: as the field reader reads
		// it, up to the next double quote (or the end).
		put(text + i, v - i);
		i = v;
		size_t q = i;
		while (q < n && text[q] != '"')
			++q;
		if (q > i)
			put(kMask, sizeof kMask - 1);
		i = q; // the closing quote (if any) is copied as ordinary text
	}
	out[o] = '\0';
}
