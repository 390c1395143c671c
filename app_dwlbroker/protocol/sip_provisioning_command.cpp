// Fixed command lines to the host's remote console ("asterisk -rx '...'"), which reach the
// host and its sibling modules. Only fixed texts are run: nothing received from the cloud is
// ever part of a command line.
#include "protocol/sip_provisioning.h"

#include "common/child_process.h"
#include "common/child_status.h"
#include "common/root_path.h"
#include "state/worker_stop.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/pbx.h"

namespace {

// A console command answers at once; one that hangs must not hold up unload for long.
constexpr int kCommandWaitMs = 10000;
constexpr int kPollMs = 10;

} // namespace

int _cloudclientHostCommand(const char *fixedCommandLine) {
	if (!fixedCommandLine)
		return -1;
	std::string command = dwl::rootCommand(fixedCommandLine);
	// The host reaps every child it is not told about: its status is kept for the wait below
	// until the command line has been waited for, on every way out.
	dwl::ChildStatusKept statusKept;
	// A group of its own, so that a command line that has to be stopped goes with everything
	// it started.
	pid_t pid = dwl::shellStart(statusKept, command.c_str(), {.ownGroup = true});
	if (pid < 0) {
		ast_log(LOG_WARNING, "cannot run %s: %s\n", fixedCommandLine, std::strerror(errno));
		return -1;
	}
	int status = 0;
	for (int waited = 0;; waited += kPollMs) {
		pid_t done = waitpid(pid, &status, WNOHANG);
		if (done == pid)
			break;
		if (done < 0 && errno != EINTR) {
			ast_log(LOG_WARNING, "lost %s: %s\n", fixedCommandLine, std::strerror(errno));
			return -1;
		}
		// The worker that is told to stop does not wait for a command line: unload and reload
		// wait for the worker.
		bool stopping = _dwlBrokerWorkerStopRequested();
		if (waited >= kCommandWaitMs || stopping) {
			if (stopping)
				ast_log(LOG_NOTICE, "%s stopped: the worker is stopping\n", fixedCommandLine);
			else
				ast_log(LOG_WARNING, "%s did not end within %d ms: stopped\n", fixedCommandLine, kCommandWaitMs);
			kill(-pid, SIGKILL);
			while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
			}
			return -1;
		}
		struct timespec pause = {0, kPollMs * 1000000L};
		nanosleep(&pause, nullptr);
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
