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
// Memory, in both hosts: the module's resident share (the host's VmRSS with the module, less
// that of the same host started without it) logged in and idle, and with a full queue of 80
// tasks (door list pushes queued from the CLI while the service holds the first one's answer
// back; goal: 2 MB or less).
//
// Instructions, counted by callgrind (bench_instructions.h), which the load does not move: the
// host started again under callgrind, logged in and idle, its instructions over a few seconds
// per 10 ms (one wake-up of the receiver, with whatever else the idle host does in that time),
// against a bare thread's one 10 ms sleep (clock_nanosleep and the next deadline), counted in
// this program under callgrind (--count-sleeper).
//
//   bench_idle [--seconds S] [--host standin|real|both|parts] [--no-count]
//       (parts: the in-process part alone)
// Other arguments (--benchmark_*) are ignored. It fails only when it cannot run.
#include "state/cloud_client.h"
#include "module/module.h"
#include "support/emulator.h"
#include "support/temp_root.h"
#include "host/src/pbxhost/embed.h"
#include "bench_gateway.h"
#include "bench_host.h"
#include "bench_instructions.h"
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
#include <valgrind/callgrind.h>

#include "common/pbx.h"

using Clock = std::chrono::steady_clock;
using namespace dwlbench;

namespace {

constexpr double kGoalPercent = 0.25;

using bench::randomBytes;

template <typename F> bool waitFor(F cond, int ms) { return bench::waitFor(cond, ms, 50); }

constexpr int kQueueSlots = 80;
constexpr double kGoalQueuedKb = 2048;
constexpr int kCountedSeconds = 5;
constexpr int kCountedSleeps = 200;

// One 10 ms sleep of a bare thread to the next deadline: the floor of a wake-up.
__attribute__((noinline)) void sleeperWake(timespec *next) {
	next->tv_nsec += 10000000;
	if (next->tv_nsec >= 1000000000) {
		next->tv_nsec -= 1000000000;
		++next->tv_sec;
	}
	clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, nullptr);
}

// The counted run (under callgrind, --count-sleeper): n wake-ups of a bare sleeper.
int countSleeper(int n) {
	timespec next;
	clock_gettime(CLOCK_MONOTONIC, &next);
	sleeperWake(&next);
	CALLGRIND_ZERO_STATS;
	for (int i = 0; i < n; ++i)
		sleeperWake(&next);
	CALLGRIND_DUMP_STATS_AT("sleeper");
	return 0;
}

// This program again under callgrind: instructions of one bare 10 ms wake-up, -1 on failure.
double countSleeperOutside(const std::string &root) {
	char self[4096];
	ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
	if (len <= 0)
		return -1;
	std::string out = root + "/sleeper.cg";
	std::vector<std::string> cmd = callgrindCommand(out, {"--collect-atstart=no", "--toggle-collect=*sleeperWake*"});
	cmd.push_back(std::string(self, static_cast<size_t>(len)));
	cmd.push_back("--count-sleeper");
	cmd.push_back(std::to_string(kCountedSleeps));
	if (runCapture(cmd, nullptr) != 0)
		return -1;
	std::vector<long long> dumps = callgrindDumps(out);
	return dumps.empty() || dumps[0] <= 0 ? -1 : static_cast<double>(dumps[0]) / kCountedSleeps;
}

// The host idle under callgrind: its instructions per 10 ms over a few seconds, -1 when not
// counted. withModule: logged in with the module (the follow-ups of the login over), else the
// host alone.
double countIdleHost(HostKind kind, const std::string &root, dwltest::Emulator &emu, bool withModule) {
	std::string out = root + (withModule ? "/idle.cg" : "/idle-alone.cg");
	HostProcess host(kind, root, dwltest::sourceDir(), buildDir());
	host.setWrapper(callgrindCommand(out));
	if (!withModule)
		host.setWithoutModule();
	if (!host.start())
		return -1;
	bool ready = !withModule || waitFor([&] { return host.dbGet("mgmt", "dwlbrk_state") == "5"; }, 120000);
	long last = -1;
	// The follow-ups of the login are over when the service has seen no request for a while.
	ready = ready && (!withModule || waitFor([&] {
		std::string st = emu.state();
		size_t at = st.find("\"requests\":");
		long now = at == std::string::npos ? -1 : std::atol(st.c_str() + at + 11);
		bool settled = now == last;
		last = now;
		std::this_thread::sleep_for(std::chrono::milliseconds(1500));
		return settled;
	}, 60000));
	std::this_thread::sleep_for(std::chrono::seconds(2));
	CountedProcess counted(host.pid(), out);
	auto t0 = Clock::now();
	long long n = ready && counted.zero() ? (std::this_thread::sleep_for(std::chrono::seconds(kCountedSeconds)), counted.dump()) : -1;
	double wall = std::chrono::duration<double>(Clock::now() - t0).count();
	if (n > 0 && withModule)
		callgrindKeep(counted.lastDump(), std::string("idle-") + (kind == HostKind::Real ? "real" : "standin") + ".cg");
	host.stop();
	return n >= 0 ? static_cast<double>(n) / (wall * 100) : -1;
}

