// The worker thread run on its own, with the queue, the locks and the command pipe as the
// cloud client start makes them; no command watcher runs: the test takes the module's own
// commands itself, so it sees every follow-up command the worker asks for.
#pragma once

#include "transport/transport_fixture.h"

#include "state/config.h"
#include "tasks/task_prepare.h"
#include "transport/login.h"
#include "worker/worker.h"
#include "state/worker_stop.h"
#include "state/login_retry.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pbx.h"

namespace transporttest {

class WorkerTest : public TransportTest {
protected:
	void SetUp() override {
		TransportTest::SetUp();
		if (HasFatalFailure())
			return;
		std::memset(&gst_TaskQueue, 0, sizeof gst_TaskQueue);
		sem_init(&task_sem, 0, 1);
		std::string fifo = root.at("/tmp/cmd.fifo");
		mkfifo(fifo.c_str(), 0666);
		cmdFd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
		gst_CloudClient.s32_CmdFifo = cmdFd;
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_REGISTERED);
		_dwlBrokerOwnCommandsClear();
		_dwlBrokerLoginRetryReset();
	}
	void TearDown() override {
		stopWorker();
		for (int i = 0; i < kTaskQueueSlots; ++i)
			if (gst_TaskQueue.pst_Slot[i]) {
				TaskFree()(gst_TaskQueue.pst_Slot[i]);
				gst_TaskQueue.pst_Slot[i] = nullptr;
			}
		if (cmdFd >= 0)
			close(cmdFd);
		sem_destroy(&task_sem);
		TransportTest::TearDown();
	}

	void startWorker() {
		ASSERT_FALSE(running);
		gb_WorkerStop = false;
		ASSERT_EQ(pthread_create(&worker, nullptr, _dwlBrokerQUVThread, nullptr), 0);
		running = true;
	}
	// Stops the worker the way unload does; the time it took.
	std::chrono::milliseconds stopWorker() {
		if (!running)
			return std::chrono::milliseconds(0);
		auto t0 = std::chrono::steady_clock::now();
		gb_WorkerStop = true;
		sem_post(&task_sem);
		pthread_join(worker, nullptr);
		running = false;
		return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
	}
	// Waits for the worker to end by itself (service reset).
	bool workerEnded(int ms) {
		timespec ts;
		clock_gettime(CLOCK_REALTIME, &ts);
		ts.tv_sec += ms / 1000;
		if (pthread_timedjoin_np(worker, nullptr, &ts) != 0)
			return false;
		running = false;
		return true;
	}

	// Queues a task made by hand (the body parts that are not built yet).
	void push(TaskPtr task) { ASSERT_EQ(_dwlBrokerTaskPush(task.release()), 1); }

	// The next of the module's own commands within ms, or -1: the commands the module asked
	// for, and a login retry that fell due (both as the command watcher takes them).
	int command(int ms = 5000) {
		int got = -1;
		waitFor([&] {
			got = _dwlBrokerOwnCommandTake();
			if (got < 0 && _dwlBrokerLoginRetryDue())
				got = E_TASK_LOGIN;
			return got >= 0;
		}, ms);
		return got;
	}
	// True when no command byte arrives within ms.
	bool noCommand(int ms = 300) { return command(ms) == -1; }
	// True when the module itself asks for no command within ms (a login retry of the backoff
	// left aside: after a failed login it is due within two seconds).
	bool noOwnCommand(int ms = 300) {
		int got = -1;
		waitFor([&] { return (got = _dwlBrokerOwnCommandTake()) >= 0; }, ms);
		return got == -1;
	}

	bool stateBecomes(int s, int ms = 10000) {
		return waitFor([&] { return storedState() == s; }, ms);
	}

	int cmdFd = -1;
	pthread_t worker{};
	bool running = false;
};

} // namespace transporttest
