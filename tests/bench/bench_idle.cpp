// Idle cost of a logged-in gateway: the host with the module, logged in at the QUV service
// emulator, its follow-ups done, video off, nothing asked of it, the video frame receiver
// running every 10 ms. Measured from outside, per thread, from /proc (schedstat's CPU time,
// and the voluntary context switches as the count of wake-ups), over --seconds (default 60),
// in the stand-in and in the real PBX 1.8 as the host, one after the other.
//
// Then, in this process (the stand-in embedded, the module loaded and logged in as above):
// what one wake-up costs in the host's scheduler thread alone (a context of our own running
// an empty callback every 10 ms beside the module's), against the module's receiver thread
// over the same time: the difference is the receiver's own run.
//
//   bench_idle [--seconds S] [--host standin|real|both|parts]   (parts: the in-process part alone)
// Other arguments (--benchmark_*) are ignored. It fails only when it cannot run.
#include "state/cloud_client.h"
#include "module/module.h"
#include "support/emulator.h"
#include "support/temp_root.h"
#include "host/src/pbxhost/embed.h"
#include "bench_host.h"
#include "bench_root.h"
#include "bench_wait.h"
#include "bench_report.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "common/pbx.h"

using Clock = std::chrono::steady_clock;
using namespace dwlbench;

namespace {

constexpr double kGoalPercent = 0.25;

using bench::randomBytes;

template <typename F> bool waitFor(F cond, int ms) { return bench::waitFor(cond, ms, 50); }

// The gateway's files in a fresh root: secrets, the emulator's CA, the configuration.
void gatewayFiles(const std::string &root, const dwltest::Emulator &emu) {
	fileWrite(root + "/etc/lts.secret", randomBytes(32), 0600);
	fileWrite(root + "/etc/applts.secret", randomBytes(32), 0600);
	emu.installCa();
	fileWrite(root + "/opt/asterisk/etc/asterisk/dwlbroker.conf",
		"[cloud]\nenable = yes\nsrv_url = " + emu.baseUrl() + "\nuid = 0123456789\nphase = 4\nvaltm = 600\n", 0644);
}

// One host, from outside: true when measured.
bool measureHost(HostKind kind, int seconds, Summary &summary) {
	std::printf("\n== %s as the host\n", hostName(kind));
	BenchRoot root;
	if (!root.ok())
		return false;
	dwltest::Emulator emu(root.path());
	if (!emu.running()) {
		std::printf("  the emulator did not start\n");
		return false;
	}
	gatewayFiles(root.path(), emu);
	HostProcess host(kind, root.path(), dwltest::sourceDir(), buildDir());
	if (!host.available()) {
		std::printf("  skipped: %s\n", host.why().c_str());
		summary.skip("idle, " + std::string(hostName(kind)), host.why());
		return true;
	}
	if (!host.start()) {
		std::printf("  the host did not start: %s\n", host.why().c_str());
		return false;
	}
	bool ready = waitFor([&] { return host.dbGet("mgmt", "dwlbrk_state") == "5"; }, 30000) &&
		waitFor([&] { return emu.state().find("/pushImageList") != std::string::npos; }, 30000);
	if (!ready) {
		std::printf("  the gateway did not log in\n%s\n", fileText(root.path() + "/host-output.log").c_str());
		return false;
	}
	// The follow-ups and the first second of the command watcher are over.
	std::this_thread::sleep_for(std::chrono::seconds(3));
	std::string loadBefore = loadAverage();
	auto before = threadsOf(host.pid());
	auto t0 = Clock::now();
	std::this_thread::sleep_for(std::chrono::seconds(seconds));
	auto after = threadsOf(host.pid());
	double wall = std::chrono::duration<double>(Clock::now() - t0).count();
	std::string loadAfter = loadAverage();

	std::printf("  %d s logged in and idle, video off; load before %s, after %s\n", seconds, loadBefore.c_str(),
		loadAfter.c_str());
	std::printf("  %-18s %7s %10s %9s %10s %12s\n", "thread", "tid", "CPU ms", "% core", "wake-ups/s", "us/wake-up");
	long long total = 0;
	for (auto &[tid, a] : after) {
		auto b = before.find(tid);
		long long ns = a.ns - (b == before.end() ? 0 : b->second.ns);
		long long wakes = a.wakeups - (b == before.end() ? 0 : b->second.wakeups);
		total += ns;
		if (ns < 1000000 / 10 && wakes < 10)
			continue; // below 0.1 ms and a few wake-ups: not worth a line
		std::printf("  %-18s %7d %10.2f %9.4f %10.1f %12.1f\n", a.name.c_str(), tid, ns / 1e6, ns / 1e7 / wall,
			wakes / wall, wakes > 0 ? ns / 1e3 / wakes : 0.0);
	}
	double percent = total / 1e7 / wall;
	std::printf("  %-18s %7s %10.2f %9.4f   (goal %.2f %% of a core)\n", "whole host", "", total / 1e6, percent,
		kGoalPercent);
	summary.add("idle, logged in, receiver running, " + std::string(hostName(kind)), percent, "% core",
		"<= " + std::to_string(kGoalPercent).substr(0, 4), percent <= kGoalPercent);
	host.stop();
	return true;
}

// The scheduler thread of a context of our own: its thread id and the wake-ups it ran.
std::atomic<int> g_EmptyTid{0};
std::atomic<int> g_ReceiverTid{0};

int emptyRun(const void *) {
	g_EmptyTid = static_cast<int>(syscall(SYS_gettid));
	return 10;
}

// The floor: a thread that does nothing but sleep 10 ms at a time (clock_nanosleep to the
// next period), beside the scheduler threads over the same time.
std::atomic<int> g_BareTid{0};
std::atomic<bool> g_BareStop{false};
void bareSleeper() {
	g_BareTid = static_cast<int>(syscall(SYS_gettid));
	timespec next;
	clock_gettime(CLOCK_MONOTONIC, &next);
	while (!g_BareStop) {
		next.tv_nsec += 10000000;
		if (next.tv_nsec >= 1000000000) {
			next.tv_nsec -= 1000000000;
			++next.tv_sec;
		}
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
	}
}

int findReceiverTid(const void *) {
	g_ReceiverTid = static_cast<int>(syscall(SYS_gettid));
	return 0;
}

// In this process: the stand-in's scheduler wake-up alone against the module's receiver.
bool measureParts(int seconds, Summary &summary) {
	std::printf("\n== each wake-up, where it runs (stand-in embedded in this process, %d s)\n", seconds);
	BenchRoot root;
	if (!root.ok())
		return false;
	dwltest::Emulator emu(root.path());
	if (!emu.running())
		return false;
	gatewayFiles(root.path(), emu);
	if (pbxhost::start(root.path()) != 0 || load_module() != 0) {
		std::printf("  the module did not load\n");
		pbxhost::stop();
		return false;
	}
	bool ready = waitFor([] { return _cloudclientStateGet() == E_CL_CLOUD_STATE_LOGIN; }, 30000) &&
		waitFor([&] { return emu.state().find("/pushImageList") != std::string::npos; }, 30000);
	ast_sched_thread *own = ready ? ast_sched_thread_create() : nullptr;
	// The module's receiver runs on sched_video: a one-shot entry there names its thread.
	if (own) {
		ast_sched_thread_add(own, 10, emptyRun, nullptr);
		ast_sched_thread_add_variable(sched_video, 0, findReceiverTid, nullptr, 1);
	}
	std::thread bare(bareSleeper);
	ready = own && waitFor([] { return g_EmptyTid != 0 && g_ReceiverTid != 0 && g_BareTid != 0; }, 5000);
	if (ready) {
		std::this_thread::sleep_for(std::chrono::seconds(2));
		pid_t self = getpid();
		auto before = threadsOf(self);
		auto t0 = Clock::now();
		std::this_thread::sleep_for(std::chrono::seconds(seconds));
		auto after = threadsOf(self);
		double wall = std::chrono::duration<double>(Clock::now() - t0).count();
		auto cost = [&](int tid, long long *wakes) {
			*wakes = after[tid].wakeups - before[tid].wakeups;
			return after[tid].ns - before[tid].ns;
		};
		long long ew = 0, rw = 0, bw = 0;
		long long en = cost(g_EmptyTid, &ew), rn = cost(g_ReceiverTid, &rw), bn = cost(g_BareTid, &bw);
		double emptyUs = ew > 0 ? en / 1e3 / ew : 0, rxUs = rw > 0 ? rn / 1e3 / rw : 0, bareUs = bw > 0 ? bn / 1e3 / bw : 0;
		std::printf("  bare thread, clock_nanosleep 10 ms (the floor)  %6.1f wake-ups/s  %6.2f us each  %.4f %% core\n",
			bw / wall, bareUs, bn / 1e7 / wall);
		std::printf("  scheduler thread, empty callback every 10 ms   %6.1f wake-ups/s  %6.2f us each  %.4f %% core\n",
			ew / wall, emptyUs, en / 1e7 / wall);
		std::printf("  sched_video, the module's receiver every 10 ms %6.1f wake-ups/s  %6.2f us each  %.4f %% core\n",
			rw / wall, rxUs, rn / 1e7 / wall);
		std::printf("  the receiver's own run (difference)                              %6.2f us\n", rxUs - emptyUs);
		summary.note("idle: one wake-up every 10 ms costs " + fixed(bareUs, 1) + " us in a bare sleeping thread (the floor, " +
			fixed(bareUs / 100, 3) + " % of a core), " + fixed(emptyUs, 1) + " us in the stand-in's scheduler thread, " +
			fixed(rxUs, 1) + " us with the module's receiver");
		ast_sched_thread_destroy(own);
	} else {
		std::printf("  the gateway did not log in\n");
	}
	g_BareStop = true;
	bare.join();
	unload_module();
	pbxhost::stop();
	return ready;
}

} // namespace

