// The standard REST request: one HTTPS POST per task, its answer in gst_Response.
#include "transport/rest_request.h"

#include "common/bounded_text.h"
#include "common/rate_limit.h"
#include "common/root_path.h"
#include "diagnostics/trace.h"
#include "state/cloud_client.h"
#include "state/rest_result.h"
#include "protocol/rest_response.h"
#include "auth/tan.h"
#include "tasks/task.h"
#include "transport/curl_owner.h"
#include "common/secret_mask.h"
#include "transport/transfer_cache.h"
#include "transport/transport_error.h"
#include "state/worker_stop.h"

#include <cstring>
#include <string>

#include "common/pbx.h"

st_Response gst_Response;
st_Response gst_MgrResponse;

std::atomic<long> gl_ConnectTimeoutSec{20};
std::atomic<long> gl_LowSpeedTimeSec{30};
std::atomic<long> gl_TransferTimeSec{60};
std::atomic<long> gl_AnswerMaxBytes{65536};

namespace {

dwl::RateLimit g_AnswerSizeWarning(60);

constexpr size_t kResponseMax = kResponseSize - 1;

// Progress callback of every transfer: a non-zero result aborts the transfer. The request of
// a kind that finishes at a stop (a door or light request of the worker) goes on to its answer
// when the worker is told to stop, up to its bound: the cloud counts the proof once it answers.
int transferProgress(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
	if (!gb_WorkerStop.load())
		return 0;
	const st_Task *current = _dwlBrokerWorkerStopRequested() ? gst_CloudClient.pst_CurTask : nullptr;
	return _dwlBrokerTransferAbortDue(current && _dwlBrokerTaskFinishesAtStop(current->e_Task)) ? 1 : 0;
}

} // namespace

void _cloudclientResponseClear(st_Response *response) {
	std::memset(response->sz_Data, 0, sizeof response->sz_Data);
	response->u32_Len = 0;
	response->u64_Received = 0;
}

void _cloudclientTransferLimitsSet(CURL *curl, size_t uploadBytes) {
	// A server that answers for ever, or drips, may not hold the worker (and every task
	// queued behind it) longer than this; a large body gets the time a slow uplink needs.
	long bound = gl_TransferTimeSec.load() + static_cast<long>(uploadBytes / kUploadBytesPerSecond);
	curl_easy_setopt(curl, CURLOPT_TIMEOUT, bound);
	curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, gl_ConnectTimeoutSec.load());
	curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
	curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, gl_LowSpeedTimeSec.load());
	curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
	curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, transferProgress);
}

bool _cloudclientTransferStopped(CURLcode result) {
	return result == CURLE_ABORTED_BY_CALLBACK && gb_WorkerStop.load();
}

std::string _cloudclientCaFilePath() {
	std::string configured = _cloudclientCaFileCopy();
	return dwl::rootPath(configured.empty() ? "/etc/ca/cacert.pem" : configured.c_str());
}

void _cloudclientCaVerifySet(CURL *curl, const std::string &caFile) {
	curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str()); // the library keeps a copy
	// That file alone: no folder of further CAs that the library may have built in (Debian's
	// has the system's), so the certificate must chain to a CA of the file.
	curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
	curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
	curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
}

std::string _cloudclientRestOptionsSet(CURL *curl, struct curl_slist *headers, const char *url, const char *body,
	curl_write_callback writeFunction) {
	std::string caFile = _cloudclientCaFilePath();
	curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
	curl_easy_setopt(curl, CURLOPT_URL, url ? url : "");
	curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body : "");
	_cloudclientCaVerifySet(curl, caFile);
	// Nothing of one request survives into the next but the parsed CA store (see
	// transfer_cache.h): a new connection, closed at the end, a full TLS handshake, and the
	// name resolved again.
	curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
	curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
	curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
	curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
	curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 86400L);
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeFunction);
	curl_easy_setopt(curl, CURLOPT_WRITEDATA, &gst_Response);
	_cloudclientTransferLimitsSet(curl, body ? std::strlen(body) : 0);
	return caFile;
}

