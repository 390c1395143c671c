// Module load, unload and reload, and the module's timers.
//
// Load reads the configuration, starts the cloud client and the timers and queues the first
// login. Unload stops the timers and the worker before it releases the transfer library and
// the device database, so nothing is pulled from under a running transfer. Reload stops the
// timers and the worker, re-reads the configuration and starts the cloud client again; the
// queue, the locks and the pipe descriptors made by the load stay and are reused, so the
// module keeps exactly one worker, one queue and one descriptor per pipe. A reload that
// declines leaves the module loaded but idle, with the stored state 0.
#include "module/module.h"

#include "commands/commands.h"
#include "content/video_frame.h"
#include "diagnostics/trace.h"
#include "state/cloud_client.h"
#include "state/config.h"
#include "module/resources.h"
#include "protocol/sip_provisioning.h"
#include "auth/secret_file.h"
#include "auth/tan.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"
#include "transport/login.h"
#include "state/json_reader.h"
#include "state/login_retry.h"

#include <mbedtls/platform_util.h>

#include <chrono>
#include <cstring>

#include "common/pbx.h"

namespace {

constexpr int kCmdWatcherFirstRunMs = 1000;

// When the relogin timer runs next (steady clock, ms); kept so that a reload, which restarts
// the scheduler threads, keeps the timer's countdown.
std::atomic<int64_t> relogin_due_ms{-1};

int64_t nowMs() {
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

int reloginPeriodMs() { return s32_ReLoginPeriod * 1000; }

// Adds the relogin timer (first run after reloginFirstMs) and the command watcher to
// sched_timer. 0 done, -1 failed (logged).
int _dwlBrokerTimerStart(int reloginFirstMs) {
	relogin_due_ms = nowMs() + reloginFirstMs;
	if (ast_sched_thread_add_variable(sched_timer, reloginFirstMs, _dwlBrokerReLoginThread, nullptr, 1) < 0) {
		ast_log(LOG_ERROR, "Error: start thread of ReLogin timer\n");
		return -1;
	}
	if (ast_sched_thread_add_variable(sched_timer, kCmdWatcherFirstRunMs, _dwlBrokerCmdWatcher, nullptr, 1) < 0) {
		ast_log(LOG_ERROR, "Error: start thread of command-watcher timer\n");
		return -1;
	}
	return 0;
}

// Adds the video frame receiver to sched_video, first run at once. Loading goes on either way.
void _dwlBrokerVideoThreadStart() {
	_dwlBrokerVideoReceiverReset();
	int id = ast_sched_thread_add_variable(sched_video, 0, _dwlBrokerVideoFrameRcvThread, gst_CloudClient.u8_VFrameBuf, 1);
	if (id < 0)
		ast_log(LOG_ERROR, "Error: start thread of timer\n");
	else
		ast_log(LOG_NOTICE, "SchedId: %d, Start timer: 10 ms\n", id);
}

// Destroys both scheduler threads; a callback that runs is waited for.
void _dwlBrokerTimerStop() {
	if (sched_timer)
		sched_timer = ast_sched_thread_destroy(sched_timer);
	if (sched_video)
		sched_video = ast_sched_thread_destroy(sched_video);
}

// The checks between the configuration and the cloud client start. True: go on.
bool configAccepted() {
	if (!gst_CloudClient.sz_Url[0] || !gst_CloudClient.sz_Udid[0]) {
		ast_log(LOG_NOTICE, "dwellobroker: not loaded\n");
		return false;
	}
	if (_cloudclientStateGet() != E_CL_CLOUD_STATE_REGISTERED) {
		ast_log(LOG_NOTICE, "dwellobroker: not loaded\n");
		return false;
	}
	return true;
}

// A reload that declines leaves the module loaded but idle: timers and worker stopped (a
// start that got half-way is stopped again) and the stored state 0, so that nothing reads
// a login state that no worker keeps any more. Returns the reload's result, 1.
int reloadDeclined() {
	_dwlBrokerTimerStop();
	_dwlBrokerWorkerStop();
	if (gst_Resources.b_Started)
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED);
	return 1;
}

} // namespace

int _dwlBrokerReLoginThread(const void *) {
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_REGISTERED);
	_dwlBrokerWriteTaskCommand(E_TASK_LOGIN);
	ast_log(LOG_NOTICE, "@reLogin: next call in %d s\n", s32_ReLoginPeriod);
	relogin_due_ms = nowMs() + reloginPeriodMs();
	return reloginPeriodMs();
}

int64_t _dwlBrokerReLoginLeftMs() {
	int64_t due = relogin_due_ms.load();
	return due < 0 ? reloginPeriodMs() : due - nowMs();
}

