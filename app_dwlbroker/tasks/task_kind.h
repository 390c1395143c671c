// The task kinds: one row per kind in one table (task_kind.cpp) with everything the module
// asks of a kind. A new kind is a value here, a row there and the functions its row names.
#pragma once

#include <cstdint>

struct st_Task;

// The numbers are those of the command pipe's bytes and of the records: they never change.
enum E_TASK : uint32_t {
	E_TASK_LOGIN = 0,
	E_TASK_PROV_DATA_GET = 1,
	E_TASK_DOOR_OPEN = 2,
	E_TASK_LIGHT_SWITCH = 3,
	E_TASK_IMAGE_LIST_PUSH = 4,
	E_TASK_IMAGE_DATA_PUSH = 5,
	E_TASK_IMAGE_DELETE = 6,
	E_TASK_NONCE_GET = 7,
	E_TASK_VIDEO_FRAME_PUSH = 8,
	E_TASK_IMAGE_POS_CONFIRM = 9,
	E_TASK_DOOR_LIST_PUSH = 10,
	E_TASK_CONNECT_CHECK = 11,
	E_TASK_SERVICE_RESET = 12,
};
// The number of kinds (the last kind's number and one): every number from here on is an
// unknown kind. A new kind takes the next number and becomes the last here.
constexpr uint32_t kTaskKindCount = E_TASK_SERVICE_RESET + 1;

// What a byte of the command pipe (or one of the module's own commands) for the kind does.
enum class TaskPipeAsk {
	kPrepare,      // prepares the task
	kPrepareOnce,  // prepares it unless one is queued already (the login: one serves every ask)
	kImageData,    // prepares the image data push when pictures are missing
	kServiceReset, // runs the service reset at once
};

struct TaskKind {
	E_TASK kind;
	// The name in the log and on the console.
	const char *name;
	// The REST path ("/login"); null for the kinds that are no REST operation of the cloud.
	const char *restPath;
	// The worker takes class 0 first, then 1, 2, 3, 4.
	int popClass;
	// The producer's data is the token the request carries.
	bool takesToken;
	// A stop of the worker (reload, unload) lets the request in flight go on to its answer, up
	// to a bound (gi_ProvenTransferGraceMs), and the answer is handled: the cloud counts a door
	// or light proof once it has answered, and an opening cut then is lost.
	bool finishesAtStop;
	TaskPipeAsk pipeAsk;
	// Builds the task's body into psz_Body: 0 ready or none needed, negative on failure. Null:
	// the kind has no body of its own and is refused by the body builder.
	int (*body)(st_Task *task);
	// Takes the success answer of the kind's request (the worker's task); null: nothing to take.
	void (*answer)(const char *answer, uint32_t len);
};

// The class of the connectivity check, the service reset and anything unknown: the last.
constexpr int kTaskLastPopClass = 4;

// The row of a kind, null for an unknown kind.
const TaskKind *_dwlBrokerTaskKind(uint32_t type);

// REST path of a type ("/login" ...), null for the kinds without one and unknown kinds.
const char *_dwlBrokerRestPath(uint32_t type);
// The REST path without its leading '/', or "Invalid rest function" without one.
const char *_dwlBrokerRestName(uint32_t type);
// True for the kinds whose request in flight goes on to its answer at a stop (the row's
// finishesAtStop); false for an unknown kind.
bool _dwlBrokerTaskFinishesAtStop(uint32_t type);
// The kind's name, "E_TASK_NONE" for an unknown kind.
const char *_dwlBrokerTaskName(uint32_t type);
// Priority class of a type: the worker takes class 0 first, then 1, 2, 3; 4 for the
// connectivity check, the service reset and anything unknown.
int _dwlBrokerTaskPopClass(uint32_t type);
