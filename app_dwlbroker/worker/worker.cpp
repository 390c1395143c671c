// The cloud worker thread: takes the tasks out of the queue, most urgent first, and carries
// each out to its end before it takes the next one.
//
// It is the only thread that talks to the cloud. It stops when gb_WorkerStop is set: unload
// (and reload) set the flag, post task_sem to wake it and join it; a transfer in progress is
// aborted by the transfer's progress callback.
#include "worker/worker.h"

#include "common/bounded_text.h"
#include "content/image_data.h"
#include "content/request_body.h"
#include "diagnostics/trace.h"
#include "state/cloud_client.h"
#include "module/service_reset.h"
#include "state/rest_result.h"
#include "auth/tan.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"
#include "transport/curl_owner.h"
#include "transport/frame_upload.h"
#include "state/json_reader.h"
#include "transport/login.h"
#include "transport/rest_request.h"
#include "transport/transfer_cache.h"
#include "transport/transport_error.h"
#include "state/worker_stop.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "common/pbx.h"

namespace {

// Waits for a post of task_sem; false when the worker is to stop.
bool taskWait() {
	while (sem_wait(&task_sem) != 0) {
		if (errno != EINTR)
			return false;
		if (gb_WorkerStop.load())
			return false;
	}
	return !gb_WorkerStop.load();
}

bool nonceHeld() {
	// The nonce is shared with the producers and the dialplan threads: read it under its lock.
	return !_imageNonceIsNone();
}

// Carries out one task. false when the worker is to end (service reset).
bool taskRun(st_Task *task) {
	switch (task->e_Task) {
	case E_TASK_LOGIN:
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_REGISTERED);
		_dwlBrokerLogin(task);
		break;
	case E_TASK_PROV_DATA_GET:
		if (_cloudclientRequestStart(task) != -1)
			_dwlBrokerWriteTaskCommand(E_TASK_DOOR_LIST_PUSH);
		break;
	case E_TASK_DOOR_LIST_PUSH:
		if (_cloudclientRequestStart(task) != -1)
			_dwlBrokerWriteTaskCommand(E_TASK_IMAGE_LIST_PUSH);
		break;
	case E_TASK_IMAGE_LIST_PUSH:
		_cloudclientRestImageListRequest(task);
		break;
	case E_TASK_IMAGE_DATA_PUSH:
		_cloudclientRequestStart(task);
		// The pictures are queued a few at a time: the last one sent asks for the next ones.
		if (_cloudclientMissingImageCntGet() >= 1 && !_dwlBrokerTaskExists(E_TASK_IMAGE_DATA_PUSH))
			_dwlBrokerWriteTaskCommand(E_TASK_IMAGE_DATA_PUSH);
		break;
	case E_TASK_VIDEO_FRAME_PUSH:
		// Video switched off since the frame was queued: dropped without a request.
		if (nonceHeld())
			_cloudclientRestImagePost(task);
		break;
	case E_TASK_CONNECT_CHECK: {
		E_CL_CLOUD_STATE state = _cloudclientStateGet();
		if (state != E_CL_CLOUD_STATE_SERVICE_UNREACHABLE && state != E_CL_CLOUD_STATE_LOGIN) {
			ast_log(__LOG_NOTICE, __FILE__, __LINE__, "_dwlBrokerQUVThread", "ignore checking ineternet\n");
			break;
		}
		_InternetConnectCheck();
		break;
	}
	case E_TASK_SERVICE_RESET:
		_dwlBrokerAppServiceReset();
		return false;
	default:
		// The door, light, image and nonce requests; the standard request refuses any type
		// it does not know.
		_cloudclientRequestStart(task);
		break;
	}
	return true;
}

} // namespace

int _cloudclientImageListCheck() {
	gst_RequestState.s32_RestCode = -1;
	const char *start = gst_Response.sz_Data;
	uint32_t len = gst_Response.u32_Len < kResponseSize - 1 ? gst_Response.u32_Len : kResponseSize - 1;
	const char *end = start + len;
	int result = -1;
	int32_t code = -1;
	bool digits = false;
	// A word in place of the number is no result code (it would read as 0, a success): the
	// code stays -1, as for an answer without one.
	if (_cloudclientJsonNumber(start, end, "statuscode", &code, &digits) && digits) {
		gst_RequestState.s32_RestCode = code;
		if (code == 0) {
			_cloudclientJsonStringList(start, end, "missingImageData");
			_dwlBrokerMissingImagesQueuedDrop();
			ast_log(LOG_NOTICE, "Read %d entries into image list\n", _cloudclientMissingImageCntGet());
			result = 0;
		}
	}
	if (result != 0) {
		_dwlBrokerTempFileWrite(0, gst_RequestState.s32_RestCode);
		if (gst_RequestState.s32_RestCode == E_RESTCODE_ENOPERM)
			ast_log(LOG_WARNING, "E_RESTCODE_ENOPERM: Image List\n");
	}
	ast_log(LOG_NOTICE, "--- E_TASK_IMAGE_LIST_PUSH done (statecode %d)----\n", gst_RequestState.s32_RestCode.load());
	return result;
}

void _cloudclientRestImageListRequest(st_Task *task) {
	char trace[512] = {};
	CurlEasy curl(curl_easy_init());
	if (!curl) {
		ast_log(LOG_ERROR, "CURL failed\n");
		return;
	}
	CurlSlist headers(_cloudclientHeadersGet());
	// The answer is collected chunk by chunk from an empty buffer, so no byte of an earlier
	// answer can be read as part of this one.
	_cloudclientResponseClear(&gst_Response);
	std::string caFile =
		_cloudclientRestOptionsSet(curl.get(), headers.get(), task->sz_Url, task->psz_Body, _cloudclientCurlWriteCB);

	dwl::textAppend(trace, "\tBody: IMAGE LIST CONTENT\n");
	_dwlBrokerAppTrace(trace);

	int result = 0;
	CURLcode rc = _cloudclientTransferPerform(curl.get(), caFile);
	if (rc != CURLE_OK) {
		if (_cloudclientTransferStopped(rc))
			return;
		_cloudclientCurlErrorHandling(rc);
		ast_log(LOG_NOTICE, "curl - image list fails on %s(%d)\n", curl_easy_strerror(rc), static_cast<int>(rc));
	} else {
		ast_log(LOG_NOTICE, "CURLE_OK (%s)\n", _dwlBrokerTaskName(task->e_Task));
		result = _cloudclientImageListCheck();
	}
	headers.reset();
	curl.reset();
	if (result == 0 && _cloudclientMissingImageCntGet() >= 1)
		_dwlBrokerWriteTaskCommand(E_TASK_IMAGE_DATA_PUSH);
}

void *_dwlBrokerQUVThread(void *) {
	_dwlBrokerWorkerThreadMark();
	// The parsed CA store, kept from one request to the next for as long as the worker runs.
	TransferCache transfers;
	while (taskWait()) {
		if (_dwlBrokerTaskNumGet() == 0)
			continue;
		do {
			if (gb_WorkerStop.load())
				return nullptr;
			_cloudclientStateGet();
			_cloudclientTaskPop();
			st_Task *task = gst_CloudClient.pst_CurTask;
			if (!task)
				continue;
			bool goOn = taskRun(task);
			_cloudclientTaskClear(task); // also ends it as the current task
			if (!goOn)
				return nullptr;
		} while (_dwlBrokerTaskNumGet() != 0);
	}
	return nullptr;
}
