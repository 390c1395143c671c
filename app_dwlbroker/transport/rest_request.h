// REST request execution over HTTPS (libcurl easy interface) and the answer buffers.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

struct st_Task;

constexpr size_t kResponseSize = 4096;

// Answer buffer: at most 4095 bytes are stored, the last byte stays zero.
struct st_Response {
	char sz_Data[kResponseSize];
	uint32_t u32_Len;
};

extern st_Response gst_Response;
extern st_Response gst_MgrResponse;

// Sends the task as a standard request. 0 transfer completed, -1 otherwise.
int _cloudclientRequestStart(st_Task *task);
// One transfer; takes over the header list and frees it in every case. 0 or -1.
int _cloudclientPerformCurlRequest(const char *url, struct curl_slist *headers, const char *body,
	curl_write_callback writeFunction);
// Write function of every transfer; target is an st_Response. Returns size * count.
size_t _cloudclientCurlWriteCB(char *data, size_t size, size_t count, void *target);
