// The upload of one live video frame (E_TASK_VIDEO_FRAME_PUSH): multipart/form-data with the
// parts "udid" and "file" ("camera.jpg"), the frame signature as the only extra header.
#include "transport/frame_upload.h"

#include "common/root_path.h"
#include "state/cloud_client.h"
#include "state/rest_result.h"
#include "protocol/rest_response.h"
#include "tasks/task.h"
#include "transport/curl_owner.h"
#include "transport/rest_request.h"
#include "transport/transport_error.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/pbx.h"

namespace {

constexpr char kSignatureName[] = "quvSignatur";

// The frame bytes as the transfer reads them: straight from the task's buffer.
struct FrameSource {
	const char *data;
	size_t size;
	size_t pos;
};

size_t frameRead(char *buffer, size_t size, size_t count, void *arg) {
	auto *src = static_cast<FrameSource *>(arg);
	size_t room = size * count;
	size_t left = src->size - src->pos;
	size_t n = left < room ? left : room;
	if (n > 0)
		std::memcpy(buffer, src->data + src->pos, n);
	src->pos += n;
	return n;
}

// The transfer rewinds the part before it sends it (and again when it must resend).
int frameSeek(void *arg, curl_off_t offset, int origin) {
	auto *src = static_cast<FrameSource *>(arg);
	if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > src->size)
		return CURL_SEEKFUNC_CANTSEEK;
	src->pos = static_cast<size_t>(offset);
	return CURL_SEEKFUNC_OK;
}

// The signature header line as the transfer library takes it, written into line. "quvSignatur:"
// with nothing after it would make the library drop the header; its form "quvSignatur;" sends
// it empty.
void signatureLine(const char *header, char (&line)[sizeof(st_Task::sz_Header) + 1]) {
	size_t len = strnlen(header, sizeof(st_Task::sz_Header));
	std::memcpy(line, header, len);
	line[len] = '\0';
	size_t name = sizeof kSignatureName - 1;
	if (len > name && std::memcmp(line, kSignatureName, name) == 0 && line[name] == ':' &&
		std::strspn(line + name + 1, " ") == len - name - 1) {
		line[name] = ';';
		line[name + 1] = '\0';
	}
}

} // namespace

int _cloudclientRestImagePost(st_Task *task) {
	if (!task)
		return -1;
	CurlEasy curl(curl_easy_init());
	if (!curl) {
		ast_log(LOG_ERROR, "curl_easy_init() failed\n");
		return -1;
	}
	// The line is built on the stack: a frame costs the library's own copy of it and no more.
	char line[sizeof(st_Task::sz_Header) + 1];
	signatureLine(task->sz_Header, line);
	CurlSlist headers(curl_slist_append(nullptr, line));
	CurlMime form(curl_mime_init(curl.get()));
	if (!headers || !form) {
		ast_log(LOG_ERROR, "cannot build the frame upload\n");
		return -1;
	}

	char udid[sizeof gst_CloudClient.sz_Udid + 1] = {};
	std::memcpy(udid, gst_CloudClient.sz_Udid, strnlen(gst_CloudClient.sz_Udid, sizeof gst_CloudClient.sz_Udid));
	curl_mimepart *part = curl_mime_addpart(form.get());
	bool built = part && curl_mime_name(part, "udid") == CURLE_OK &&
		curl_mime_data(part, udid, CURL_ZERO_TERMINATED) == CURLE_OK; // the library keeps a copy
	FrameSource source{task->psz_Body, task->psz_Body ? task->u32_BodyLen : 0, 0};
	part = built ? curl_mime_addpart(form.get()) : nullptr;
	built = part && curl_mime_name(part, "file") == CURLE_OK && curl_mime_filename(part, "camera.jpg") == CURLE_OK &&
		curl_mime_data_cb(part, static_cast<curl_off_t>(source.size), frameRead, frameSeek, nullptr, &source) == CURLE_OK;
	if (!built) {
		ast_log(LOG_ERROR, "cannot build the frame upload\n");
		return -1;
	}

	std::string caFile = dwl::rootPath("/etc/ca/cacert.pem");
	curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
	curl_easy_setopt(curl.get(), CURLOPT_URL, task->sz_Url);
	curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form.get());
	curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, _cloudclientCurlWriteCB);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &gst_Response);
	curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile.c_str());
	curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
	curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
	_cloudclientTransferLimitsSet(curl.get(), source.size);

	// The answer is collected from an empty buffer: the result code read must be this
	// frame's, not one left by the request before.
	_cloudclientResponseClear(&gst_Response);
	gst_RequestState.s32_RestCode = E_RESTCODE_INTERNAL_ERROR;
	// Plain HTTP: no CA store is read, so the worker's transfer cache (which keeps the parsed
	// CA store) has nothing to offer the upload.
	CURLcode rc = curl_easy_perform(curl.get());
	if (rc != CURLE_OK) {
		if (_cloudclientTransferStopped(rc))
			ast_debug(1, "frame upload aborted: the worker is stopping\n");
		else
			_cloudclientCurlErrorHandling(rc);
		return -2;
	}
	ast_debug(2, "Push Frame: CURLE_OK\n");
	_cloudclientRestApiResponse(gst_Response.sz_Data, gst_Response.u32_Len);
	return 0;
}
