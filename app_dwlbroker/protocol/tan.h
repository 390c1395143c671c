// TANs, secrets and the authorization header of every request.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

enum E_TAN_SEL : int {
	E_TAN_DOOR = 0,
	E_TAN_LIGHT = 1,
};

// Draws a fresh pending TAN (32 bytes from /dev/urandom). The raw bytes, or null when
// /dev/urandom cannot give them (no TAN is issued then).
const uint8_t *_cloudclientTanCreate(E_TAN_SEL sel);
// Writes the pending TAN to its file (0600).
void _cloudclientTanSave(E_TAN_SEL sel);
// Base64 text of the stored TAN file.
const char *_cloudclientTanRead(E_TAN_SEL sel);
// 1 when proof is Base64(SHA-256(stored TAN, application secret)), 0 otherwise. Ends by
// making the pending TAN the stored one.
int _cloudclientTanCheck(const char *proof, E_TAN_SEL sel);
// Base64 text of the first 32 bytes of a file. 0, or -1 when it cannot be opened.
int _cloudclientFileBase64Get(const char *path, char *out, size_t cap);
// New header list: content type and authorization line.
struct curl_slist *_cloudclientHeadersGet();
