// The worker's stop flag, the bound of a door or light request in flight at a stop, and the
// mark of the worker thread.
#include "state/worker_stop.h"

#include <chrono>

std::atomic<bool> gb_WorkerStop{false};
std::atomic<int> gi_ProvenTransferGraceMs{3000};

namespace {
thread_local bool t_OnWorker = false;

// When a door or light transfer in flight at the stop is aborted (steady clock, ms).
std::atomic<int64_t> proven_until_ms{0};

int64_t steadyMs() {
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
		.count();
}
} // namespace

void _dwlBrokerWorkerThreadMark() { t_OnWorker = true; }

bool _dwlBrokerWorkerStopRequested() { return t_OnWorker && gb_WorkerStop.load(); }

void _dwlBrokerWorkerStopSet() {
	// The bound first: a transfer that sees the flag sees its bound too.
	proven_until_ms = steadyMs() + gi_ProvenTransferGraceMs.load();
	gb_WorkerStop = true;
}

bool _dwlBrokerTransferAbortDue(bool proven) {
	if (!gb_WorkerStop.load())
		return false;
	return !proven || steadyMs() >= proven_until_ms.load();
}
