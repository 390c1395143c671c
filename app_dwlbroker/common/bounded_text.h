// Bounded writers for the module's fixed-width text fields.
//
// Every char[N] field of the module's records is written only through these helpers. They
// always leave a NUL-terminated text inside the array, cut what does not fit and never write
// past it. Each returns true when the whole text fitted.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstring>

namespace dwl {

bool textCopyN(char *dst, size_t cap, const char *src, size_t len);
bool textAppendN(char *dst, size_t cap, const char *src, size_t len);
bool textFormatV(char *dst, size_t cap, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
bool textFormatN(char *dst, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool textAppendFormatN(char *dst, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Copies src (NUL-terminated, may be null: empty) into the array.
template <size_t N> bool textCopy(char (&dst)[N], const char *src) {
	return textCopyN(dst, N, src, src ? std::strlen(src) : 0);
}
// Copies the first len bytes of src (no terminator needed) into the array.
template <size_t N> bool textCopyBytes(char (&dst)[N], const char *src, size_t len) {
	return textCopyN(dst, N, src, len);
}
template <size_t N> bool textAppend(char (&dst)[N], const char *src) {
	return textAppendN(dst, N, src, src ? std::strlen(src) : 0);
}
// Capacity of a fixed-width field; refuses a pointer, so a field can never be sized wrongly.
template <size_t N> constexpr size_t textCapacity(char (&)[N]) { return N; }

// Zero-fills the whole array.
template <size_t N> void textClear(char (&dst)[N]) { std::memset(dst, 0, N); }

} // namespace dwl

// Format into / append to a fixed-width field, with the format checked at the call site.
#define DWL_TEXT_FORMAT(dst, ...) ::dwl::textFormatN((dst), ::dwl::textCapacity(dst), __VA_ARGS__)
#define DWL_TEXT_APPEND_FORMAT(dst, ...) ::dwl::textAppendFormatN((dst), ::dwl::textCapacity(dst), __VA_ARGS__)

