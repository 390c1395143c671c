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
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pbx.h"

std::atomic<int32_t> s32_LogFileSize{524288};

namespace {

// A planted pipe, link or device at the trace path is reported at most once a minute.
dwl::RateLimit g_NotRegularWarning(60);

} // namespace

void _dwlBrokerAppTrace(const char *text) {
	_dwlBrokerAppTraceMade([text](std::string &entry) { entry += text ? text : ""; });
}

void _dwlBrokerAppTraceMade(const std::function<void(std::string &)> &make) {
	std::string path = dwl::rootPath("/tmp/logfile.txt");
	int64_t limit = s32_LogFileSize.load();
	struct stat st;
	bool known = ::lstat(path.c_str(), &st) == 0;
	if (!known)
		ast_log(LOG_WARNING, "[%s]: stat fails\n", path.c_str());
	// Opened without blocking: a named pipe at the path (any local user may make one in /tmp)
	// would otherwise hold the worker, and with it every unload and reload, for ever.
	dwl::UniqueFd fd(dwl::openRegular(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
	if (!fd.valid()) {
		uint32_t suppressed = 0;
		bool planted = errno == EINVAL || errno == ENXIO || errno == ELOOP;
		if (planted && g_NotRegularWarning.allow(&suppressed))
			ast_log(LOG_WARNING, "[%s]: not a regular file, trace entries lost (%u more since the last warning)\n",
				path.c_str(), suppressed);
		return;
	}
	int64_t size = limit + 1;
	if (known && ::fstat(fd.get(), &st) == 0)
		size = st.st_size;
	// Reaching the limit starts the log afresh; appends go to the new end.
	if (size >= limit && ::ftruncate(fd.get(), 0) != 0)
		return;
	// Readable by its owner only, also a log that an earlier build made with another mode.
	if (::fchmod(fd.get(), 0600) != 0)
		return;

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
		ssize_t n = ::write(fd.get(), pos, left);
		if (n <= 0)
			break;
		pos += n;
		left -= static_cast<size_t>(n);
	}
}
