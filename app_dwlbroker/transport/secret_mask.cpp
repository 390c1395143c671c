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

// After a key at text[i]: position of its value when a colon follows (optionally after the
// closing quote and blanks), or 0 when the occurrence is not a key.
size_t valueAt(const char *text, size_t i, size_t n) {
	if (i < n && text[i] == '"')
		++i;
	while (i < n && text[i] == ' ')
		++i;
	if (i >= n || text[i] != ':')
		return 0;
	++i;
	while (i < n && text[i] == ' ')
		++i;
	return i;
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
		// Key, separators and colon as they stand, then the masked value.
		put(text + i, v - i);
		i = v;
		if (i < n && text[i] == '"') {
			put("\"", 1);
			size_t q = i + 1;
			while (q < n && text[q] != '"')
				++q;
			put(kMask, sizeof kMask - 1);
			i = q; // the closing quote (if any) is copied as ordinary text
		} else {
			size_t q = i;
			while (q < n && text[q] != ',' && text[q] != '}' && text[q] != ' ')
				++q;
			if (q > i)
				put(kMask, sizeof kMask - 1);
			i = q;
		}
	}
	out[o] = '\0';
}
