// Fuzz target of the JSON field reader and of the masking of secrets in traced texts.
//
// Every reader runs on an exact-size copy of the input (any read past it is caught by
// AddressSanitizer). Then a secret is planted and masked: the first byte picks a
// secret-carrying key (of answers or of request bodies), and a byte M that the rest of the
// input does not hold is written
//   - over what the field reader takes as the value of a secret-carrying key of the input
//     (by the reader's own rules), and
//   - as the text of a JSON value planted after such a key, between two parts of the input,
//     in the forms the service might send: a quoted text with escapes, any white space
//     around the colon, or a bare value;
// and no M may survive the masking. The host's logger is silent, so the inputs run as fast
// as the readers themselves. Under clang this is a libFuzzer target; under other compilers a
// small driver replays the committed corpus (tests/fuzz/corpus/json_reader).
#include "state/json_reader.h"
#include "common/secret_mask.h"
#include "host/src/pbxhost/embed.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Every key the module reads, and some that stress the key search.
const char *const kReadKeys[] = {"statuscode", "sts", "doortanx", "lighttanx", "imageId", "newimagenonce",
	"sipName", "sipPassword", "sipHost", "sipPort", "imagepos", "missingImageData", "s", "\"", ""};

void readAll(const char *start, const char *end) {
	char small[1], nonce[20], value[80], id[100];
	for (const char *key : kReadKeys) {
		// The other destination sizes only when a value was read: a key that is not there
		// takes the same path whatever the destination.
		if (_cloudclientJsonString(start, end, key, small)) {
			_cloudclientJsonString(start, end, key, nonce);
			_cloudclientJsonString(start, end, key, value);
			_cloudclientJsonString(start, end, key, id);
		}
		int32_t n;
		bool digits;
		_cloudclientJsonNumber(start, end, key, &n, &digits);
		bool quoted;
		_cloudclientJsonValueStart(start, end, key, &quoted);
	}
	_cloudclientJsonStringList(start, end, "missingImageData");
	_cloudclientJsonStringList(start, end, "\"");
}

// A byte that the text does not hold and that means nothing to the reader or to JSON; 0 when
// the text holds every candidate.
unsigned char absentByte(const std::string &text) {
	bool seen[256] = {};
	for (unsigned char c : text)
		seen[c] = true;
	for (unsigned c = 0x80; c < 0x100; ++c)
		if (!seen[c])
			return static_cast<unsigned char>(c);
	return 0;
}

// Masks text with keys and stops the run when the byte m survives.
void expectMasked(const std::string &text, const char *const *keys, unsigned char m) {
	static std::string out; // kept from input to input: the fuzzer's time goes to the masking
	size_t cap = 8 * text.size() + 16; // each masked stretch of one byte or more gives 8 bytes
	if (out.size() < cap)
		out.resize(cap);
	_cloudclientSecretMask(text.data(), text.size(), keys, out.data(), cap);
	size_t len = strnlen(out.data(), cap);
	if (len >= cap || std::memchr(out.data(), m, len))
		std::abort(); // a byte of the secret survived the masking
}

// The value that the reader takes for key, overwritten with m: the stretch from the value's
// first character to the next double quote (to the end when there is none), just as the
// reader reads it. The key's occurrence and the separators stay, so the reader finds the
// same stretch in the result.
bool plantInReaderValue(std::string &text, const char *key, unsigned char m) {
	const char *start = text.data();
	const char *end = start + text.size();
	bool quoted = false;
	const char *at = _cloudclientJsonValueStart(start, end, key, &quoted);
	if (!at)
		return false;
	size_t p = static_cast<size_t>(at - start);
	size_t q = text.find('"', p + 1);
	if (q == std::string::npos)
		q = text.size();
	for (size_t i = p; i < q; ++i)
		text[i] = static_cast<char>(m);
	return true;
}

// A JSON value of key planted between two parts of the input. shape picks the white space
// around the colon and the form of the value; the secret is a few bytes m, with escaped
// quotes and backslashes among them in a quoted text.
std::string plantJsonValue(const std::string &before, const std::string &after, const char *key, uint8_t shape,
	uint8_t escapes, unsigned char m) {
	static const char *const blanks[] = {"", " ", "\t", "\n", "\r\n", "\t\t", " \n\t "};
	std::string text = before + "\"" + key + "\"";
	text += blanks[shape % 7];
	text += ":";
	text += blanks[(shape / 7) % 7];
	bool bare = (shape & 0x80) != 0;
	std::string secret;
	for (int i = 0; i < 8; ++i) {
		secret += static_cast<char>(m);
		if (!bare && (escapes >> i & 1))
			secret += i % 2 ? "\\\"" : "\\\\";
	}
	text += bare ? secret + "," : "\"" + secret + "\"";
	return text + after;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static bool ready = (pbxhost::log_silence(true), true);
	(void)ready;

	// The readers on an exact-size copy: nothing may be read outside it.
	std::unique_ptr<char[]> exact(new char[size ? size : 1]);
	std::memcpy(exact.get(), data, size);
	readAll(exact.get(), exact.get() + size);

	if (size < 3)
		return 0;
	std::string text(reinterpret_cast<const char *>(data) + 3, size - 3);
	unsigned char m = absentByte(text);
	if (!m)
		return 0;
	// The first byte picks the keys (of answers or of request bodies) and the key.
	const char *const *keys = data[0] & 1 ? kBodySecretKeys : kAnswerSecretKeys;
	size_t count = 0;
	while (keys[count])
		++count;
	const char *key = keys[(data[0] >> 1) % count];

	std::string planted = text;
	if (plantInReaderValue(planted, key, m))
		expectMasked(planted, keys, m);

	size_t cut = text.empty() ? 0 : data[1] % (text.size() + 1);
	expectMasked(plantJsonValue(text.substr(0, cut), text.substr(cut), key, data[1], data[2], m), keys, m);
	return 0;
}
