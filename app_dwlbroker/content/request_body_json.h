// JSON string escaping for values from outside (gateway identifier, tokens, names) that go
// into a request body between double quotes.
#pragma once

#include <string>

// The text with '"', '\\' and every control character below 0x20 escaped (\", \\, \b, \f,
// \n, \r, \t, else \u00XX). Other bytes (UTF-8 included) are kept as they are.
std::string _cloudclientJsonEscape(const char *text);
