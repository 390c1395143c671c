// TEMPORARY during parallel construction: weak stand-ins for functions whose subsystem has
// not landed yet. Every real (strong) definition replaces its stand-in at link time. This file
// is deleted before the issue ends; nothing here may survive into a release.
#include <asterisk/logger.h>

#include "content/door_list.h"
#include "content/image_store.h"
#include "content/request_body.h"
#include "diagnostics/trace.h"
#include "lifecycle/cloud_client.h"
#include "lifecycle/config.h"
#include "lifecycle/module.h"
#include "protocol/rest_codes.h"
#include "protocol/rest_response.h"
#include "protocol/sip_provisioning.h"
#include "protocol/tan.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"
#include "transport/frame_upload.h"
#include "transport/json_reader.h"
#include "transport/login.h"
#include "transport/rest_request.h"
#include "transport/transport_error.h"
#include "transport/worker.h"
#include "../devdb/ifdb.h"

// Gives the linker a weak definition for functions and globals that the module refers to, so a
// strong definition of the same name takes precedence without a clash. Functions that would do
// real work log a warning and report failure or nothing, while plain lookups answer quietly with a
// neutral value. The globals at the end are the state that load, reload, the timers and the worker
// share.
#define WEAK __attribute__((weak))
// Has to be a macro: __func__ then expands inside the function that uses it, so the warning names
// that function.
#define PENDING() ast_log(LOG_WARNING, "pending: %s not built yet\n", __func__)

