// The command pipe "/tmp/cmd.fifo": one byte per command, the E_TASK number, and the queue of
// the module's own commands.
//
// Code that must not prepare tasks itself asks for a task with a command: other processes of
// the gateway write a byte into the pipe; the module's own code (the worker, the timers, the
// exception handling) puts it into the module's own command queue. The command watcher on
// sched_timer takes one command per second, the module's own before the pipe's, and
// prepares the task on its own thread.
#include "tasks/task_prepare.h"

#include "common/rate_limit.h"
#include "common/root_path.h"
#include "content/image_data.h"
#include "state/cloud_client.h"
#include "module/service_reset.h"
#include "common/unique_fd.h"
#include "tasks/task.h"
#include "state/json_reader.h"
#include "state/login_retry.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pbx.h"

namespace {

constexpr int kWatcherPeriodMs = 1000;

// The module's own commands, in the order they were asked for, each type at most once: a
// command already waiting is not asked for twice (one login, one image data push). So the
// few types there are always fit, whatever the pipe holds.
constexpr int kOwnCommandSlots = 16;
static_assert(kOwnCommandSlots >= static_cast<int>(kTaskKindCount), "every kind fits once");
std::mutex g_OwnLock;
unsigned char g_OwnCommands[kOwnCommandSlots];
int g_OwnCount = 0;

dwl::RateLimit g_OwnLostWarning(60);

} // namespace

void _dwlBrokerWriteTaskCommand(uint32_t type) {
	// The command pipe may be written by any local process, and a flood of it would hold the
	// module's own follow-ups behind the flood (one byte a second) or lose them (a full pipe).
	// They wait in a queue of the module's own instead, which the command watcher takes before
	// the pipe.
	unsigned char byte = static_cast<unsigned char>(type & 0xff);
	bool waiting = false;
	bool queued = false;
	{
		std::lock_guard<std::mutex> lock(g_OwnLock);
		for (int i = 0; i < g_OwnCount && !waiting; i++)
			waiting = g_OwnCommands[i] == byte;
		if (!waiting && g_OwnCount < kOwnCommandSlots) {
			g_OwnCommands[g_OwnCount++] = byte;
			queued = true;
		}
	}
	if (!waiting && !queued) {
		uint32_t suppressed = 0;
		if (g_OwnLostWarning.allow(&suppressed))
			ast_log(LOG_WARNING, "command %s lost: %d commands wait already (%u more since the last warning)\n",
				_dwlBrokerTaskName(type), kOwnCommandSlots, suppressed);
		return;
	}
	ast_debug(2, "written command %s\n", _dwlBrokerTaskName(type));
}

int _dwlBrokerOwnCommandTake() {
	std::lock_guard<std::mutex> lock(g_OwnLock);
	if (g_OwnCount == 0)
		return -1;
	int byte = g_OwnCommands[0];
	std::memmove(g_OwnCommands, g_OwnCommands + 1, static_cast<size_t>(g_OwnCount - 1));
	g_OwnCount--;
	return byte;
}

void _dwlBrokerOwnCommandsClear() {
	std::lock_guard<std::mutex> lock(g_OwnLock);
	g_OwnCount = 0;
}

int _dwlBrokerCmdWatcher(const void *) {
	// A cloud state the store refused (a full disk) is stored as soon as the store takes it,
	// also while nothing else reads or writes the state.
	_cloudclientStateStoreRetry();
	// A login retry that is due becomes one of the module's own commands.
	if (_dwlBrokerLoginRetryDue())
		_dwlBrokerWriteTaskCommand(E_TASK_LOGIN);
	// One command per run: the module's own first, then one byte of the pipe.
	unsigned char byte = 0;
	int own = _dwlBrokerOwnCommandTake();
	if (own >= 0) {
		byte = static_cast<unsigned char>(own);
	} else {
		int fd = gst_CloudClient.s32_CmdFifo;
		if (fd < 0 || ::read(fd, &byte, 1) != 1)
			return kWatcherPeriodMs;
	}
	const TaskKind *kind = _dwlBrokerTaskKind(byte);
	if (!kind) {
		ast_log(LOG_ERROR, "UNKNOWN task:0x%02x\n", byte);
		return kWatcherPeriodMs;
	}
	switch (kind->pipeAsk) {
	case TaskPipeAsk::kImageData:
		if (_cloudclientMissingImageCntGet() >= 1)
			_dwlBrokerImageDataTaskPrepare();
		break;
	case TaskPipeAsk::kServiceReset:
		_dwlBrokerAppServiceReset();
		break;
	case TaskPipeAsk::kPrepareOnce:
		// A login waiting in the queue serves every later ask for one (the relogin timer, a
		// retry, a local process writing 0 while the worker is busy): none is queued twice.
		if (_dwlBrokerTaskExists(byte)) {
			ast_debug(2, "a login is queued already: not queued again\n");
			break;
		}
		_dwlBrokerTaskPrepare(byte, nullptr, 0);
		break;
	case TaskPipeAsk::kPrepare:
		_dwlBrokerTaskPrepare(byte, nullptr, 0);
		break;
	}
	return kWatcherPeriodMs;
}
