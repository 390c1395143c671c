// The worker's stop flag and the mark of the worker thread.
#include "state/worker_stop.h"

std::atomic<bool> gb_WorkerStop{false};

namespace {
thread_local bool t_OnWorker = false;
} // namespace

void _dwlBrokerWorkerThreadMark() { t_OnWorker = true; }

bool _dwlBrokerWorkerStopRequested() { return t_OnWorker && gb_WorkerStop.load(); }
