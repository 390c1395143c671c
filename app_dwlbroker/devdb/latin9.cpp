// UTF-8 to ISO 8859-15 (Latin-9): the device database stores names in UTF-8, the door list
// works with one byte per character.
#include "devdb/ifdb.h"

int ifdb_UnicodeToLatin9(uint32_t codePoint) {
	if (codePoint < 256)
		return static_cast<int>(codePoint);
	switch (codePoint) {
	case 0x20AC: return 0xA4; // euro sign
	case 0x0160: return 0xA6;
	case 0x0161: return 0xA8;
	case 0x017D: return 0xB4;
	case 0x017E: return 0xB8;
	case 0x0152: return 0xBC;
	case 0x0153: return 0xBD;
	case 0x0178: return 0xBE;
	default: return 256;
	}
}

int ifdb_Utf8ToLatin9(char *dest, const char *src, size_t srcLen) {
	const auto *in = reinterpret_cast<const unsigned char *>(src);
	size_t out = 0;
	size_t i = 0;
	while (i < srcLen) {
		unsigned char lead = in[i];
		if (lead < 0x80) {
			dest[out++] = static_cast<char>(lead);
			i++;
			continue;
		}
		size_t length;
		uint32_t codePoint;
		if (lead >= 0xC0 && lead <= 0xDF) {
			length = 2;
			codePoint = lead & 0x1F;
		} else if (lead >= 0xE0 && lead <= 0xEF) {
			length = 3;
			codePoint = lead & 0x0F;
		} else if (lead >= 0xF0 && lead <= 0xF7) {
			length = 4;
			codePoint = lead & 0x07;
		} else if (lead >= 0xF8 && lead <= 0xFB) {
			length = 5;
			codePoint = lead & 0x03;
		} else if (lead == 0xFC || lead == 0xFD) {
			length = 6;
			codePoint = lead & 0x01;
		} else {
			// A lone continuation byte, 0xFE or 0xFF.
			i++;
			continue;
		}
		// A sequence whose last follower lies at or beyond the end ends the conversion.
		if (i + length - 1 >= srcLen)
			break;
		bool valid = true;
		for (size_t k = 1; k < length; k++) {
			unsigned char follower = in[i + k];
			if (follower < 0x80 || follower > 0xBF) {
				valid = false;
				break;
			}
			codePoint = (codePoint << 6) | (follower & 0x3F);
		}
		if (valid) {
			int byte = ifdb_UnicodeToLatin9(codePoint);
			if (byte < 256)
				dest[out++] = static_cast<char>(byte);
		}
		i += length;
	}
	dest[out] = '\0';
	return static_cast<int>(out);
}
