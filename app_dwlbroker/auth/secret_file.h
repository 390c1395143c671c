// Raw 32-byte key files of the gateway: the TAN files and the secret files under /etc.
//
// Every such file holds raw bytes, of which only the first 32 are used (a shorter file
// leaves the rest zero). The paths given are the gateway's fixed paths ("/etc/door.tan");
// they are resolved under the root prefix here. Callers wipe what they read
// (mbedtls_platform_zeroize) once it is used.
//
// Writes never go through a symbolic link and always leave the file 0600, whatever mode it
// had: the 32 bytes replace the file in one step and are on storage when the write returns
// (common/durable_file.h), so neither a reader nor a crash or power cut ever finds the file
// empty, half written or back at a content it had before.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSecretSize = 32;

// Reads the first 32 bytes of the file into out (the rest zero when it is shorter).
// 0, or -1 when it cannot be opened (perror "Read data"; out is then all zero). got, when
// given, receives the number of bytes the file gave (0 to 32).
int _cloudclientSecretFileRead(const char *fixedPath, uint8_t (&out)[kSecretSize], size_t *got = nullptr);
// Replaces the file by the 32 bytes, 0600, on storage when it returns 0. A symbolic link at
// the path is replaced by a file of its own (never written through); anything else that is
// not a regular file is left alone. 0, or -1 with an error logged (naming the file, never the
// bytes) when the bytes are not known to be on storage.
int _cloudclientSecretFileWrite(const char *fixedPath, const uint8_t (&in)[kSecretSize]);
// Stores the short-term secret of a login answer in "/etc/sts.secret". One that cannot be
// written (a full flash; logged) is kept in memory: _cloudclientStsRead gives it, after trying
// to write it again each time, until it is stored.
void _cloudclientStsStore(const uint8_t (&in)[kSecretSize]);
// The short-term secret the requests and frames are signed with: the one kept in memory while
// it cannot be stored, else the file's first 32 bytes. 0, or -1 as _cloudclientSecretFileRead.
int _cloudclientStsRead(uint8_t (&out)[kSecretSize]);
// Wipes a short-term secret kept in memory (unload).
void _cloudclientStsForget();
// Removes the working copies of the files the module writes here (the TAN files and
// "/etc/sts.secret") that a crash left beside them: at load.
void _cloudclientSecretCopiesRemove();
// The application secret "/etc/applts.secret", shared with the smartphone application: the
// key of the door and light proofs and of the pictures, read by this one reader for both. It
// is provisioned outside the module: a link at the path is followed, and a file shorter than
// 32 bytes leaves the rest zero. 0, or -1 when there is no secret (out all zero): the file
// cannot be opened (perror "Read data"), is not a regular file, is empty or cannot be read
// (each with a warning). An empty key would be a key everyone knows.
int _cloudclientAppSecretRead(uint8_t (&out)[kSecretSize]);
