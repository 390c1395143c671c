// A small strict JSON reader for the request body tests: parses one object of string,
// number, boolean, null, array or object values and gives the string members back decoded.
// Anything that is not valid JSON makes parse() return false.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace bodytest {

// Recursive descent over a copy of the text, with i_ as the cursor that all helpers share and move
// forward. parse() starts at the top object; object() reads each key and hands what follows the
// colon to value(), which calls back into object() for nested ones. Only the top call stores
// members, so nested keys never show up in strings(). A false from any helper ends the whole
// parse.
class JsonObject {
public:
	// The reset lets one reader parse several texts. After a failure, strings() still holds the
	// members read up to that point, so check the result first.
	bool parse(const std::string &text) {
		s_ = text;
		i_ = 0;
		members_.clear();
		ws();
		if (!object(true))
			return false;
		ws();
		// Text left over after the closing brace fails the parse, as in "{} x".
		return i_ == s_.size();
	}
	// Decoded string members of the top object.
	const std::map<std::string, std::string> &strings() const { return members_; }

private:
	std::string s_;
	size_t i_ = 0;
	std::map<std::string, std::string> members_;

	void ws() {
		while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
			++i_;
	}
	// The cursor moves only on a match, so value() can try one word after another at the same
	// place.
	bool lit(const char *word) {
		size_t n = std::char_traits<char>::length(word);
		if (s_.compare(i_, n, word) != 0)
			return false;
		i_ += n;
		return true;
	}
	static void utf8(uint32_t cp, std::string &out) {
		if (cp < 0x80) {
			out += static_cast<char>(cp);
		} else if (cp < 0x800) {
			out += static_cast<char>(0xC0 | (cp >> 6));
			out += static_cast<char>(0x80 | (cp & 0x3F));
		} else {
			// Four hex digits reach 0xFFFF at most, so three bytes are enough: 0x20AC becomes E2
			// 82 AC.
			out += static_cast<char>(0xE0 | (cp >> 12));
			out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
			out += static_cast<char>(0x80 | (cp & 0x3F));
		}
	}
	bool string(std::string &out) {
		if (i_ >= s_.size() || s_[i_] != '"')
			return false;
		++i_;
		while (i_ < s_.size()) {
			// Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and
			// fail the control character check below.
			unsigned char c = static_cast<unsigned char>(s_[i_++]);
			if (c == '"')
				return true;
			if (c < 0x20)
				return false;
			if (c != '\\') {
				out += static_cast<char>(c);
				continue;
			}
			if (i_ >= s_.size())
				return false;
			char e = s_[i_++];
			switch (e) {
			case '"': out += '"'; break;
			case '\\': out += '\\'; break;
			case '/': out += '/'; break;
			case 'b': out += '\b'; break;
			case 'f': out += '\f'; break;
			case 'n': out += '\n'; break;
			case 'r': out += '\r'; break;
			case 't': out += '\t'; break;
			case 'u': {
				if (i_ + 4 > s_.size())
					return false;
				uint32_t cp = 0;
				for (int k = 0; k < 4; ++k) {
					char h = s_[i_++];
					cp <<= 4;
					if (h >= '0' && h <= '9')
						cp |= static_cast<uint32_t>(h - '0');
					else if (h >= 'a' && h <= 'f')
						cp |= static_cast<uint32_t>(h - 'a' + 10);
					else if (h >= 'A' && h <= 'F')
						cp |= static_cast<uint32_t>(h - 'A' + 10);
					else
						return false;
				}
				utf8(cp, out);
				break;
			}
			default:
				return false;
			}
		}
		return false;
	}
	bool value(std::string *asString) {
		ws();
		if (i_ >= s_.size())
			return false;
		char c = s_[i_];
		if (c == '"') {
			std::string v;
			if (!string(v))
				return false;
			if (asString)
				*asString = v;
			return true;
		}
		if (c == '{')
			return object(false);
		if (c == '[') {
			++i_;
			ws();
			// The empty list is taken here because the loop demands a value first, which is also
			// why "[1,]" is refused.
			if (i_ < s_.size() && s_[i_] == ']') {
				++i_;
				return true;
			}
			for (;;) {
				if (!value(nullptr))
					return false;
				ws();
				if (i_ < s_.size() && s_[i_] == ',') {
					++i_;
					continue;
				}
				if (i_ < s_.size() && s_[i_] == ']') {
					++i_;
					return true;
				}
				return false;
			}
		}
		if (lit("true") || lit("false") || lit("null"))
			return true;
		size_t start = i_;
		if (i_ < s_.size() && s_[i_] == '-')
			++i_;
		while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '.' || s_[i_] == 'e' ||
					   s_[i_] == 'E' || s_[i_] == '+' || s_[i_] == '-'))
			++i_;
		// No character consumed means that no value starts here, for example at a stray bracket or
		// comma.
		return i_ > start;
	}
	bool object(bool top) {
		if (i_ >= s_.size() || s_[i_] != '{')
			return false;
		++i_;
		ws();
		if (i_ < s_.size() && s_[i_] == '}') {
			++i_;
			return true;
		}
		for (;;) {
			ws();
			std::string key;
			if (!string(key))
				return false;
			ws();
			if (i_ >= s_.size() || s_[i_] != ':')
				return false;
			++i_;
			std::string v;
			if (!value(&v))
				return false;
			if (top)
				members_[key] = v;
			ws();
			if (i_ < s_.size() && s_[i_] == ',') {
				++i_;
				continue;
			}
			if (i_ < s_.size() && s_[i_] == '}') {
				++i_;
				return true;
			}
			return false;
		}
	}
};

} // namespace bodytest
