// Start and stop of the cloud worker thread.
//
// The worker is never cancelled: it is told to stop through gb_WorkerStop, woken through
// task_sem, and a transfer in progress aborts through the transfer's progress callback, which
// looks at the same flag. A door or light request in flight is let finish, up to its bound
// (gi_ProvenTransferGraceMs), and its answer is handled: the cloud has counted the proof once
// it answers. So a stop returns within a short bound even when the cloud stalls.
#include "module/module.h"

#include "tasks/task.h"
#include "worker/worker.h"
#include "state/worker_stop.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <semaphore.h>

#include "common/pbx.h"

pthread_t worker_thread;

namespace {

// The gateway's worker stack (the host gives instrumented builds more room itself).
constexpr size_t kWorkerStackSize = 49152;
// A stop that takes longer than this after the bound of a door or light request is reported;
// the wait then goes on, since the module must not be released under a running thread.
constexpr int kStopBoundSeconds = 2;

bool worker_started;

const char *sourceName() {
	const char *slash = std::strrchr(__FILE__, '/');
	return slash ? slash + 1 : __FILE__;
}

} // namespace

bool _dwlBrokerWorkerRunning() { return worker_started; }

int _dwlBrokerWorkerStart() {
	if (worker_started)
		return 0;
	gb_WorkerStop = false;
	int rc = ast_pthread_create_stack(&worker_thread, nullptr, _dwlBrokerQUVThread, nullptr, kWorkerStackSize,
		__FILE__, __func__, __LINE__, "_dwlBrokerQUVThread");
	if (rc != 0) {
		ast_log(LOG_ERROR, "%s-%s, Unable to start request thread\n", sourceName(), "_dwlBrokerWorkerStart");
		return -1;
	}
	worker_started = true;
	return 0;
}

void _dwlBrokerWorkerStop() {
	if (!worker_started)
		return;
	_dwlBrokerWorkerStopSet();
	sem_post(&task_sem);
	int graceMs = gi_ProvenTransferGraceMs.load();
	struct timespec deadline;
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += kStopBoundSeconds + graceMs / 1000;
	deadline.tv_nsec += static_cast<long>(graceMs % 1000) * 1000000L;
	if (deadline.tv_nsec >= 1000000000L) {
		deadline.tv_sec++;
		deadline.tv_nsec -= 1000000000L;
	}
	int rc = pthread_timedjoin_np(worker_thread, nullptr, &deadline);
	if (rc == ETIMEDOUT) {
		ast_log(LOG_ERROR, "worker thread did not stop within %d ms\n", kStopBoundSeconds * 1000 + graceMs);
		pthread_join(worker_thread, nullptr);
	}
	worker_started = false;
}
