// The cloud worker thread: takes the tasks out of the queue, most urgent first, and carries
// each out to its end before it takes the next one.
//
// It is the only thread that talks to the cloud. It stops when gb_WorkerStop is set: unload
// (and reload) set the flag, post task_sem to wake it and join it; a transfer in progress is
// aborted by the transfer's progress callback, but for a door or light request, which goes on
// to its answer (handled as ever) up to its bound; the worker then stops before its next task.
#include "worker/worker.h"

#include "content/image_data.h"
#include "content/request_body.h"
#include "state/cloud_client.h"
#include "state/json_reader.h"
#include "module/service_reset.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"
#include "transport/frame_upload.h"
#include "transport/image_list_request.h"
#include "transport/login.h"
#include "transport/rest_request.h"
#include "transport/transfer_cache.h"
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
