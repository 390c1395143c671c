// Masking of secret-carrying JSON values for log and trace lines.
#include "transport/secret_mask.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

const char *const kBodySecretKeys[] = {"newDoorTan", "newLightTan", "newdoortan", "newlighttan", "token", nullptr};
const char *const kAnswerSecretKeys[] = {"sts", "sipPassword", "doortanx", "lighttanx", nullptr};

namespace {

constexpr char kMask[] = "********";

// The separators the field reader skips after a key.
bool readerSeparator(char c) { return c == ':' || c == '"' || c == ' '; }
bool jsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where values end, for every start position of the text, worked out once from the end
// backwards so that each look-up costs the same however long the text is.
struct ValueEnds {
	// The first double quote at or after i (n: none).
	std::vector<uint32_t> quote;
	// End of a JSON text's content that starts at i: the first double quote not escaped by a
	// backslash (n: none).
	std::vector<uint32_t> text;
	// End of an unquoted JSON value that starts at i: the first comma, closing bracket or
	// brace, blank or double quote (n: none).
	std::vector<uint32_t> bare;

	ValueEnds(const char *t, uint32_t n) : quote(n + 2, n), text(n + 2, n), bare(n + 2, n) {
		for (uint32_t i = n; i-- > 0;) {
			char c = t[i];
			quote[i] = c == '"' ? i : quote[i + 1];
			text[i] = c == '"' ? i : c == '\\' ? text[i + 2] : text[i + 1];
			bare[i] = (c == ',' || c == '}' || c == ']' || c == '"' || jsonBlank(c)) ? i : bare[i + 1];
		}
	}
};

// The part of the text that the key occurrence ending at kend makes secret, [*from, *to):
// what the field reader would take as the value (past colons, quotes and blanks, up to the
// next double quote), joined with the whole JSON value when the occurrence is a JSON key
// (any white space around the colon, a quoted text with its escapes, a bare value, or an
// object or list, which is masked to the end of the text). false when neither has a byte.
bool secretSpan(const char *t, uint32_t n, uint32_t kend, const ValueEnds &ends, uint32_t *from, uint32_t *to) {
	uint32_t lo = n, hi = 0;
	auto take = [&](uint32_t s, uint32_t e) {
		if (e <= s)
			return;
		lo = s < lo ? s : lo;
		hi = e > hi ? e : hi;
	};

	// The field reader: a value runs from its first character that is not a separator to the
	// next double quote after that character (a value without one is read as nothing, but is
	// masked to the end all the same: it is a value cut short).
	uint32_t p = kend;
	while (p < n && readerSeparator(t[p]))
		++p;
	if (p < n)
		take(p, ends.quote[p + 1]);

	// The JSON value.
	uint32_t j = kend;
	if (j < n && t[j] == '"')
		++j;
	while (j < n && jsonBlank(t[j]))
		++j;
	if (j < n && t[j] == ':') {
		++j;
		while (j < n && jsonBlank(t[j]))
			++j;
		if (j < n) {
			if (t[j] == '"')
				take(j + 1, ends.text[j + 1]);
			else if (t[j] == '{' || t[j] == '[')
				take(j, n);
			else
				take(j, ends.bare[j]);
		}
	}
	*from = lo;
	*to = hi;
	return hi > lo;
}

} // namespace

void _cloudclientSecretMask(const char *text, size_t len, const char *const *keys, char *out, size_t cap) {
	if (!out || cap == 0)
		return;
	out[0] = '\0';
	if (!text)
		return;
	const void *nul = std::memchr(text, '\0', len);
	size_t whole = nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : len;
	if (whole == 0)
		return;
	// Texts of the module are a few kilobytes; anything longer is shown as far as 32 bits go.
	uint32_t n = whole > UINT32_MAX - 2 ? UINT32_MAX - 2 : static_cast<uint32_t>(whole);

	size_t keyLen[16] = {};
	size_t keyCount = 0;
	for (; keys && keys[keyCount] && keyCount < 16; ++keyCount)
		keyLen[keyCount] = std::strlen(keys[keyCount]);

	try {
		ValueEnds ends(text, n);
		// +1 where a secret part begins, -1 where it ends; a byte is masked while the running
		// sum is above zero. Every key occurrence counts, also one inside a masked part: its
		// own value may reach beyond it.
		std::vector<int32_t> edge(static_cast<size_t>(n) + 1, 0);
		for (uint32_t i = 0; i < n; ++i) {
			for (size_t k = 0; k < keyCount; ++k) {
				size_t kl = keyLen[k];
				if (kl == 0 || text[i] != keys[k][0] || kl > n - i || std::memcmp(text + i, keys[k], kl) != 0)
					continue;
				uint32_t from, to;
				if (secretSpan(text, n, i + static_cast<uint32_t>(kl), ends, &from, &to)) {
					edge[from]++;
					edge[to]--;
				}
			}
		}
		size_t o = 0;
		int32_t depth = 0;
		bool inMask = false;
		for (uint32_t i = 0; i < n && o < cap - 1; ++i) {
			depth += edge[i];
			if (depth > 0) {
				if (!inMask) {
					size_t take = sizeof kMask - 1 < cap - 1 - o ? sizeof kMask - 1 : cap - 1 - o;
					std::memcpy(out + o, kMask, take);
					o += take;
				}
				inMask = true;
				continue;
			}
			inMask = false;
			out[o++] = text[i];
		}
		out[o] = '\0';
	} catch (const std::bad_alloc &) {
		// Without room to look at the text nothing of it is shown.
		size_t take = sizeof kMask - 1 < cap - 1 ? sizeof kMask - 1 : cap - 1;
		std::memcpy(out, kMask, take);
		out[take] = '\0';
	}
}
