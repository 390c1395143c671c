// The cloud client start: HTTP library, device database, scheduler threads, the two pipes,
// the locks, the error files, the queue and the worker.
//
// Reload runs this again while the pieces made by the load still exist: each piece is made
// only when it is missing, so the module keeps one library initialisation, one database
// connection, one queue and one descriptor per pipe.
#include "module/module.h"

#include <curl/curl.h>

#include "../devdb/ifdb.h"
#include "common/bounded_text.h"
#include "common/root_path.h"
#include "diagnostics/trace.h"
#include "state/cloud_client.h"
#include "module/resources.h"
#include "state/rest_result.h"
#include "tasks/task.h"
#include "state/json_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pbx.h"

st_CloudClientResources gst_Resources = {false, false, false, false, -1, -1};

namespace {

struct FifoTexts {
	const char *path;
	const char *exists;
	const char *createFails;
	const char *openFails;
};

const FifoTexts kVFrameFifo = {"/tmp/vframe.fifo", "Fifo exists already\n", "creating video stream fails\n",
	"Error: open video FIFO\n"};
const FifoTexts kCmdFifo = {"/tmp/cmd.fifo", "Command Fifo exists already\n", "creating command fifo fails\n",
	"Error: open command FIFO\n"};

// Creates the pipe (0666) and opens its read end, non-blocking, into fd. Something other
// than a pipe at the path is refused. A descriptor kept from before (reload) is kept only
// while it still reads the pipe at the path; otherwise the pipe is made and opened again.
// True when the descriptor is open.
// True when the descriptor still reads the pipe at the path: the same device and inode. A
// pipe that was removed (or replaced) leaves the descriptor on a file no writer can reach.
bool fifoStillAtPath(int fd, const std::string &path) {
	struct stat held, there;
	return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 && S_ISFIFO(there.st_mode) &&
		held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

bool fifoCreate(const FifoTexts &texts, int &fd) {
	std::string path = dwl::rootPath(texts.path);
	if (fd >= 0) {
		if (fifoStillAtPath(fd, path))
			return true;
		ast_log(LOG_NOTICE, "%s is no longer the pipe the module reads: made again\n", path.c_str());
		::close(fd);
		fd = -1;
	}
	bool created = ::mkfifo(path.c_str(), 0666) == 0;
	if (!created) {
		if (errno != EEXIST) {
			ast_log(LOG_ERROR, "%s", texts.createFails);
			return false;
		}
		ast_log(LOG_WARNING, "%s", texts.exists);
	}
	int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	struct stat st;
	if (opened < 0 || ::fstat(opened, &st) != 0 || !S_ISFIFO(st.st_mode)) {
		if (opened >= 0)
			::close(opened);
		ast_log(LOG_ERROR, "%s", texts.openFails);
		return false;
	}
	// Any local process may write commands and frames: the mode is not left to the umask.
	if (created)
		::fchmod(opened, 0666);
	fd = opened;
	return true;
}

} // namespace

void _cloudclientPipesRestore() {
	gst_CloudClient.s32_VFrameFifo = gst_Resources.s32_VFrameFifo;
	gst_CloudClient.s32_CmdFifo = gst_Resources.s32_CmdFifo;
}

int _cloudclientInitialize() {
	gst_Resources.b_Started = true;
	if (!gst_Resources.b_CurlReady) {
		curl_global_init(CURL_GLOBAL_ALL);
		gst_Resources.b_CurlReady = true;
	}
	ast_db_put("dwellodev", "calltype", "0");
	ast_db_put("mgmt", "dwlbrk_state", "4");
	if (!gst_Resources.b_DbOpen) {
		ifdb_DbOpen();
		gst_Resources.b_DbOpen = true;
	}
	_cloudclientCaFileSet("/etc/ca/cacert.pem");

	if (!sched_timer)
		sched_timer = ast_sched_thread_create();
	if (!sched_video)
		sched_video = ast_sched_thread_create();

	_cloudclientPipesRestore();
	if (!fifoCreate(kVFrameFifo, gst_Resources.s32_VFrameFifo))
		return 0;
	gst_CloudClient.s32_VFrameFifo = gst_Resources.s32_VFrameFifo;
	if (!fifoCreate(kCmdFifo, gst_Resources.s32_CmdFifo))
		return 0;
	gst_CloudClient.s32_CmdFifo = gst_Resources.s32_CmdFifo;

	_cloudclientLocksCreate();
	_dwlBrokerTempFileCreate(0);
	_dwlBrokerTempFileCreate(1);

	if (!gst_Resources.b_QueueReady) {
		_dwlBrokerTaskQueueCreate();
		gst_Resources.b_QueueReady = true;
	} else {
		// Tasks kept from before a reload: the restarted worker looks at the queue once.
		sem_post(&task_sem);
	}

	{
		std::lock_guard<std::mutex> guard(gst_MissingImagesLock);
		gst_CloudClient.i32_MissingImageCnt = 0;
		std::memset(gst_CloudClient.sz_MissingImages, 0, sizeof(gst_CloudClient.sz_MissingImages));
	}
	dwl::textClear(gst_CloudClient.sz_VideoDoors);
	dwl::textClear(gst_CloudClient.sz_AudioDoors);
	gst_RequestState.s32_RestCode = 0;
	gst_RequestState.u32_SignatureErrors = 0;

	_dwlBrokerWorkerStart();
	return 1;
}

void _cloudclientResourcesRelease() {
	if (gst_Resources.b_CurlReady) {
		curl_global_cleanup();
		gst_Resources.b_CurlReady = false;
	}
	if (gst_Resources.b_DbOpen) {
		ifdb_DbClose();
		gst_Resources.b_DbOpen = false;
	}
	if (gst_Resources.s32_VFrameFifo >= 0) {
		::close(gst_Resources.s32_VFrameFifo);
		gst_Resources.s32_VFrameFifo = -1;
		::unlink(dwl::rootPath("/tmp/vframe.fifo").c_str());
	}
	// The command pipe stays in place for the local writers; only the module's read end goes.
	if (gst_Resources.s32_CmdFifo >= 0) {
		::close(gst_Resources.s32_CmdFifo);
		gst_Resources.s32_CmdFifo = -1;
	}
	_cloudclientPipesRestore();
	if (gst_Resources.b_QueueReady) {
		_dwlBrokerTaskQueueDestroy();
		gst_Resources.b_QueueReady = false;
	}
}
