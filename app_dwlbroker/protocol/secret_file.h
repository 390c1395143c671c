// Raw 32-byte key files of the gateway: the TAN files and the secret files under /etc.
//
// Every such file holds raw bytes, of which only the first 32 are used (a shorter file
// leaves the rest zero). Files are written with mode 0600 when they are created. The paths
// given are the gateway's fixed paths ("/etc/door.tan"); they are resolved under the root
// prefix here. Callers wipe what they read (mbedtls_platform_zeroize) once it is used.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSecretSize = 32;

// Reads the first 32 bytes of the file into out (the rest zero when it is shorter).
// 0, or -1 when it cannot be opened (perror "Read data"; out is then all zero).
int _cloudclientSecretFileRead(const char *fixedPath, uint8_t (&out)[kSecretSize]);
// Creates or truncates the file (0600 when created) and writes the 32 bytes.
// 0, or -1 when it cannot be opened or written (nothing is reported).
int _cloudclientSecretFileWrite(const char *fixedPath, const uint8_t (&in)[kSecretSize]);
// Reads the first 32 bytes of the file into out, for a key that must be whole: 0 only when
// the file holds at least 32 bytes; -1 when it cannot be opened (perror "Read data") or is
// shorter (out is then all zero, nothing of the file kept).
int _cloudclientSecretFileReadWhole(const char *fixedPath, uint8_t (&out)[kSecretSize]);
