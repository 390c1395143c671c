// Masking of secret-carrying JSON values for log and trace lines.
#include "common/secret_mask.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string.h>
#include <utility>
#include <vector>

const char *const kBodySecretKeys[] = {"newDoorTan", "newLightTan", "newdoortan", "newlighttan", "token", nullptr};
const char *const kAnswerSecretKeys[] = {"sts", "sipPassword", "doortanx", "lighttanx", nullptr};

namespace {

constexpr char kMask[] = "********";

// The separators the field reader skips after a key.
bool readerSeparator(char c) { return c == ':' || c == '"' || c == ' '; }
bool jsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Classes of the bytes that end values.
constexpr uint8_t kQuote = 1, kBackslash = 2, kBareEnd = 4;
struct ByteClasses {
	uint8_t of[256] = {};
	constexpr ByteClasses() {
		of[static_cast<unsigned char>('"')] = kQuote | kBareEnd;
		of[static_cast<unsigned char>('\\')] = kBackslash;
		for (char c : {',', '}', ']', ' ', '\t', '\r', '\n'})
			of[static_cast<unsigned char>(c)] = kBareEnd;
	}
};
constexpr ByteClasses kClasses;

// Where values end, for every start position of the text, worked out once from the end
// backwards so that each look-up costs the same however long the text is.
struct EndTables {
	std::vector<uint32_t> quote, text, bare;

	// (Worked out with arithmetic on the byte's class rather than with branches: one pass of
	// plain stores.)
	EndTables(const char *t, uint32_t n) : quote(n + 2, n), text(n + 2, n), bare(n + 2, n) {
		for (uint32_t i = n; i-- > 0;) {
			uint32_t c = kClasses.of[static_cast<unsigned char>(t[i])];
			uint32_t isQuote = c & kQuote;
			uint32_t isBackslash = (c & kBackslash) >> 1;
			uint32_t isBareEnd = (c & kBareEnd) >> 2;
			quote[i] = isQuote * i + (1 - isQuote) * quote[i + 1];
			text[i] = isQuote * i + (1 - isQuote) * text[i + 1 + isBackslash];
			bare[i] = isBareEnd * i + (1 - isBareEnd) * bare[i + 1];
		}
	}
};

// Where the values of a text end. A value usually ends a few bytes after it starts, so each
// end is first looked for from its start on; once those searches have read 16 times the
// text (many keys far from the next quote), the ends of every start position are
// worked out in one pass, so the masking stays linear in the length of the text.
class ValueEnds {
public:
	ValueEnds(const char *t, uint32_t n) : t_(t), n_(n), budget_(16 * static_cast<uint64_t>(n) + 256) {}

	// The first double quote at or after i (n: none).
	uint32_t quote(uint32_t i) {
		if (tables_ || !spend(i, [&] { return scanQuote(i); }))
			return tables().quote[i];
		return last_;
	}
	// End of a JSON text's content that starts at i: the first double quote not escaped by a
	// backslash (n: none).
	uint32_t text(uint32_t i) {
		if (tables_ || !spend(i, [&] { return scanText(i); }))
			return tables().text[i];
		return last_;
	}
	// End of an unquoted JSON value that starts at i: the first comma, closing bracket or
	// brace, white space or double quote (n: none).
	uint32_t bare(uint32_t i) {
		if (tables_ || !spend(i, [&] { return scanBare(i); }))
			return tables().bare[i];
		return last_;
	}

private:
	uint32_t scanQuote(uint32_t i) const {
		if (i >= n_)
			return n_;
		const void *q = std::memchr(t_ + i, '"', n_ - i);
		return q ? static_cast<uint32_t>(static_cast<const char *>(q) - t_) : n_;
	}
	uint32_t scanText(uint32_t i) const {
		while (i < n_) {
			uint32_t q = scanQuote(i);
			if (q >= n_)
				return n_;
			// Escaped when an odd number of the backslashes since i stand right before it.
			uint32_t b = q;
			while (b > i && t_[b - 1] == '\\')
				--b;
			if ((q - b) % 2 == 0)
				return q;
			i = q + 1;
		}
		return n_;
	}
	uint32_t scanBare(uint32_t i) const {
		while (i < n_ && !(kClasses.of[static_cast<unsigned char>(t_[i])] & kBareEnd))
			++i;
		return i < n_ ? i : n_;
	}
	// Runs the search while the budget lasts: false when it is spent (the tables answer).
	template <typename Scan> bool spend(uint32_t from, Scan scan) {
		if (budget_ == 0)
			return false;
		last_ = scan();
		uint64_t read = (last_ > from ? last_ - from : 0) + 1;
		budget_ = read >= budget_ ? 0 : budget_ - read;
		return true;
	}
	const EndTables &tables() {
		if (!tables_)
			tables_ = std::make_unique<EndTables>(t_, n_);
		return *tables_;
	}

