// The JSON field reader: answers are searched by key, not parsed into a tree.
#pragma once

#include <cstddef>

// First position from pos on that is not a separator; null (and "out of buffer") at end.
const char *_cloudclientJsonSkip(const char *pos, const char *end);
// Copies the text value of key into dest (cut to destSize - 1). Position of the value in the
// answer, or null when none was read (dest then stays empty).
const char *_cloudclientJsonString(const char *start, const char *end, const char *key, char *dest, size_t destSize);
template <size_t N> const char *_cloudclientJsonString(const char *start, const char *end, const char *key, char (&dest)[N]) {
	return _cloudclientJsonString(start, end, key, dest, N);
}
// Reads the list of key into sz_MissingImages / i32_MissingImageCnt. 0 one or more, -1 none.
int _cloudclientJsonStringList(const char *start, const char *end, const char *key);