int load_module() {
	// First the application's name: a copy of the module under another file name finds it
	// taken and declines before it touches the state, the pipes or the SIP device of the copy
	// that runs.
	if (_dwlBrokerCommandsClaim() < 0) {
		ast_log(LOG_ERROR, "dwellobroker: not loaded\n");
		return 1;
	}
	_cloudclientLocksCreate();
	_dwlBrokerLoginRetryReset();
	_dwlBrokerOwnCommandsClear();
	// What a crash left of the files the module replaces: their working copies (those of
	// sip.conf hold the SIP password, those of the TAN and secret files a TAN or the secret).
	_cloudclientSipWorkCopiesRemove();
	_cloudclientSecretCopiesRemove();
	_cloudclientAttachSipDev(gst_CloudClient.sz_Udid, 0);
	if (_dwlBrokerLoadConfig() < 0 || !configAccepted()) {
		_dwlBrokerCommandsUnregister();
		return 1;
	}
	// The camera view starts at the centre; no command is sent. Set before the worker runs,
	// which moves it from then on.
	gst_CloudClient.u32_VideoPos = 5;
	if (!_cloudclientInitialize()) {
		// Nothing of a half-made start may outlive the declined load.
		unload_module();
		return 1;
	}
	if (!sched_timer || !sched_video) {
		ast_log(LOG_ERROR, "dwellobroker: not loaded\n");
		unload_module();
		return 1;
	}
	ast_log(LOG_NOTICE, "Start-LOGIN\n");
	if (_dwlBrokerTimerStart(reloginPeriodMs()) < 0) {
		ast_log(LOG_ERROR, "dwellobroker: not loaded\n");
		unload_module();
		return 1;
	}
	// The application and the CLI entries: a load that cannot register them declines, with
	// nothing of them left behind.
	if (_dwlBrokerCommandsRegister() < 0) {
		ast_log(LOG_ERROR, "dwellobroker: not loaded\n");
		unload_module();
		return 1;
	}
	_dwlBrokerVideoThreadStart();
	_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0);
	ast_log(LOG_NOTICE, "dwellobroker: load module\n");
	return 0;
}

int unload_module() {
	ast_log(LOG_NOTICE, "dwellobroker: unload module\n");
	// The commands go first, mirroring the load: once no channel or CLI thread runs in the
	// module, nothing can queue a task, and the queue may be freed below.
	_dwlBrokerCommandsUnregister();
	// Timers first (they queue work), then the worker; only then the library and the
	// database that a running transfer would still use.
	_dwlBrokerTimerStop();
	_dwlBrokerWorkerStop();
	_dwlBrokerOwnCommandsClear();
	_dwlBrokerLoginRetryReset();
	bool started = gst_Resources.b_Started;
	_cloudclientResourcesRelease();
	if (started)
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED);
	_cloudclientAttachSipDev(gst_CloudClient.sz_Udid, 0);
	if (started)
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED);
	_dwlBrokerTempFileClose();
	_dwlBrokerAppTraceClose();
	// Nothing of the secrets outlives the module.
	mbedtls_platform_zeroize(sz_MgrSecret, sizeof(sz_MgrSecret));
	mbedtls_platform_zeroize(gst_CloudClient.sz_Pwd, sizeof(gst_CloudClient.sz_Pwd));
	mbedtls_platform_zeroize(gst_CloudClient.u8_DoorTan, sizeof(gst_CloudClient.u8_DoorTan));
	mbedtls_platform_zeroize(gst_CloudClient.u8_LightTan, sizeof(gst_CloudClient.u8_LightTan));
	_cloudclientTanForget();
	_cloudclientStsForget();
	_cloudclientJsonShownClear();
	gst_Resources.b_Started = false;
	_cloudclientDestroy();
	return 0;
}

int reload() {
	ast_log(LOG_NOTICE, "dwellobroker: reloading module\n");
	_cloudclientLocksCreate();
	// The dialplan and the CLI read the record too: held off until the reload is through.
	CommandsPause paused;
	// The loader zero-fills the record that the timers and the worker use: both stop first.
	int64_t reloginLeftMs = _dwlBrokerReLoginLeftMs();
	bool timersRan = sched_timer != nullptr;
	_dwlBrokerTimerStop();
	_dwlBrokerWorkerStop();
	{
		std::lock_guard<std::mutex> guard(gst_MissingImagesLock);
		std::memset(gst_CloudClient.sz_MissingImages, 0, sizeof(gst_CloudClient.sz_MissingImages));
	}
	int loaded = _dwlBrokerLoadConfig();
	_cloudclientPipesRestore();
	if (loaded < 0)
		return reloadDeclined();
	if (!configAccepted())
		return reloadDeclined();
	gst_CloudClient.u32_VideoPos = 5;
	// The fresh login is queued before the worker starts again: the new session comes before
	// the door-opens kept from before the reload. (Its TANs take effect when it is sent.)
	_dwlBrokerLoginRetryReset();
	_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0);
	if (!_cloudclientInitialize())
		return reloadDeclined();
	if (!sched_timer || !sched_video) {
		ast_log(LOG_ERROR, "dwellobroker: not loaded\n");
		return reloadDeclined();
	}
	// The relogin timer keeps its countdown; the new period applies from its next run on.
	int firstMs = timersRan ? static_cast<int>(reloginLeftMs < 0 ? 0 : reloginLeftMs) : reloginPeriodMs();
	if (_dwlBrokerTimerStart(firstMs) < 0) {
		ast_log(LOG_ERROR, "dwellobroker: not loaded\n");
		return reloadDeclined();
	}
	// The scheduler threads were stopped for the reload: the receiver starts again with them.
	_dwlBrokerVideoThreadStart();
	_cloudclientAttachSipDev(gst_CloudClient.sz_Udid, 1);
	ast_log(LOG_NOTICE, "dwellobroker: reloaded module\n");
	return 0;
}