size_t _cloudclientCurlWriteCB(char *data, size_t size, size_t count, void *target) {
	size_t n = size * count;
	auto *response = static_cast<st_Response *>(target);
	if (n == 0 || !response || !data)
		return n;
	// An answer without end (endless chunks) is cut off: the module reads only its start.
	response->u64_Received += n;
	if (response->u64_Received > static_cast<uint64_t>(gl_AnswerMaxBytes.load())) {
		uint32_t suppressed = 0;
		if (g_AnswerSizeWarning.allow(&suppressed))
			ast_log(LOG_WARNING, "answer longer than %ld bytes: transfer aborted (%u more since the last warning)\n",
				gl_AnswerMaxBytes.load(), suppressed);
		return 0;
	}
	size_t have = response->u32_Len < kResponseMax ? response->u32_Len : kResponseMax;
	size_t room = kResponseMax - have;
	size_t take = n;
	if (n > room) {
		ast_debug(3, "@writeCallback not enough memory [4096 < %d]\n", static_cast<int>(have + n));
		take = room;
	} else {
		ast_debug(3, "@writeCallback [%d/%d]\n", static_cast<int>(n), static_cast<int>(kResponseSize));
	}
	std::memcpy(response->sz_Data + have, data, take);
	response->u32_Len = static_cast<uint32_t>(have + take);
	return n;
}

int _cloudclientPerformCurlRequest(const char *url, struct curl_slist *headers, const char *body,
	curl_write_callback writeFunction) {
	CurlSlist headerList(headers);
	char trace[512] = {};
	CurlEasy curl(curl_easy_init());
	_cloudclientResponseClear(&gst_Response);
	if (!curl) {
		ast_log(LOG_ERROR, "Can't init curl\n");
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
		return -1;
	}
	const char *text = body ? body : "";
	std::string caFile = _cloudclientRestOptionsSet(curl.get(), headerList.get(), url, text, writeFunction);

	// The traced texts (secrets masked) are made only when the trace entry is written.
	const st_Task *current = gst_CloudClient.pst_CurTask;
	bool imageData = current && current->e_Task == E_TASK_IMAGE_DATA_PUSH;
	_dwlBrokerAppTraceMade([&](std::string &entry) {
		DWL_TEXT_FORMAT(trace, "Client Request: url : %s\n", url ? url : "");
		if (imageData) {
			dwl::textAppend(trace, "\tBody: IMAGE DATA\n");
		} else {
			char masked[512];
			_cloudclientSecretMask(text, std::strlen(text), kBodySecretKeys, masked, sizeof masked);
			DWL_TEXT_APPEND_FORMAT(trace, "\tBody: %s\n", masked);
		}
		entry += trace;
	});

	CURLcode result = _cloudclientTransferPerform(curl.get(), caFile);
	if (result != CURLE_OK) {
		if (_cloudclientTransferStopped(result))
			ast_debug(1, "transfer aborted: the worker is stopping\n");
		else
			_cloudclientCurlErrorHandling(result);
		return -1;
	}
	ast_log(LOG_NOTICE, "CURLE_OK\n");
	_cloudclientRestApiResponse(gst_Response.sz_Data, gst_Response.u32_Len);
	_dwlBrokerAppTraceMade([&](std::string &entry) {
		char masked[512];
		_cloudclientSecretMask(gst_Response.sz_Data, gst_Response.u32_Len, kAnswerSecretKeys, masked, sizeof masked);
		dwl::textClear(trace);
		DWL_TEXT_FORMAT(trace, "Response:\t%s\n", masked);
		entry += trace;
	});
	return 0;
}

int _cloudclientRequestStart(st_Task *task) {
	if (!task) {
		ast_log(LOG_ERROR, "pst_Task == 0\n");
		return -1;
	}
	if (!_dwlBrokerTaskKind(task->e_Task)) {
		ast_log(LOG_WARNING, "--- No task is defined ----\n");
		return -1;
	}
	gst_RequestState.s32_RestCode = E_RESTCODE_INTERNAL_ERROR;
	struct curl_slist *headers = _cloudclientHeadersGet();
	int result = _cloudclientPerformCurlRequest(task->sz_Url, headers, task->psz_Body, _cloudclientCurlWriteCB);
	const char *name = _dwlBrokerRestName(task->e_Task);
	if (result == 0)
		ast_log(LOG_NOTICE, "--- %s done (statecode %d)----\n", name, gst_RequestState.s32_RestCode.load());
	else
		ast_log(LOG_NOTICE, "-----%s error (statecode %d)----\n", name, gst_RequestState.s32_RestCode.load());
	return result;
}
