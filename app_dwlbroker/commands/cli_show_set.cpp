// The installer's CLI commands "dwlbroker show {state|taskq|quverr|dwlerr|doors}" and
// "dwlbroker set {ca|logfilesize}".
//
// show reads the stored state, the queue, the two error files and the door digit lists; set
// changes the CA certificate file of the HTTPS requests and the size limit of the trace log,
// both in memory only. Both settings are read by the worker: the CA path through its setter
// (which makes it take effect at once), the size as an atomic.
#include "commands/commands.h"

#include "commands/cli_command.h"
#include "content/door_list.h"
#include "diagnostics/trace.h"
#include "state/cloud_client.h"
#include "state/rest_result.h"
#include "tasks/task.h"

#include <curl/curl.h>

#include <cstring>

#include "common/pbx.h"

namespace {

constexpr int kQuvErrorFile = 1;
constexpr int kRestErrorFile = 0;

char *showState(int fd, const char *) {
	ast_cli(fd, "%s\n", _cloudclientStateName(_cloudclientStateGet()));
	return CLI_SUCCESS;
}

char *showQuvError(int fd, const char *) {
	if (_dwlBrokerTempFileRead(kQuvErrorFile) == 0)
		ast_cli(fd, "%s(%d)\n", curl_easy_strerror(CURLE_OK), 0);
	return CLI_SUCCESS;
}

char *showRestError(int fd, const char *) {
	if (_dwlBrokerTempFileRead(kRestErrorFile) == 0)
		ast_cli(fd, "%s(%d)\n", _cloudclientRestCodeName(E_RESTCODE_SOK), 0);
	return CLI_SUCCESS;
}

char *showTaskQueue(int fd, const char *) {
	// A copy taken in one hold of queue_mutex, printed after it is released: a console that
	// reads slowly never holds up the producers and the worker.
	struct Entry {
		int slot;
		uint32_t type;
	} entries[kTaskQueueSlots];
	int count = 0;
	int32_t queued = 0;
	ast_mutex_lock(&queue_mutex);
	queued = gst_TaskQueue.s32_TaskNum;
	for (int slot = 0; slot < kTaskQueueSlots; slot++)
		if (const st_Task *task = gst_TaskQueue.pst_Slot[slot])
			entries[count++] = {slot, task->e_Task};
	ast_mutex_unlock(&queue_mutex);
	if (count == 0) {
		ast_cli(fd, "No task in queue\n");
		return CLI_SUCCESS;
	}
	for (int i = 0; i < count; i++)
		ast_cli(fd, "Task %d/%d: %d - %s - %d\n", entries[i].slot, static_cast<int>(queued), entries[i].slot,
			_dwlBrokerTaskName(entries[i].type), _dwlBrokerTaskPopClass(entries[i].type));
	return CLI_SUCCESS;
}

void showDoorLine(int fd, const char *title, const char *digits) {
	ast_cli(fd, "%s", title);
	for (const char *d = digits; *d; d++)
		ast_cli(fd, "**30%c ", *d);
	ast_cli(fd, "\n");
}

char *showDoors(int fd, const char *) {
	char video[15];
	char audio[15];
	_dwlBrokerDoorDigitsGet(video, audio);
	if (audio[0])
		showDoorLine(fd, "Audio door: ", audio);
	if (video[0])
		showDoorLine(fd, "Video door: ", video);
	if (!audio[0] && !video[0])
		ast_cli(fd, "There is no door to be configured.\n");
	return CLI_SUCCESS;
}

char *setCa(int fd, const char *path) {
	if (!path || !*path) {
		ast_cli(fd, "new CA is wrong\n");
		return CLI_SHOWUSAGE;
	}
	if (std::strlen(path) >= sizeof sz_CaFile || !_cloudclientCaFileSet(path)) {
		ast_cli(fd, "new CA is too long > 128\n");
		return CLI_SHOWUSAGE;
	}
	ast_cli(fd, "Set new CA: %s\n", path);
	return CLI_SUCCESS;
}

char *setLogFileSize(int fd, const char *word) {
	if (!word)
		return CLI_SHOWUSAGE;
	int32_t size = 0;
	if (!_dwlBrokerLogFileSizeParse(word, &size)) {
		// A size that wrapped round would make every entry start a new log, or none ever.
		ast_cli(fd, "log file size %s is too large (at most %d bytes)\n", word, INT32_MAX);
		return CLI_SHOWUSAGE;
	}
	s32_LogFileSize.store(size);
	return CLI_SUCCESS;
}

const CliWord kShowWords[] = {
	{"state", nullptr, showState},
	{"taskq", nullptr, showTaskQueue},
	{"quverr", nullptr, showQuvError},
	{"dwlerr", nullptr, showRestError},
	{"doors", nullptr, showDoors},
};

const CliWord kSetWords[] = {
	{"ca", "ca CA", setCa},
	{"logfilesize", "logfilesize size", setLogFileSize},
};

} // namespace

bool _dwlBrokerLogFileSizeParse(const char *word, int32_t *size) {
	size_t len = std::strlen(word);
	int64_t unit = 1;
	if (len > 0) {
		char last = word[len - 1];
		if (last == 'K' || last == 'k')
			unit = 1000;
		else if (last == 'M' || last == 'm')
			unit = 1000000;
	}
	int64_t value = 0;
	for (const char *c = word; *c >= '0' && *c <= '9'; c++) {
		value = value * 10 + (*c - '0');
		if (value > INT32_MAX)
			return false;
	}
	value *= unit;
	if (value > INT32_MAX)
		return false;
	*size = static_cast<int32_t>(value);
	return true;
}

const CliCommand kCliShow("dwlbroker show", kShowWords);
const CliCommand kCliSet("dwlbroker set", kSetWords);

char *_showHandler(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) { return kCliShow.handle(e, cmd, a); }

char *_setHandler(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) { return kCliSet.handle(e, cmd, a); }
