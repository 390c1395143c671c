// ISO 8859-15 (Latin-9) to UTF-8, for the door names of the device database's door query.
#include "content/latin9_utf8.h"

#include "tasks/task.h"

#include <cerrno>
#include <cstring>

namespace {

// The eight places where ISO 8859-15 differs from ISO 8859-1, with their UTF-8 bytes.
struct Latin9Special {
	unsigned char byte;
	unsigned char utf8[3];
	size_t len;
};
constexpr Latin9Special kSpecial[] = {
	{0xA4, {0xE2, 0x82, 0xAC}, 3}, // euro sign U+20AC
	{0xA6, {0xC5, 0xA0, 0}, 2},    // U+0160
	{0xA8, {0xC5, 0xA1, 0}, 2},    // U+0161
	{0xB4, {0xC5, 0xBD, 0}, 2},    // U+017D
	{0xB8, {0xC5, 0xBE, 0}, 2},    // U+017E
	{0xBC, {0xC5, 0x92, 0}, 2},    // U+0152
	{0xBD, {0xC5, 0x93, 0}, 2},    // U+0153
	{0xBE, {0xC5, 0xB8, 0}, 2},    // U+0178
};

const Latin9Special *special(unsigned char byte) {
	for (const auto &entry : kSpecial)
		if (entry.byte == byte)
			return &entry;
	return nullptr;
}

} // namespace

char *_latin9ToUtf8(const char *latin9) {
	const auto *in = reinterpret_cast<const unsigned char *>(latin9 ? latin9 : "");
	size_t length = 0;
	for (const unsigned char *p = in; *p; p++)
		length += *p < 0x80 ? 1 : (*p == 0xA4 ? 3 : 2);

	// The length rounded up to the next multiple of 8 that leaves room for the zero.
	char *block = nullptr;
	if (!_dwlBrokerMemCalloc(block, (length | 7) + 1)) {
		errno = ENOMEM;
		return nullptr;
	}
	auto *out = reinterpret_cast<unsigned char *>(block);
	for (const unsigned char *p = in; *p; p++) {
		unsigned char byte = *p;
		if (byte < 0x80) {
			*out++ = byte;
		} else if (const Latin9Special *entry = special(byte)) {
			std::memcpy(out, entry->utf8, entry->len);
			out += entry->len;
		} else if (byte < 0xC0) {
			*out++ = 0xC2;
			*out++ = byte;
		} else {
			*out++ = 0xC3;
			*out++ = static_cast<unsigned char>(byte - 0x40);
		}
	}
	*out = 0;
	return block;
}
