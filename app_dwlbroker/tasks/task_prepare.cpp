// Task preparation: the one way a producer turns a wish for a cloud operation into a queued
// task. Runs on the producer's thread (dialplan, CLI, load, the scheduler threads); the new
// task belongs to that thread until the queue takes it.
#include "tasks/task_prepare.h"

#include "common/bounded_text.h"
#include "common/rate_limit.h"
#include "content/request_body.h"
#include "state/cloud_client.h"
#include "tasks/task.h"

#include <cstring>

#include "common/pbx.h"

namespace {

// Frames come up to 100 a second: one whose body cannot be made (a nonce that cannot be
// advanced) is reported once a minute, like the frame's own warnings, not once a frame.
dwl::RateLimit g_FrameBodyWarning(60);

// True when the record holds the nineteen-zero nonce that means "no valid nonce". An empty
// nonce (never set since load) is not that value.
bool imageNonceInvalid() {
	// The nonce is shared with the worker and the dialplan threads: read it under its lock.
	return _imageNonceIsNone();
}

// The video frame steps before the body is built. 0 ready, -1 dropped (task already freed).
int videoFrameTaskFill(st_Task *task, const void *data, uint32_t size) {
	if (imageNonceInvalid() || _dwlBrokerTaskExists(E_TASK_VIDEO_FRAME_PUSH) ||
		_dwlBrokerTaskUrlSet(task, E_TASK_VIDEO_FRAME_PUSH) < 0) {
		_cloudclientTaskClear(task);
		return -1;
	}
	if (!data || size == 0) {
		_cloudclientTaskClear(task);
		ast_log(LOG_ERROR, "Data for body is invalid\n");
		return -1;
	}
	// Every byte of the body is the frame's, copied at once: no zero fill before it.
	if (!_dwlBrokerMemAlloc(task->psz_Body, size)) {
		_cloudclientTaskClear(task);
		ast_log(LOG_ERROR, "cannot malloc for new task body\n");
		return -1;
	}
	std::memcpy(task->psz_Body, data, size);
	task->u32_BodyLen = size;
	return 0;
}

// URL and parameter of a REST operation other than the video frame. 0 ready, -1 refused
// (task already freed).
int restTaskFill(st_Task *task, uint32_t type, const void *data, uint32_t size) {
	if (_dwlBrokerTaskUrlSet(task, type) < 0) {
		_cloudclientTaskClear(task);
		return -1;
	}
	if (_dwlBrokerTaskKind(type)->takesToken && data && size > 0) {
		if (size >= sizeof(task->sz_Token)) {
			// A cut token can never be valid: refuse the request rather than send it.
			_cloudclientTaskClear(task);
			ast_log(LOG_WARNING, "token of %u characters for %s is longer than %zu characters\n",
				size, _dwlBrokerRestName(type), sizeof(task->sz_Token) - 1);
			return -1;
		}
		dwl::textCopyBytes(task->sz_Token, static_cast<const char *>(data), size);
	}
	return 0;
}

} // namespace

int _dwlBrokerTaskUrlSet(st_Task *task, uint32_t type) {
	const char *path = _dwlBrokerRestPath(type);
	if (!path) {
		dwl::textClear(task->sz_Url);
		return 0;
	}
	dwl::textClear(task->sz_Url);
	if (type == E_TASK_VIDEO_FRAME_PUSH) {
		// The frame goes to the service's host, port and path, always over plain HTTP.
		const char *colon = std::strchr(gst_CloudClient.sz_Url, ':');
		if (!colon) {
			ast_log(LOG_ERROR, "Can't find ':' in gst_CloudClient.sz_Url\n");
			return -1;
		}
		dwl::textCopy(task->sz_Url, "http");
		dwl::textAppend(task->sz_Url, colon);
	} else {
		dwl::textCopy(task->sz_Url, gst_CloudClient.sz_Url);
	}
	if (!dwl::textAppend(task->sz_Url, path)) {
		// A cut URL would name another resource of the service: the request is not sent.
		ast_log(LOG_WARNING, "request URL for %s is longer than %zu characters\n", _dwlBrokerRestName(type),
			sizeof(task->sz_Url) - 1);
		return -1;
	}
	return 0;
}

int _dwlBrokerTaskPrepare(uint32_t type, const void *data, uint32_t size) {
	const TaskKind *kind = _dwlBrokerTaskKind(type);
	if (!kind) {
		ast_log(LOG_WARNING, "--- unknown task %d ----\n", static_cast<int>(type));
		return 0;
	}
	ast_debug(2, "Preparing task: %s\n", _dwlBrokerTaskName(type));

	st_Task *task = nullptr;
	if (!_dwlBrokerMemCalloc(task, sizeof(st_Task))) {
		ast_log(LOG_ERROR, "cannot malloc for new task\n");
		return 0;
	}
	task->e_Task = static_cast<E_TASK>(type);
	task->psz_Body = nullptr;
	task->u32_BodyLen = 0;

	int filled = 0;
	if (type == E_TASK_VIDEO_FRAME_PUSH)
		filled = videoFrameTaskFill(task, data, size);
	else if (kind->restPath)
		filled = restTaskFill(task, type, data, size);
	// The connectivity check builds its own addresses; the service reset gets here only
	// through a direct call and is refused by the body builder.
	if (filled < 0)
		return 0;

	if (_cloudclientRequestBodyGet(task) < 0) {
		if (type != E_TASK_VIDEO_FRAME_PUSH || g_FrameBodyWarning.allow())
			ast_log(LOG_WARNING, "cannot set body of request for %s\n", _dwlBrokerRestName(type));
		_cloudclientTaskClear(task);
		return 0;
	}
	if (!_dwlBrokerTaskPush(task)) {
		_cloudclientTaskClear(task);
		return 0;
	}
	return 1;
}
