/*
 * Escapes text for JSON in a single pass, stopping at the terminator; null gives an empty string.
 */
#include "content/request_body_json.h"

#include <cstdio>

std::string _cloudclientJsonEscape(const char *text) {
	std::string out;
	if (!text)
		return out;
	for (const char *p = text; *p; ++p) {
		// Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the control
		// character test.
		unsigned char c = static_cast<unsigned char>(*p);
		switch (c) {
		case '"': out += "\\\""; break;
		case '\\': out += "\\\\"; break;
		case '\b': out += "\\b"; break;
		case '\f': out += "\\f"; break;
		case '\n': out += "\\n"; break;
		case '\r': out += "\\r"; break;
		case '\t': out += "\\t"; break;
		default:
			if (c < 0x20) {
				char hex[8];
				std::snprintf(hex, sizeof hex, "\\u%04x", c);
				out += hex;
			} else {
				out += static_cast<char>(c);
			}
		}
	}
	return out;
}
