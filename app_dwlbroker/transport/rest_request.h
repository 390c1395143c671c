// REST request execution over HTTPS (libcurl easy interface) and the answer buffers.
//
// Only the worker thread performs transfers (the CLI certificate test aside), so
// gst_Response and gst_MgrResponse are written by one thread at a time. Every transfer of the
// module gets the same limits: a connect time-out (20 s), a low-speed limit (below 1 byte/s
// for 30 s the transfer ends with a time-out), an overall time bound (60 s, and one more
// second for every 16 KiB of request body, so a picture of several MB still fits a slow
// uplink), a bound on the answer's total size (64 KiB; only the first 4095 bytes are kept),
// no signals, and a progress callback that aborts the transfer as soon as gb_WorkerStop is
// set, so that unload never waits for a stalled server (a door or light request of the worker
// goes on to its answer up to its bound, gi_ProvenTransferGraceMs: the cloud counts the proof). A transfer past a bound fails like
// any other transport failure: 28 for the time (a network failure, -1002), 23 for the size.
#pragma once

#include "state/answer_buffer.h"

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct st_Task;

extern st_Response gst_Response;
extern st_Response gst_MgrResponse;

// Transfer limits in seconds. The defaults are those of the gateway; only tests change them
// (to keep time-out cases short).
extern std::atomic<long> gl_ConnectTimeoutSec;  // 20
extern std::atomic<long> gl_LowSpeedTimeSec;    // 30 (below 1 byte/s for this long: time-out)
extern std::atomic<long> gl_TransferTimeSec;    // 60, the overall bound of a transfer with a small body
extern std::atomic<long> gl_AnswerMaxBytes;     // 65536, the bound of an answer's total size
// Request body bytes that earn one more second of the overall bound: 16 KiB, a 128 kbit/s
// uplink.
constexpr long kUploadBytesPerSecond = 16384;

// Sends the task as a standard request. 0 transfer completed, -1 otherwise.
int _cloudclientRequestStart(st_Task *task);
// One transfer; takes over the header list and frees it in every case. 0 or -1.
int _cloudclientPerformCurlRequest(const char *url, struct curl_slist *headers, const char *body,
	curl_write_callback writeFunction);
// Write function of every transfer; target is an st_Response. Collects the chunks of one
// answer one after the other, up to 4095 bytes; the rest is dropped. Returns size * count,
// or 0 (the transfer ends with 23) once the answer passes gl_AnswerMaxBytes in all.
size_t _cloudclientCurlWriteCB(char *data, size_t size, size_t count, void *target);

// Clears an answer buffer (all data bytes and the length).
void _cloudclientResponseClear(st_Response *response);
// Sets the options every transfer of the module shares: no signals, connect time-out,
// low-speed limit, the overall time bound for a request body of uploadBytes, the stop-flag
// progress callback. (The size bound is kept by _cloudclientCurlWriteCB.)
void _cloudclientTransferLimitsSet(CURL *curl, size_t uploadBytes = 0);
// True when a failed transfer was aborted because the worker is stopping.
bool _cloudclientTransferStopped(CURLcode result);
// The options of a REST transfer (the standard request and the image list push): header
// list, address, POST body, the CA file in force with peer and host name checks, a fresh
// connection that is not kept, the write function with gst_Response as its target, and the
// shared limits. Returns the CA file it set, for _cloudclientTransferPerform.
std::string _cloudclientRestOptionsSet(CURL *curl, struct curl_slist *headers, const char *url, const char *body,
	curl_write_callback writeFunction);
// The certificate checks of every TLS transfer: the server's certificate must chain to a CA
// of caFile (that file alone) and match the host name of the address.
void _cloudclientCaVerifySet(CURL *curl, const std::string &caFile);
// The CA certificate file in force, under the root prefix (never cut).
std::string _cloudclientCaFilePath();
