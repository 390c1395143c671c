// Raw 32-byte key files of the gateway: the TAN files and the secret files under /etc.
//
// Every such file holds raw bytes, of which only the first 32 are used (a shorter file
// leaves the rest zero). The paths given are the gateway's fixed paths ("/etc/door.tan");
// they are resolved under the root prefix here. Callers wipe what they read
// (mbedtls_platform_zeroize) once it is used.
//
// Writes never go through a symbolic link and always leave the file 0600, whatever mode it
// had: the 32 bytes are written in place at offset 0 (the file is cut to 32 bytes only when
// it had another size), so a reader never finds the file empty or half written.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSecretSize = 32;

// Reads the first 32 bytes of the file into out (the rest zero when it is shorter).
// 0, or -1 when it cannot be opened (perror "Read data"; out is then all zero). got, when
// given, receives the number of bytes the file gave (0 to 32).
int _cloudclientSecretFileRead(const char *fixedPath, uint8_t (&out)[kSecretSize], size_t *got = nullptr);
// Writes the 32 bytes into the file, created 0600 when missing. A symbolic link at the path
// is replaced by a file of its own (never written through); anything else that is not a
// regular file is left alone. 0, or -1 with an error logged (naming the file, never the
// bytes) when the bytes did not reach the file.
int _cloudclientSecretFileWrite(const char *fixedPath, const uint8_t (&in)[kSecretSize]);
// The application secret "/etc/applts.secret", shared with the smartphone application: the
// key of the door and light proofs and of the pictures, read by this one reader for both. It
// is provisioned outside the module: a link at the path is followed, and a file shorter than
// 32 bytes leaves the rest zero. 0, or -1 when there is no secret (out all zero): the file
// cannot be opened (perror "Read data"), is not a regular file, is empty or cannot be read
// (each with a warning). An empty key would be a key everyone knows.
int _cloudclientAppSecretRead(uint8_t (&out)[kSecretSize]);
