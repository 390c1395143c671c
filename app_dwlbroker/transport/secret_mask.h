// Masking of secret-carrying JSON values in texts that go to the log or the trace.
//
// Secrets and one-time codes (short-term secret, SIP password, TANs and their proofs, the
// application token) must never reach a log or trace line. The texts traced are request
// bodies and answers of the service, so the values are found the same way the field reader
// finds them: by the key's characters (also inside another key), the separators it skips
// (colons, double quotes, blanks; a colon or a closing and an opening quote among them make
// the occurrence a key), and the value up to the next double quote. Every such value is
// replaced by asterisks; everything else is copied unchanged.
#pragma once

#include <cstddef>

// Keys of request bodies whose values are secret.
extern const char *const kBodySecretKeys[];
// Keys of answers whose values are secret.
extern const char *const kAnswerSecretKeys[];

// Copies text[0, len) into out (capacity cap, always NUL-terminated, cut when longer) with
// the value of every key of keys (a null-terminated list) replaced by "********".
// Reading stops at len or at a NUL byte, whichever comes first.
void _cloudclientSecretMask(const char *text, size_t len, const char *const *keys, char *out, size_t cap);
