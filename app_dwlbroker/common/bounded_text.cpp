/*
 * Writes text into caller-sized buffers; the append variants find the old end and pass the
 * remaining room to textCopyN or textFormatV.
 */
#include "common/bounded_text.h"

#include <cstdio>

namespace dwl {

bool textCopyN(char *dst, size_t cap, const char *src, size_t len) {
	if (cap == 0)
		return len == 0;
	size_t n = len < cap - 1 ? len : cap - 1;
	if (n > 0)
		std::memmove(dst, src, n);
	dst[n] = '\0';
	return n == len;
}

bool textAppendN(char *dst, size_t cap, const char *src, size_t len) {
	if (cap == 0)
		return len == 0;
	// Bounded by cap - 1, so even an unterminated dst leaves one byte for the NUL.
	size_t used = strnlen(dst, cap - 1);
	return textCopyN(dst + used, cap - used, src, len);
}

bool textFormatV(char *dst, size_t cap, const char *fmt, va_list ap) {
	if (cap == 0)
		return false;
	int n = std::vsnprintf(dst, cap, fmt, ap);
	if (n < 0) {
		dst[0] = '\0';
		return false;
	}
	// vsnprintf returns the uncut length, so n equal to cap already means one character lost.
	return static_cast<size_t>(n) < cap;
}

bool textFormatN(char *dst, size_t cap, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	bool ok = textFormatV(dst, cap, fmt, ap);
	va_end(ap);
	return ok;
}

bool textAppendFormatN(char *dst, size_t cap, const char *fmt, ...) {
	if (cap == 0)
		return false;
	size_t used = strnlen(dst, cap - 1);
	va_list ap;
	va_start(ap, fmt);
	// A format error empties only the appended part; the earlier text stays.
	bool ok = textFormatV(dst + used, cap - used, fmt, ap);
	va_end(ap);
	return ok;
}

} // namespace dwl
