// The cloud client record, the cloud connection state and the module-wide globals.
//
// gst_CloudClient holds all cloud-facing state of the module. It is zero-filled by the
// configuration loader at every load and reload. The cloud state itself is not kept in memory
// as the authority: it lives in the host's key-value store ("mgmt"/"dwlbrk_state", decimal
// text) and is read back whenever it is needed; e_CloudState is only the last value read.
// Only a state the store refused to take (a full disk) is kept in memory, until it is stored.
//
// Threads: the load/unload thread, host channel and CLI threads, the two scheduler threads and
// the worker all use this record. dwl_mutex guards each read and write of the stored state;
// queue_mutex guards the task queue; the two are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <string>

struct st_Task;
struct ast_mutex_info;   // the PBX's ast_mutex_t
struct ast_sched_thread; // a PBX scheduler thread

enum E_CL_CLOUD_STATE : int32_t {
	E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED = 0,
	E_CL_CLOUD_STATE_UNDEF = 1,
	E_CL_CLOUD_STATE_SERVICE_UNREACHABLE = 2,
	E_CL_CLOUD_STATE_SRV_RESET = 3,
	E_CL_CLOUD_STATE_REGISTERED = 4,
	E_CL_CLOUD_STATE_LOGIN = 5,
	E_CL_CLOUD_STATE_PEND_LOGIN = 6,
	E_CL_CLOUD_STATE_LOGIN_FAIL = 7,
	E_CL_CLOUD_STATE_LOGIN_TIMEOUT = 8,
};

constexpr int kMissingImagesMax = 50;
constexpr int kMissingImageIdLen = 45;
constexpr int kVFrameBufSize = 40960;

struct st_CloudClient {
	char sz_Url[512];
	char sz_Udid[20];
	char sz_User[20];
	char sz_Pwd[32];
	int32_t s32_VFrameFifo;
	int32_t s32_CmdFifo;
	uint8_t u8_VFrameBuf[kVFrameBufSize];
	uint32_t u32_VFrameLen;
	E_CL_CLOUD_STATE e_CloudState;
	st_Task *pst_CurTask;
	uint8_t u8_DoorTan[32];
	uint8_t u8_LightTan[32];
	char sz_MissingImages[kMissingImagesMax][kMissingImageIdLen];
	int32_t i32_MissingImageCnt;
	char sz_ImageNonce[20];
	uint32_t u32_VideoPos;
	char sz_VideoDoors[15];
	char sz_AudioDoors[15];
};

extern st_CloudClient gst_CloudClient;

// Module-wide globals outside the record.
extern char sz_CaFile[128];
extern int32_t s32_Phase;
extern int32_t s32_ReLoginPeriod;
extern struct ast_sched_thread *sched_timer;
extern struct ast_sched_thread *sched_video;
extern struct ast_mutex_info dwl_mutex;
extern struct ast_mutex_info queue_mutex; // guards the task queue (tasks/task.h)

// The current cloud state from the store; also stored in e_CloudState. While the store refuses
// the state the module set last (a full disk), that state is the current one: the module goes
// on from what it knows, never from the older value left in the store.
E_CL_CLOUD_STATE _cloudclientStateGet();
// Stores a new cloud state ("%d") in the store (written only when it differs from the stored
// text); e_CloudState is not changed. A write the store refuses is an error in the log; the
// state is kept and stored again as soon as the store takes it (at the next state read or
// retry, at most once a second).
void _cloudclientRequestStateSet(E_CL_CLOUD_STATE state);
// Stores a state the store refused again, when one waits and the last try is a second ago.
// Cheap when nothing waits; the command watcher calls it every second, so the store is right
// again within seconds after its space returns, also while nothing else reads the state.
void _cloudclientStateStoreRetry();
// "E_CL_CLOUD_STATE_..." for 0 to 8, "unknown" otherwise.
const char *_cloudclientStateName(int32_t state);

// Creates dwl_mutex and queue_mutex unless they exist (load, reload and the cloud client
// start call it; the loader may write the state before the cloud client starts).
void _cloudclientLocksCreate();
// Destroys both locks (last step of unload).
void _cloudclientDestroy();

// e_CloudState is written by several threads (the state read, the exception handling, the
// TAN check) and read without a lock for log lines and display. These two give race-free
// access to that last-read copy; they do not touch the store.
E_CL_CLOUD_STATE _cloudclientCloudStateCached();
void _cloudclientCloudStateCache(E_CL_CLOUD_STATE state);

// sz_CaFile (the gateway path, "/etc/ca/cacert.pem" after start; resolved under the root
// prefix where it is used) is changed by the CLI while the worker reads it for every
// request. Read it only through this copy and set it only through the setter (false, nothing
// changed, when path does not fit the 128-byte field).
std::string _cloudclientCaFileCopy();
bool _cloudclientCaFileSet(const char *path);
