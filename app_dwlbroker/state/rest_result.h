// REST result codes and the outcome of the last request.
#pragma once

#include <atomic>
#include <cstdint>

enum E_RESTCODE : int32_t {
	E_RESTCODE_SOK = 0,
	E_RESTCODE_EINVLOGIN = -1,
	E_RESTCODE_ENOLOGIN = -2,
	E_RESTCODE_EINVID = -3,
	E_RESTCODE_ENOPERM = -4,
	E_RESTCODE_EINVVERSION = -6,
	E_RESTCODE_EINVSIGNATURE = -7,
	E_RESTCODE_EFILENOTFOUND = -12,
	E_RESTCODE_EINVALIDIMGDATA = -13,
	E_RESTCODE_WAIT = -14,
	E_RESTCODE_REGAPPTIMEOUT = -15,
	E_RESTCODE_EDEVICE_ALREADY_REGISTERED = -19,
	E_RESTCODE_INVALID_ARGUMENTS = -21,
	E_RESTCODE_EINVTOKEN = -22,
	E_RESTCODE_INTERNAL_ERROR = -999,
	E_RESTCODE_LOCAL_ERROR = -1000,
	E_RESTCODE_LOCAL_ERR_RESOURCE = -1001,
	E_RESTCODE_LOCAL_ERR_NETWORK = -1002,
	E_RESTCODE_LOCAL_ERR_PHASE_1 = -1003,
	E_RESTCODE_LOCAL_ERR_PHASE_2 = -1004,
	E_RESTCODE_CERT_FAILED = -1005,
};

// Outcome of the last request. Written by the worker (and the CLI certificate probe), read
// by other threads: the fields are atomic so that those reads are race-free.
struct st_RequestState {
	std::atomic<int32_t> s32_RestCode;
	std::atomic<uint32_t> u32_SignatureErrors;
};

extern st_RequestState gst_RequestState;

// The E_RESTCODE_... name, or "unknown error".
const char *_cloudclientRestCodeName(int32_t code);
