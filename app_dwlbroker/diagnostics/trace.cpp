// The trace log "/tmp/logfile.txt": every REST request with its body and answer (secrets
// masked by the callers) and notable transport events, in a file of bounded size that an
// installer can read on the gateway (its owner, root: the file is 0600).
#include "diagnostics/trace.h"

#include "common/rate_limit.h"
#include "common/regular_file.h"
#include "common/root_path.h"
#include "common/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pbx.h"

std::atomic<int32_t> s32_LogFileSize{524288};

namespace {

// A planted pipe, link or device at the trace path is reported at most once a minute; so is an
// entry lost for any other reason (a full or read-only file system, no folder for the log, a
// file that may not grow).
dwl::RateLimit g_NotRegularWarning(60);
dwl::RateLimit g_EntryLostWarning(60);

// Reports an entry that could not be written, for the error err.
void entryLost(const std::string &path, int err) {
	uint32_t suppressed = 0;
	if (g_EntryLostWarning.allow(&suppressed))
		ast_log(LOG_WARNING, "[%s]: trace entry lost: %s (%u more since the last warning)\n", path.c_str(),
			std::strerror(err), suppressed);
}

// The trace log stays open from one entry to the next. Each entry looks at the path first, as
// the log's own rules ask: the kept descriptor is used only while the path names the very file
// it holds (same device and inode, a regular file, not a link); a log removed, renamed or
// replaced (rotation, a planted link or pipe) is opened afresh by that entry, as before. The
// worker and the CLI thread of the CA test write entries: the lock keeps the descriptor and
// each entry whole.
// Nothing of it is allocated or destroyed: it lives in the module's own data, so it neither
// outlives the module's library nor goes away under an entry while the host ends.
struct KeptLog {
	std::mutex lock;
	int fd = -1;
	dev_t dev = 0;
	ino_t ino = 0;
	char path[4096] = {};
};

KeptLog g_KeptLog;

// Closes the kept descriptor. Called with the lock held.
void keptClose(KeptLog &log) {
	if (log.fd >= 0)
		::close(log.fd);
	log.fd = -1;
	log.path[0] = '\0';
}

} // namespace

void _dwlBrokerAppTrace(const char *text) {
	_dwlBrokerAppTraceMade([text](std::string &entry) { entry += text ? text : ""; });
}

void _dwlBrokerAppTraceMade(const std::function<void(std::string &)> &make) {
	std::string path = dwl::rootPath("/tmp/logfile.txt");
	int64_t limit = s32_LogFileSize.load();
	KeptLog &log = g_KeptLog;
	std::lock_guard<std::mutex> hold(log.lock);
	struct stat st;
	bool known = ::lstat(path.c_str(), &st) == 0;
	if (!known)
		ast_log(LOG_WARNING, "[%s]: stat fails\n", path.c_str());
	bool same = known && log.fd >= 0 && S_ISREG(st.st_mode) && st.st_dev == log.dev && st.st_ino == log.ino &&
		path == log.path;
	if (!same) {
		keptClose(log);
		// Opened without blocking: a named pipe at the path (any local user may make one in
		// /tmp) would otherwise hold the worker, and with it every unload and reload, for ever.
		dwl::UniqueFd fd(dwl::openRegular(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
		if (!fd.valid()) {
			int err = errno;
			uint32_t suppressed = 0;
			bool planted = err == EINVAL || err == ENXIO || err == ELOOP;
			if (!planted)
				entryLost(path, err);
			else if (g_NotRegularWarning.allow(&suppressed))
				ast_log(LOG_WARNING, "[%s]: not a regular file, trace entries lost (%u more since the last warning)\n",
					path.c_str(), suppressed);
			return;
		}
		struct stat opened;
		if (path.size() >= sizeof log.path) {
			entryLost(path, ENAMETOOLONG);
			return;
		}
		if (::fstat(fd.get(), &opened) != 0) {
			entryLost(path, errno);
			return;
		}
		log.fd = fd.release();
		std::memcpy(log.path, path.c_str(), path.size() + 1);
		log.dev = opened.st_dev;
		log.ino = opened.st_ino;
		// What the path named before the open may be another file than the one opened: the
		// size and mode are the opened file's.
		if (known)
			st = opened;
	}
	int fd = log.fd;
	int64_t size = known ? static_cast<int64_t>(st.st_size) : limit + 1;
	// Reaching the limit starts the log afresh; appends go to the new end.
	if (size >= limit && ::ftruncate(fd, 0) != 0) {
		entryLost(path, errno);
		return;
	}
	// Readable by its owner only, also a log that an earlier build made with another mode.
	if ((!known || (st.st_mode & 07777) != 0600) && ::fchmod(fd, 0600) != 0) {
		entryLost(path, errno);
		return;
	}

	time_t now = std::time(nullptr);
	char when[32] = "";
	if (!ctime_r(&now, when))
		std::strcpy(when, "\n");
	std::string entry = "[BROKER]:";
	entry += when;
	entry += " \t";
	make(entry);
	if (entry.back() != '\n')
		entry += '\n';
	// One write per entry, so entries of two threads never interleave.
	const char *pos = entry.data();
	size_t left = entry.size();
	while (left > 0) {
		ssize_t n = ::write(fd, pos, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// Cut short (a full file system, a file that may not grow): the rest is lost.
			entryLost(path, n < 0 ? errno : ENOSPC);
			return;
		}
		pos += n;
		left -= static_cast<size_t>(n);
	}
}

void _dwlBrokerAppTraceClose() {
	std::lock_guard<std::mutex> hold(g_KeptLog.lock);
	keptClose(g_KeptLog);
}