int main(int argc, char **argv) {
	int seconds = 60;
	std::string hosts = "both";
	for (int i = 1; i < argc; ++i) {
		if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
			seconds = std::max(1, std::atoi(argv[++i]));
		else if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc)
			hosts = argv[++i];
	}
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	Summary summary("bench_idle");
	std::printf("method: the host with the module as a child process, logged in at the emulator on loopback and\n"
		    "        idle (video off, nothing asked); per-thread CPU time (/proc/PID/task/TID/schedstat) and\n"
		    "        voluntary context switches (the wake-ups) over %d s; then the stand-in embedded in this\n"
		    "        process, its scheduler's empty wake-up beside the module's receiver over the same time.\n",
		seconds);
	std::printf("machine: load average %s\n", loadAverage().c_str());
	bool ok = true;
	if (hosts == "both" || hosts == "standin")
		ok = measureHost(HostKind::Standin, seconds, summary) && ok;
	if (hosts == "both" || hosts == "real")
		ok = measureHost(HostKind::Real, seconds, summary) && ok;
	if (hosts == "both" || hosts == "standin" || hosts == "parts")
		ok = measureParts(std::min(seconds, 20), summary) && ok;
	std::printf("\nload average after: %s\n", loadAverage().c_str());
	summary.write();
	return ok ? 0 : 1;
}
