// The JSON field reader: answers are searched by key, not parsed into a tree.
//
// An answer is the range [start, end): the readers never look at a byte outside it, whatever
// it holds (a NUL byte inside the range ends the key search like the end does). A key is
// found by plain text search, without its quotes, so it also matches inside another key or a
// value; the value is read from the character right after the first occurrence.
//
// The missing-image list (gst_CloudClient.sz_MissingImages / i32_MissingImageCnt) is written
// by the worker while it reads an image list answer and read by the thread that prepares the
// image data push. Both go through gst_MissingImagesLock (a short lock of its own, never held
// while another lock is taken) or the accessors below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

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

// Where the value of key starts as the readers find it (past the separators after the key's
// first occurrence), or null when the key is absent or only separators follow it. quoted
// tells whether that value is written as a quoted text: the separators are exactly the
// key's closing quote (if any), blanks, one colon, blanks and one opening quote. It is not
// for an unquoted number or word, nor for an empty text "" (the reader then takes what
// follows the empty text), nor after separators without a colon. Logs nothing.
const char *_cloudclientJsonValueStart(const char *start, const char *end, const char *key, bool *quoted);

// The number pattern ("statuscode", "imagepos"): key search, _cloudclientJsonSkip, signed
// decimal conversion (leading white space, optional sign, digits; no digits give 0; values
// beyond 32 bits are clamped). true with *value set; false when the number is missing: key
// absent, nothing after the key, or only separators up to the end (then _cloudclientJsonSkip
// has logged "out of buffer"). When digits is given it tells whether the text held any
// digits (a word such as "ok" or true reads as 0 without them).
bool _cloudclientJsonNumber(const char *start, const char *end, const char *key, int32_t *value, bool *digits = nullptr);

// Wipes the copy of the last answer that the "Did not found" lines keep with its masked
// text (unload).
void _cloudclientJsonShownClear();

// Guards sz_MissingImages and i32_MissingImageCnt.
extern std::mutex gst_MissingImagesLock;
// The count of names in the missing-image list.
int32_t _cloudclientMissingImageCntGet();
// Copies the missing-image list into out; returns the count copied.
int32_t _cloudclientMissingImagesCopy(char (&out)[50][45]);
