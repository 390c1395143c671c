// The command pipe "/tmp/cmd.fifo": one byte per command, the E_TASK number.
//
// Code that must not prepare tasks itself (the worker, the timers, the exception handling,
// other processes of the gateway) writes a byte; the command watcher on sched_timer takes at
// most one byte per second and prepares the task on its own thread.
#include "tasks/task_prepare.h"

#include "common/root_path.h"
#include "content/image_data.h"
#include "lifecycle/cloud_client.h"
#include "lifecycle/config.h"
#include "lifecycle/unique_fd.h"
#include "tasks/task.h"
#include "transport/json_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pbx.h"

namespace {

constexpr int kWatcherPeriodMs = 1000;

} // namespace

void _dwlBrokerWriteTaskCommand(uint32_t type) {
	// Never blocks: without a reader the open fails at once (ENXIO) and the command is lost.
	std::string path = dwl::rootPath("/tmp/cmd.fifo");
	dwl::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
	struct stat st;
	if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
		ast_log(LOG_ERROR, "cannot open command fifo\n");
		return;
	}
	unsigned char byte = static_cast<unsigned char>(type & 0xff);
	if (::write(fd.get(), &byte, 1) != 1) {
		ast_log(LOG_WARNING, "command %s lost: command fifo is full\n", _dwlBrokerTaskName(type));
		return;
	}
	fd.reset();
	ast_debug(2, "written command %s\n", _dwlBrokerTaskName(type));
}

int _dwlBrokerCmdWatcher(const void *) {
	unsigned char byte = 0;
	int fd = gst_CloudClient.s32_CmdFifo;
	if (fd < 0 || ::read(fd, &byte, 1) != 1)
		return kWatcherPeriodMs;
	if (byte > E_TASK_SERVICE_RESET) {
		ast_log(LOG_ERROR, "UNKNOWN task:0x%02x\n", byte);
		return kWatcherPeriodMs;
	}
	switch (byte) {
	case E_TASK_IMAGE_DATA_PUSH:
		if (_cloudclientMissingImageCntGet() >= 1)
			_dwlBrokerImageDataTaskPrepare();
		break;
	case E_TASK_SERVICE_RESET:
		_dwlBrokerAppServiceReset();
		break;
	default:
		_dwlBrokerTaskPrepare(byte, nullptr, 0);
		break;
	}
	return kWatcherPeriodMs;
}