	const char *t_;
	uint32_t n_;
	uint64_t budget_;
	uint32_t last_ = 0;
	std::unique_ptr<EndTables> tables_;
};

// The part of the text that the key occurrence ending at kend makes secret, [*from, *to):
// what the field reader would take as the value (past colons, quotes and blanks, up to the
// next double quote), joined with the whole JSON value when the occurrence is a JSON key
// (any white space around the colon, a quoted text with its escapes, a bare value, or an
// object or list, which is masked to the end of the text). false when neither has a byte.
bool secretSpan(const char *t, uint32_t n, uint32_t kend, ValueEnds &ends, uint32_t *from, uint32_t *to) {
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
		take(p, ends.quote(p + 1));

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
				take(j + 1, ends.text(j + 1));
			else if (t[j] == '{' || t[j] == '[')
				take(j, n);
			else
				take(j, ends.bare(j));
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

	try {
		// Every occurrence of every key (found with the library's search), also one inside a
		// part that another key makes secret: its own value may reach beyond that part.
		// The parts of one key come in the order of their starts (a later occurrence never
		// starts its value earlier); touching ones are joined at once, and the keys' lists
		// are merged into one list ordered by start.
		std::vector<std::pair<uint32_t, uint32_t>> spans;
		spans.reserve(16);
		bool ordered = true;
		ValueEnds ends(text, n);
		for (const char *const *key = keys; key && *key; ++key) {
			size_t kl = std::strlen(*key);
			if (kl == 0 || kl > n)
				continue;
			size_t first = spans.size();
			for (const char *hit = static_cast<const char *>(memmem(text, n, *key, kl)); hit;) {
				uint32_t i = static_cast<uint32_t>(hit - text);
				uint32_t from, to;
				if (secretSpan(text, n, i + static_cast<uint32_t>(kl), ends, &from, &to)) {
					ordered = ordered && (spans.size() == first || from >= spans.back().first);
					if (spans.size() > first && from <= spans.back().second && from >= spans.back().first)
						spans.back().second = to > spans.back().second ? to : spans.back().second;
					else
						spans.emplace_back(from, to);
				}
				hit = static_cast<const char *>(memmem(hit + 1, n - i - 1, *key, kl));
			}
			if (ordered)
				std::inplace_merge(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(first), spans.end());
		}
		// (Keys that hold separators of their own could break that order: then all are sorted.)
		if (!ordered)
			std::sort(spans.begin(), spans.end());

		// The text between the secret parts as it stands; each run of parts that touch or
		// overlap becomes one mask.
		size_t o = 0;
		auto put = [&](const char *p, size_t bytes) {
			size_t take = bytes < cap - 1 - o ? bytes : cap - 1 - o;
			std::memcpy(out + o, p, take);
			o += take;
		};
		uint32_t shown = 0; // first byte not yet copied or masked
		for (size_t k = 0; k < spans.size();) {
			uint32_t from = spans[k].first;
			uint32_t to = spans[k].second;
			for (++k; k < spans.size() && spans[k].first <= to; ++k)
				to = spans[k].second > to ? spans[k].second : to;
			if (to <= shown)
				continue;
			if (from < shown)
				from = shown;
			put(text + shown, from - shown);
			put(kMask, sizeof kMask - 1);
			shown = to;
		}
		put(text + shown, n - shown);
		out[o] = '\0';
	} catch (const std::bad_alloc &) {
		// Without room to look at the text nothing of it is shown.
		size_t take = sizeof kMask - 1 < cap - 1 ? sizeof kMask - 1 : cap - 1;
		std::memcpy(out, kMask, take);
		out[take] = '\0';
	}
}
