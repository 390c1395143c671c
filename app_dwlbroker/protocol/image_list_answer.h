// The answer to the image list push: the pictures the cloud is missing.
//
// Runs on the worker thread, after the image list's own transfer.
#pragma once

#include <cstdint>

// Reads the image list answer (its first 4095 bytes at most): a success fills the missing
// image list. 0 ok, -1 otherwise (result code, or -1 without one, in the request state and
// the error file).
int _cloudclientImageListCheck(const char *answer, uint32_t len);
