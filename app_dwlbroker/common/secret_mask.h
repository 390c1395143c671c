// Masking of secret-carrying JSON values in texts that go to the log or the trace.
//
// Secrets and one-time codes (short-term secret, SIP password, TANs and their proofs, the
// application token) must never reach a log or trace line. The texts traced are request
// bodies and answers of the service, which may be malformed, so for every occurrence of a
// secret-carrying key (by its characters, also inside another key or a value) two parts are
// masked together:
//   - what the field reader would take as the key's value, by the reader's own rules: past
//     the colons, double quotes and blanks after the key, up to the next double quote (a
//     value without a closing quote is masked to the end);
//   - the whole JSON value, when the key is followed by a colon: white space of any kind
//     around the colon, a quoted text up to its closing quote (escaped quotes included), a
//     bare value up to the next comma, bracket, brace, blank or quote, an object or a list to
//     the end of the text.
// Each masked stretch becomes "********"; everything else is copied unchanged. The work is
// linear in the length of the text.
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