// configAccepted() goes on only for the registered state, so this answer makes a load or reload
// decline.
WEAK E_CL_CLOUD_STATE _cloudclientStateGet() { PENDING(); return E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED; }
WEAK void _cloudclientRequestStateSet(E_CL_CLOUD_STATE) { PENDING(); }
WEAK const char *_cloudclientStateName(int32_t) { return "unknown"; }
// A negative result makes load_module() return 1 before the cloud client is started, and sends
// reload() through reloadDeclined().
WEAK int _dwlBrokerLoadConfig() { PENDING(); return -1; }
WEAK int _dwlBrokerAppServiceReset() { PENDING(); return -1; }
// Here 0 means failure, unlike the -1 used by its neighbours: load_module() tests for zero and
// then runs unload_module().
WEAK int _cloudclientInitialize() { PENDING(); return 0; }
WEAK const char *_dwlBrokerRestPath(uint32_t) { return nullptr; }
WEAK const char *_dwlBrokerRestName(uint32_t) { return "Invalid rest function"; }
WEAK const char *_dwlBrokerTaskName(uint32_t) { return "E_TASK_NONE"; }
WEAK int _dwlBrokerTaskPush(st_Task *) { PENDING(); return 0; }
WEAK int32_t _dwlBrokerTaskNumGet() { return 0; }
WEAK bool _dwlBrokerTaskExists(uint32_t) { return false; }
WEAK void _cloudclientTaskPop() { PENDING(); }
WEAK void _cloudclientTaskClear(st_Task *) { PENDING(); }
WEAK void *_dwlBrokerMemCallocRaw(void **, size_t) { PENDING(); return nullptr; }
WEAK int _dwlBrokerTaskPrepare(uint32_t, const void *, uint32_t) { PENDING(); return 0; }
WEAK void _dwlBrokerWriteTaskCommand(uint32_t) { PENDING(); }
// Returns at once, so the thread ends by itself, yet it still has to be joined by
// _dwlBrokerWorkerStop().
WEAK void *_dwlBrokerQUVThread(void *) { PENDING(); return nullptr; }
WEAK int _cloudclientRequestStart(st_Task *) { PENDING(); return -1; }
// Reports the whole chunk as consumed, for example 1 * 512 = 512, because libcurl aborts a
// transfer when the write callback returns a different count.
WEAK size_t _cloudclientCurlWriteCB(char *, size_t size, size_t count, void *) { return size * count; }
WEAK void _cloudclientCurlErrorHandling(CURLcode) { PENDING(); }
WEAK const char *_cloudclientJsonSkip(const char *, const char *) { PENDING(); return nullptr; }
// Ends dest at its first byte so that a caller never reads stale text; with n 0 nothing is
// written.
WEAK const char *_cloudclientJsonString(const char *, const char *, const char *, char *dest, size_t n) { PENDING(); if (n) dest[0] = 0; return nullptr; }
WEAK int _cloudclientJsonStringList(const char *, const char *, const char *) { PENDING(); return -1; }
WEAK int _dwlBrokerLogin(st_Task *) { PENDING(); return -1; }
WEAK void _InternetConnectCheck() { PENDING(); }
WEAK int _cloudclientRestApiResponse(const char *, uint32_t) { PENDING(); return -1; }
WEAK void _cloudclientImageDeleteConfirmed(const char *, uint32_t) { PENDING(); }
WEAK int _dwlBrokerVideoPosMove(uint32_t) { PENDING(); return -1; }
WEAK const char *_cloudclientRestCodeName(int32_t) { return "unknown error"; }
WEAK void _cloudclientExceptionHandling() { PENDING(); }
WEAK void _cloudclientSipConfigSave(const char *, uint32_t) { PENDING(); }
WEAK int _cloudclientAttachSipDev(const char *, int) { PENDING(); return -1; }
WEAK const uint8_t *_cloudclientTanCreate(E_TAN_SEL) { PENDING(); return nullptr; }
WEAK void _cloudclientTanSave(E_TAN_SEL) { PENDING(); }
WEAK const char *_cloudclientTanRead(E_TAN_SEL) { PENDING(); return ""; }
WEAK int _cloudclientTanCheck(const char *, E_TAN_SEL) { PENDING(); return 0; }
WEAK struct curl_slist *_cloudclientHeadersGet() { PENDING(); return nullptr; }
WEAK int _cloudclientRequestBodyGet(st_Task *) { PENDING(); return -1; }
WEAK const char *_imageNonceInc() { PENDING(); return nullptr; }
WEAK int _dwlBrokerDoorListLoad(st_Task *) { PENDING(); return -1; }
WEAK int _dwlBrokerImageFileFind(const char *, char *, size_t) { PENDING(); return -1; }
WEAK void _dwlBrokerAppTrace(const char *) {}
WEAK int _dwlBrokerTempFileCreate(int32_t) { PENDING(); return -1; }
WEAK void _dwlBrokerTempFileWrite(int32_t, int32_t) { PENDING(); }
WEAK int32_t _dwlBrokerTempFileRead(int32_t) { return 0; }
WEAK sqlite3 *ifdb_DbOpen() { PENDING(); return nullptr; }
WEAK void ifdb_DbClose() {}
// Sets the row count to 0 when the caller asks for it and leaves the buffer untouched.
WEAK int ifdb_DoorListGet(char *, size_t, int *rows) { PENDING(); if (rows) *rows = 0; return 0; }

WEAK st_CloudClient gst_CloudClient;
WEAK char sz_CaFile[128];
WEAK int32_t s32_Phase;
// In seconds: reloginPeriodMs() multiplies it by 1000, so 60 gives 60000 ms, and values above
// 2147483 would overflow the int.
WEAK int32_t s32_ReLoginPeriod = 60;
// Null means no scheduler thread: _cloudclientInitialize() creates one only then, and
// _dwlBrokerTimerStop() skips it.
WEAK struct ast_sched_thread *sched_timer;
WEAK struct ast_sched_thread *sched_video;
WEAK ast_mutex_t dwl_mutex;
WEAK char sz_MgrUser[64];
// Must stay an array, since unload_module() wipes it by sizeof.
WEAK char sz_MgrSecret[64];
WEAK int32_t s32_MgrPort = 8088;
WEAK st_TaskQueue gst_TaskQueue;
WEAK sem_t task_sem;
WEAK ast_mutex_t queue_mutex;
WEAK st_Response gst_Response;
WEAK st_Response gst_MgrResponse;
WEAK st_RequestState gst_RequestState;
WEAK std::atomic<int32_t> s32_LogFileSize{524288};
// Atomic because one thread sets it while the worker reads it. It is cleared before the worker is
// created, or a new worker would see the old stop request, and set before task_sem is posted, so
// the woken worker finds it.
WEAK std::atomic<bool> gb_WorkerStop;