// The module's resident share: the host's resident memory less that of the same host started
// without the module; the anonymous part (heap, stacks, written data: the module's own, the
// same whatever else runs) and all of it (with the pages of the libraries it brought in,
// which the gateway's other programs may share). Logged in and idle, then with a full queue.
// Prints and adds the figures; true when measured.
bool measureMemory(HostKind kind, HostProcess &host, const std::string &root, dwltest::Emulator &emu, Summary &summary) {
	std::string name = hostName(kind);
	// As many console commands that queue nothing first: what the host itself keeps of a
	// console connection (a thread's stack, its allocator arena) is in both readings.
	for (int i = 0; i < kQueueSlots + 1; ++i)
		host.cli("dwlbroker show state");
	long anonIn = statusKb(host.pid(), "RssAnon"), rssIn = statusKb(host.pid(), "VmRSS");
	// The service holds the first door list's answer back; the next ones queue behind it.
	host.cli("database put mgmt dwellocfg true");
	emu.script("/pushDoorList", "[{\"stall_ms\":20000}]");
	for (int i = 0; i < kQueueSlots + 1; ++i)
		host.cli("dwlbroker doorlist");
	std::string queue = host.cli("dwlbroker show taskq");
	int queued = 0;
	for (size_t at = queue.find("Task "); at != std::string::npos; at = queue.find("Task ", at + 1))
		++queued;
	long anonFull = statusKb(host.pid(), "RssAnon"), rssFull = statusKb(host.pid(), "VmRSS");
	host.stop();
	HostProcess alone(kind, root, dwltest::sourceDir(), buildDir());
	alone.setWithoutModule();
	long anonBase = -1, rssBase = -1;
	if (alone.start()) {
		std::this_thread::sleep_for(std::chrono::seconds(2));
		anonBase = statusKb(alone.pid(), "RssAnon");
		rssBase = statusKb(alone.pid(), "VmRSS");
		alone.stop();
	}
	if (anonIn < 0 || anonFull < 0 || anonBase < 0) {
		std::printf("  memory not measured\n");
		return false;
	}
	std::printf("  resident, the module's share (beside the host alone: %ld kB, %ld kB anonymous):\n"
		    "    logged in        %6ld kB anonymous, %6ld kB in all\n"
		    "    %2d tasks queued  %6ld kB anonymous, %6ld kB in all (goal: 2048 kB anonymous)\n",
		rssBase, anonBase, anonIn - anonBase, rssIn - rssBase, queued, anonFull - anonBase, rssFull - rssBase);
	summary.add("module resident share (anonymous), logged in, " + name, (anonIn - anonBase) / 1024.0, "MB", "-", true);
	summary.add("module resident share (anonymous), " + std::to_string(queued) + " tasks queued, " + name,
		(anonFull - anonBase) / 1024.0, "MB", "<= 2 MB, 80 tasks", anonFull - anonBase <= kGoalQueuedKb && queued >= kQueueSlots);
	summary.note("module resident share in all (with its libraries' pages), " + name + ": logged in " +
		fixed((rssIn - rssBase) / 1024.0, 2) + " MB, " + std::to_string(queued) + " tasks queued " +
		fixed((rssFull - rssBase) / 1024.0, 2) + " MB");
	return true;
}

// One host, from outside: true when measured.
bool measureHost(HostKind kind, int seconds, bool count, Summary &summary) {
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
	bool ok = measureMemory(kind, host, root.path(), emu, summary);
	if (count) {
		double sleeper = countSleeperOutside(root.path());
		double perWake = countIdleHost(kind, root.path(), emu, true);
		double alone = perWake > 0 ? countIdleHost(kind, root.path(), emu, false) : -1;
		if (sleeper > 0 && perWake > 0 && alone >= 0) {
			// The module's share: what the host does with it, idle, beyond what it does alone
			// (the scheduler thread that runs the receiver is there for the module).
			double share = perWake - alone;
			std::printf("  instructions (callgrind) per 10 ms idle: the host with the module %.0f, the host alone %.0f,\n"
				    "  the module's share %.0f; a bare thread's 10 ms wake-up %.0f: ratio %.1f\n",
				perWake, alone, share, sleeper, share / sleeper);
			summary.add("idle instructions per 10 ms, the module's share / bare wake-up, " + std::string(hostName(kind)),
				share / sleeper, "x", "-", true);
		} else {
			std::printf("  instructions not counted\n");
			summary.skip("idle instructions per 10 ms, " + std::string(hostName(kind)), "the counted run failed");
			ok = false;
		}
	}
	return ok;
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
	bool count = true;
	std::string hosts = "both";
	for (int i = 1; i < argc; ++i) {
		if (std::strcmp(argv[i], "--count-sleeper") == 0 && i + 1 < argc)
			return countSleeper(std::max(1, std::atoi(argv[i + 1])));
		if (std::strcmp(argv[i], "--no-count") == 0)
			count = false;
		if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
			seconds = std::max(1, std::atoi(argv[++i]));
		else if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc)
			hosts = argv[++i];
	}
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	if (count && !callgrindAvailable())
		count = false;
	Summary summary("bench_idle");
	std::printf("method: the host with the module as a child process, logged in at the emulator on loopback and\n"
		    "        idle (video off, nothing asked); per-thread CPU time (/proc/PID/task/TID/schedstat) and\n"
		    "        voluntary context switches (the wake-ups) over %d s; then the stand-in embedded in this\n"
		    "        process, its scheduler's empty wake-up beside the module's receiver over the same time.\n",
		seconds);
	std::printf("machine: load average %s\n", loadAverage().c_str());
	bool ok = true;
	if (hosts == "both" || hosts == "standin")
		ok = measureHost(HostKind::Standin, seconds, count, summary) && ok;
	if (hosts == "both" || hosts == "real")
		ok = measureHost(HostKind::Real, seconds, count, summary) && ok;
	if (hosts == "both" || hosts == "standin" || hosts == "parts")
		ok = measureParts(std::min(seconds, 20), summary) && ok;
	std::printf("\nload average after: %s\n", loadAverage().c_str());
	summary.write();
	return ok ? 0 : 1;
}
