// The cloud client start: HTTP library, device database, scheduler threads, the two pipes,
// the locks, the error files, the queue and the worker.
//
// Reload runs this again while the pieces made by the load still exist: each piece is made
// only when it is missing, so the module keeps one library initialisation, one database
// connection, one queue and one descriptor per pipe.
#include "module/module.h"

#include <curl/curl.h>

#include "devdb/ifdb.h"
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
	const char *exists;      // a pipe is there already (with its line end)
	const char *createFails; // the pipe cannot be made (followed by the path and why)
	const char *openFails;   // its read end cannot be opened (followed by the path and why)
};

const FifoTexts kVFrameFifo = {"/tmp/vframe.fifo", "Fifo exists already\n", "creating video stream fails",
	"Error: open video FIFO"};
const FifoTexts kCmdFifo = {"/tmp/cmd.fifo", "Command Fifo exists already\n", "creating command fifo fails",
	"Error: open command FIFO"};

// Tries at making and opening a pipe against something put at its path again and again.
constexpr int kFifoAttempts = 3;

// True when the descriptor still reads the pipe at the path: the same device and inode. A
// pipe that was removed (or replaced) leaves the descriptor on a file no writer can reach.
bool fifoStillAtPath(int fd, const std::string &path) {
	struct stat held, there;
	return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 && S_ISFIFO(there.st_mode) &&
		held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

// What stands at a pipe path that is not a pipe, in words.
const char *kindOf(mode_t mode) {
	if (S_ISREG(mode))
		return "a regular file";
	if (S_ISLNK(mode))
		return "a symbolic link";
	if (S_ISCHR(mode) || S_ISBLK(mode))
		return "a device";
	if (S_ISSOCK(mode))
		return "a socket";
	return "not a pipe";
}

// The pipes' mode: every local process may write frames and commands into them, only the
// module (their owner) reads. Readable by all, any local user could take the camera's frames
// and the commands meant for the module out of the pipe before the module reads them.
constexpr mode_t kFifoMode = 0622;

// Makes the pipe at the path (0622) unless a pipe is there already. In the shared tmp/ any
// local user can put something else at the path before the module starts: a file, a link, a
// device or a socket is removed, with a warning, and the pipe made in its place (a link is
// removed, never followed). A folder is left alone. created: the pipe was made now. False,
// with an error that names the path, for a folder or when the pipe cannot be made.
bool fifoMake(const FifoTexts &texts, const std::string &path, bool &created) {
	created = false;
	for (int attempt = 0; attempt < kFifoAttempts; attempt++) {
		if (::mkfifo(path.c_str(), kFifoMode) == 0) {
			created = true;
			return true;
		}
		if (errno != EEXIST)
			break;
		struct stat st;
		if (::lstat(path.c_str(), &st) != 0)
			continue; // gone meanwhile: make it
		if (S_ISFIFO(st.st_mode)) {
			ast_log(LOG_WARNING, "%s", texts.exists);
			return true;
		}
		if (S_ISDIR(st.st_mode)) {
			ast_log(LOG_ERROR, "%s: %s is a folder, not a pipe\n", texts.createFails, path.c_str());
			return false;
		}
		ast_log(LOG_WARNING, "%s is not a pipe (%s): removed and the pipe made\n", path.c_str(), kindOf(st.st_mode));
		if (::unlink(path.c_str()) != 0 && errno != ENOENT)
			break;
	}
	ast_log(LOG_ERROR, "%s: %s: %s\n", texts.createFails, path.c_str(), std::strerror(errno));
	return false;
}

// Makes the pipe and opens its read end, non-blocking, into fd. A descriptor kept from before
// (reload) is kept only while it still reads the pipe at the path; otherwise the pipe is made
// and opened again. The read end is opened without following a link and only when it is a
// pipe: something put at the path between the making and the opening is taken away again.
// True when the descriptor is open.
bool fifoCreate(const FifoTexts &texts, int &fd) {
	std::string path = dwl::rootPath(texts.path);
	if (fd >= 0) {
		if (fifoStillAtPath(fd, path))
			return true;
		ast_log(LOG_NOTICE, "%s is no longer the pipe the module reads: made again\n", path.c_str());
		::close(fd);
		fd = -1;
	}
	const char *why = "not a pipe";
	for (int attempt = 0; attempt < kFifoAttempts; attempt++) {
		bool created = false;
		if (!fifoMake(texts, path, created))
			return false;
		int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
		if (opened < 0) {
			why = std::strerror(errno);
			if (errno != ELOOP && errno != ENOENT)
				break;
			continue;
		}
		struct stat st;
		if (::fstat(opened, &st) == 0 && S_ISFIFO(st.st_mode)) {
			// Any local process may write commands and frames: the mode is not left to the umask.
			if (created)
				::fchmod(opened, kFifoMode);
			fd = opened;
			return true;
		}
		::close(opened);
	}
	ast_log(LOG_ERROR, "%s %s: %s\n", texts.openFails, path.c_str(), why);
	return false;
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
	// Through the state's setter: a store that refuses it leaves the module its own state.
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_REGISTERED);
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
		// Only the pipe the module made and reads is removed: whatever stands at the path in
		// its place belongs to someone else.
		std::string video = dwl::rootPath(kVFrameFifo.path);
		if (fifoStillAtPath(gst_Resources.s32_VFrameFifo, video))
			::unlink(video.c_str());
		::close(gst_Resources.s32_VFrameFifo);
		gst_Resources.s32_VFrameFifo = -1;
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
