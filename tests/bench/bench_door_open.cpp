// Door-open latency: from an E_TASK_DOOR_OPEN task being queued to "DWELLO_DOOR_RELEASE" on
// the signal pipe, through the module (task preparation, queue, worker, HTTPS request over a
// fresh connection, answer handling, TAN proof check, signal), against the QUV service
// emulator on loopback; and the same from "dialplan exec dwellobroker opendoor,TOKEN,1" on
// the host's console (in process), as the cloud's SIP peer would call it. Beside them, in the
// same run and interleaved with them: the floor, a bare libcurl POST of the same body with
// the same headers to the same endpoint over a fresh TLS connection, with a new handle that
// parses the CA file (what a client without the module's cache pays).
//
//   bench_door_open [--count N] [--pause MS] [--host standin|real|both]
//       N of each kind of request per run (default 60), MS the pause before each request of
//       the paced runs (default 25). Other arguments (--benchmark_*) are ignored.
//
// The stand-in runs embedded in this process (above). With the real PBX 1.8 as the host
// (--host real or both), the host runs as a child process with the module and the
// benchmarks' module bench_astdb, which runs the application dwellobroker "opendoor" in
// process and prints the monotonic clock's time of the call; the latency is from there to the
// signal, the worker's CPU from /proc; beside it the same two bare POSTs, interleaved, back
// to back and paced, with the test CA. Both hosts also time their store read (ast_db_get)
// where a module calls it, cold.
//
// Fair by construction:
// - The signal reader blocks: the benchmark holds a writer open on the signal pipe, as the
//   gateway's door controller sees it, and waits in poll() without a time-out spin.
// - All kinds are paced alike and interleaved round by round (the order turns), so a change
//   of the machine's load falls on all. The bare POST carries the gateway's stored door TAN
//   as its new TAN, so the emulator's TAN stays the gateway's. A fourth kind, for reference:
//   the bare POST driven through a kept multi handle, which keeps the parsed CA store as the
//   module does (what verification against a large store costs by itself); and the two
//   hand-offs alone (a semaphore post waking a thread that writes the signal into the pipe),
//   which every door open has and the bare POST has not; and a dialplan call of a function
//   the application does not have (the host's console and channel thread alone).
// - Four runs: the test CA alone and a 145-certificate bundle (the system's bundle plus the
//   test CA), each back to back and paced.
// - CPU time: user+system of the worker thread per door-open (its thread CPU clock, from the
//   queueing until the request's closing log line), of the preparing thread, and of the thread
//   that runs the bare POST.
// It prints medians with p10..p90 spreads and the ratios; it fails only when it cannot run.
//
// Then the same in instructions, counted by callgrind (bench_instructions.h), which the load
// does not move (--no-count leaves it out): in each host, started again under callgrind, the
// instructions of the worker's request (_cloudclientRequestStart: the body, the HTTPS request
// over a fresh connection, the answer, the proof check and the signal) per door opening from
// the dialplan, against a bare POST over a fresh TLS connection with the test CA counted in
// this program under callgrind (--count-bare).
#include "common/bounded_text.h"
#include "diagnostics/trace.h"
#include "state/cloud_client.h"
#include "module/module.h"
#include "auth/tan.h"
#include "support/emulator.h"
#include "support/temp_root.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"
#include "host/src/pbxhost/embed.h"
#include "bench_gateway.h"
#include "bench_host.h"
#include "bench_instructions.h"
#include "bench_report.h"
#include "bench_root.h"
#include "bench_wait.h"

#include <curl/curl.h>
#include <mbedtls/base64.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <semaphore.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/pbx.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char kToken[] = "bench-token-0123456789abcdef";

std::string readFile(const std::string &p) {
	std::ifstream in(p, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &p, const std::string &content, mode_t mode) {
	fs::create_directories(fs::path(p).parent_path());
	std::string tmp = p + ".new";
	std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
	chmod(tmp.c_str(), mode);
	fs::rename(tmp, p);
}

using bench::randomBytes;

std::string base64(const std::string &raw) {
	unsigned char out[128];
	size_t len = 0;
	mbedtls_base64_encode(out, sizeof out, &len, reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
	return std::string(reinterpret_cast<char *>(out), len);
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double cpuMs(clockid_t clock) {
	timespec ts{};
	clock_gettime(clock, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void pause(int msec) {
	if (msec > 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(msec));
}

struct Stats {
	double p10 = 0, median = 0, p90 = 0;
	size_t n = 0;
};

Stats stats(std::vector<double> v) {
	Stats s;
	s.n = v.size();
	if (v.empty())
		return s;
	std::sort(v.begin(), v.end());
	auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1) + 0.5)]; };
	s.p10 = at(0.1);
	s.p90 = at(0.9);
	size_t n = v.size();
	s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
	return s;
}

std::string show(const Stats &s) {
	char line[128];
	std::snprintf(line, sizeof line, "median %7.3f ms  (p10 %7.3f, p90 %7.3f, n %zu)", s.median, s.p10, s.p90, s.n);
	return line;
}

size_t collect(char *data, size_t size, size_t count, void *target) {
	static_cast<std::string *>(target)->append(data, size * count);
	return size * count;
}

// One bare POST over a fresh TLS connection with a new handle. With multi, the handle is
// driven through that kept multi handle, which keeps the parsed CA store (the connection is
// still new and closed at the end). true when the answer came with statuscode 0.
bool barePost(const std::string &url, const std::string &ca, const std::string &auth, const std::string &body,
	CURLM *multi = nullptr) {
	std::string answer;
	CURL *c = curl_easy_init();
	curl_slist *h = curl_slist_append(nullptr, "Content-Type: application/json");
	h = curl_slist_append(h, ("authorization: " + auth).c_str());
	curl_easy_setopt(c, CURLOPT_URL, url.c_str());
	curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
	curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
	curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
	curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
	curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
	curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
	curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
	curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
	CURLcode rc = CURLE_FAILED_INIT;
	if (!multi) {
		rc = curl_easy_perform(c);
	} else {
		curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
		curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
		curl_multi_add_handle(multi, c);
		int running = 1;
		while (running && curl_multi_perform(multi, &running) == CURLM_OK && running)
			curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
		int left = 0;
		while (CURLMsg *m = curl_multi_info_read(multi, &left))
			if (m->msg == CURLMSG_DONE && m->easy_handle == c)
				rc = m->data.result;
		curl_multi_remove_handle(multi, c);
	}
	curl_slist_free_all(h);
	curl_easy_cleanup(c);
	return rc == CURLE_OK && answer.find("\"statuscode\":0") != std::string::npos;
}

// The 144 certificates of the system bundle (or as many as it has) and the test CA.
bool makeBundle(const std::string &systemBundle, const std::string &testCa, const std::string &out, int *certs) {
	std::string text = readFile(systemBundle);
	const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
	std::string bundle;
	int n = 0;
	for (size_t at = text.find(begin); at != std::string::npos && n < 144; at = text.find(begin, at)) {
		size_t stop = text.find(end, at);
		if (stop == std::string::npos)
			break;
		stop += end.size();
		bundle += text.substr(at, stop - at) + "\n";
		at = stop;
		++n;
	}
	if (n == 0)
		return false;
	bundle += readFile(testCa);
	writeFile(out, bundle, 0644);
	*certs = n + 1;
	return true;
}

// The two hand-offs every door open has and the bare POST has not, with nothing between
// them: a semaphore post wakes a waiting thread, which writes the 19 bytes into the signal
// pipe, read by the waiting benchmark thread (as the worker and the door controller do).
struct HandOff {
	explicit HandOff(int pipeWriter) : writer(pipeWriter) {
		sem_init(&go, 0, 0);
		thread = std::thread([this] {
			for (;;) {
				while (sem_wait(&go) != 0) {
				}
				if (stop)
					return;
				if (write(writer, "DWELLO_DOOR_RELEASE", 19) != 19)
					return;
			}
		});
	}
	~HandOff() {
		stop = true;
		sem_post(&go);
		thread.join();
		sem_destroy(&go);
	}
	int writer;
	sem_t go;
	std::atomic<bool> stop{false};
	std::thread thread;
};

struct Bench {
	std::string root;
	dwltest::Emulator &emu;
	int signalFd = -1;
	HandOff *handOff = nullptr;
	clockid_t workerClock{};
	int lost = 0;

	struct Half {
		std::vector<double> wall, cpu;
	};
	CURLM *storeKeeper = curl_multi_init();
	~Bench() { curl_multi_cleanup(storeKeeper); }

	struct Result {
		Half module, dialplan, bare, bareKept;
		std::vector<double> handOff, dialplanReturn, dialplanNothing;
		std::vector<double> producerCpu, untilIdle;
		std::vector<std::vector<double>> steps; // each step alone, once per round
	};
	static void stepsOnce(Result &r);

	// One door-open through the module, its task queued directly or through the dialplan
	// application as the cloud's SIP peer calls it ("dialplan exec dwellobroker opendoor,…"
	// on the host's console, in process); false when no release signal came.
	bool moduleOnce(Result &r, bool keep, bool viaDialplan) {
		pbxhost::log_clear();
		double w0 = cpuMs(workerClock), p0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
		auto t0 = Clock::now();
		Clock::time_point queued = t0;
		if (viaDialplan) {
			std::string out = pbxhost::cli(std::string("dialplan exec dwellobroker opendoor,") + kToken + ",1");
			if (out.find("returned 0") == std::string::npos)
				return false;
			queued = Clock::now();
		} else if (_dwlBrokerTaskPrepare(E_TASK_DOOR_OPEN, kToken, sizeof kToken - 1) != 1) {
			return false;
		}
		double p1 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
		// A writer is held open on the pipe: poll() sleeps until the signal is there.
		bool released = readSignal();
		auto t1 = Clock::now();
		// What the worker still does after the signal (the trace of the answer, the state,
		// the closing log line) delays a task queued behind it: measured until the task is
		// freed. Looked at every 50 us under the queue's lock: a wait on the host's logger
		// would wake this thread, at the worker's cost, for every line the worker logs.
		auto until = Clock::now() + std::chrono::seconds(5);
		while (_dwlBrokerTaskTokenPending(E_TASK_DOOR_OPEN, kToken) && Clock::now() < until)
			std::this_thread::sleep_for(std::chrono::microseconds(50));
		auto t2 = Clock::now();
		double w1 = cpuMs(workerClock);
		if (!released)
			return false;
		if (keep && viaDialplan) {
			r.dialplan.wall.push_back(ms(t0, t1));
			r.dialplan.cpu.push_back(w1 - w0);
			r.dialplanReturn.push_back(ms(t0, queued));
		} else if (keep) {
			r.module.wall.push_back(ms(t0, t1));
			r.module.cpu.push_back(w1 - w0);
			r.producerCpu.push_back(p1 - p0);
			r.untilIdle.push_back(ms(t0, t2));
			stepsOnce(r);
		}
		return true;
	}

	bool readSignal() {
		char got[19];
		size_t have = 0;
		pollfd p{signalFd, POLLIN, 0};
		while (have < sizeof got && poll(&p, 1, 10000) > 0) {
			ssize_t n = read(signalFd, got + have, sizeof got - have);
			if (n <= 0)
				break;
			have += static_cast<size_t>(n);
		}
		return have == sizeof got && std::memcmp(got, "DWELLO_DOOR_RELEASE", sizeof got) == 0;
	}

	// The host's part of a dialplan call: console command, channel thread, the application's
	// argument splitting and table look-up, for a function name the table does not have.
	bool dialplanNothing(Result &r, bool keep) {
		auto t0 = Clock::now();
		std::string out = pbxhost::cli("dialplan exec dwellobroker nosuchfunction,x,y");
		if (keep)
			r.dialplanNothing.push_back(ms(t0, Clock::now()));
		return out.find("returned 0") != std::string::npos;
	}

	bool handOffOnce(Result &r, bool keep) {
		auto t0 = Clock::now();
		sem_post(&handOff->go);
		bool ok = readSignal();
		if (ok && keep)
			r.handOff.push_back(ms(t0, Clock::now()));
		return ok;
	}

	// One bare POST; its body carries the gateway's stored door TAN as the new one, so the
	// emulator keeps the TAN the gateway holds.
	bool bareOnce(Result &r, bool keep, const std::string &ca, bool keptStore) {
		std::string auth = base64(readFile(root + "/etc/sts.secret").substr(0, 32));
		std::string held = base64(readFile(root + "/etc/door.tan").substr(0, 32));
		std::string body = std::string("{\"udid\":\"0123456789\", \"token\":\"") + kToken + "\", \"newdoortan\":\"" + held +
			"\" }";
		std::string url = emu.baseUrl() + "/confirmOpenDoor";
		double c0 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
		auto t0 = Clock::now();
		bool ok = barePost(url, ca, auth, body, keptStore ? storeKeeper : nullptr);
		auto t1 = Clock::now();
		double c1 = cpuMs(CLOCK_THREAD_CPUTIME_ID);
		if (ok && keep) {
			Half &h = keptStore ? r.bareKept : r.bare;
			h.wall.push_back(ms(t0, t1));
			h.cpu.push_back(c1 - c0);
		}
		return ok;
	}

	Result run(int count, int pauseMs, const std::string &ca) {
		Result r;
		// The library keys its kept store on the file's name alone: a new multi handle per
		// run, so the reference parses the file of this run.
		curl_multi_cleanup(storeKeeper);
		storeKeeper = curl_multi_init();
		const int warmup = 3;
		for (int i = 0; i < count + warmup; ++i) {
			bool keep = i >= warmup;
			// Module (task queued), bare POST, module through the dialplan, bare POST with a
			// kept CA store, the hand-offs alone, a dialplan call that queues nothing; the order
			// turns each round.
			for (int k = 0; k < 6; ++k) {
				pause(pauseMs);
				int which = (i + k) % 6;
				bool ok = which == 5 ? dialplanNothing(r, keep)
					: which == 4 ? handOffOnce(r, keep)
					: which % 2 == 0 ? moduleOnce(r, keep, which == 2)
							 : bareOnce(r, keep, ca, which == 3);
				if (!ok)
					++lost;
			}
		}
		return r;
	}
};

// The steps of a door open that the bare POST has not, each alone, once per round right after
// a real opening (cold caches, as the worker meets them between two requests, not in a loop).
const char *const kStepNames[] = {
	"cloud state read from the store (ast_db_get)",
	"header list (store read, secret file)",
	"trace line appended",
	"log line (host logger)",
	"TAN stored: replaced and synced (light TAN)",
	"proof check (files, SHA-256, store)",
};
constexpr size_t kSteps = sizeof kStepNames / sizeof kStepNames[0];

void Bench::stepsOnce(Bench::Result &r) {
	if (r.steps.empty())
		r.steps.resize(kSteps);
	uint8_t tan[kTanSize];
	std::memset(tan, 0x5a, sizeof tan);
	const char request[] = "Client Request: url : https://127.0.0.1/quv/confirmOpenDoor\n\tBody: {\"udid\":\"0123456789\"}\n";
	auto time = [&](size_t i, auto step) {
		auto t0 = Clock::now();
		step();
		r.steps[i].push_back(ms(t0, Clock::now()));
	};
	time(0, [] {
		char value[16];
		ast_db_get("mgmt", "dwlbrk_state", value, sizeof value);
	});
	time(1, [] { _cloudclientHeadersFree(_cloudclientHeadersGet()); });
	time(2, [&] { _dwlBrokerAppTrace(request); });
	time(3, [] { ast_log(LOG_NOTICE, "bench: one line of the host log\n"); });
	time(4, [&] { _cloudclientTanStore(E_TAN_LIGHT, tan); });
	time(5, [] { _cloudclientTanCheck("bm90IGEgcHJvb2Y=", E_TAN_LIGHT); });
}

void stepsReport(const Bench::Result &r) {
	if (r.steps.empty())
		return;
	std::printf("  each step alone, once per round after an opening (cold):\n");
	for (size_t i = 0; i < kSteps; ++i)
		std::printf("    %-44s %s\n", kStepNames[i], show(stats(r.steps[i])).c_str());
}

void report(const char *title, const Bench::Result &r, dwlbench::Summary *summary) {
	Stats m = stats(r.module.wall), b = stats(r.bare.wall);
	Stats mc = stats(r.module.cpu), bc = stats(r.bare.cpu), pc = stats(r.producerCpu), idle = stats(r.untilIdle);
	Stats k = stats(r.bareKept.wall), kc = stats(r.bareKept.cpu), d = stats(r.dialplan.wall), dc = stats(r.dialplan.cpu);
	std::printf("\n%s\n", title);
	std::printf("  door open, queued -> DWELLO_DOOR_RELEASE  %s\n", show(m).c_str());
	std::printf("  bare POST, fresh TLS connection          %s\n", show(b).c_str());
	std::printf("  ratio of the medians, module / bare      %.3f\n", b.median > 0 ? m.median / b.median : 0.0);
	std::printf("  door open, dialplan exec -> RELEASE      %s\n", show(d).c_str());
	std::printf("  ratio of the medians, dialplan / bare    %.3f\n", b.median > 0 ? d.median / b.median : 0.0);
	std::printf("    of it until dialplan exec returned     %s\n", show(stats(r.dialplanReturn)).c_str());
	std::printf("  dialplan exec of an unknown function     %s\n", show(stats(r.dialplanNothing)).c_str());
	std::printf("  bare POST, CA store kept (reference)     %s\n", show(k).c_str());
	std::printf("  ratio module / bare with kept store      %.3f\n", k.median > 0 ? m.median / k.median : 0.0);
	std::printf("  hand-offs alone (semaphore, pipe)        %s\n", show(stats(r.handOff)).c_str());
	std::printf("  queued -> request's closing log line     %s\n", show(idle).c_str());
	std::printf("  CPU, worker thread per door open         %s\n", show(mc).c_str());
	std::printf("  CPU, preparing thread per door open      %s\n", show(pc).c_str());
	std::printf("  CPU, worker thread per dialplan door open %s\n", show(dc).c_str());
	std::printf("  CPU, bare POST                           %s\n", show(bc).c_str());
	std::printf("  CPU, bare POST with kept store           %s\n", show(kc).c_str());
	std::printf("  CPU ratio, worker / bare                 %.3f   (worker + preparing) / bare %.3f   worker / kept %.3f\n",
		bc.median > 0 ? mc.median / bc.median : 0.0, bc.median > 0 ? (mc.median + pc.median) / bc.median : 0.0,
		kc.median > 0 ? mc.median / kc.median : 0.0);
	stepsReport(r);
	if (!summary)
		return;
	std::string t = std::string(title) + ", stand-in";
	auto add = [&](const std::string &what, double a, double bb) {
		double ratio = bb > 0 ? a / bb : 0;
		summary->add("door open " + what + ", " + t, ratio, "x", "<= 1.10", ratio <= 1.10);
	};
	add("/ bare POST", m.median, b.median);
	add("/ bare POST, kept CA store", m.median, k.median);
	add("worker CPU / bare POST", mc.median, bc.median);
	add("worker CPU / bare POST, kept CA store", mc.median, kc.median);
}


int storedState() {
	std::string out = pbxhost::cli("database get mgmt dwlbrk_state");
	size_t at = out.find("Value: ");
	return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
}

template <typename F> bool waitFor(F cond, int ms) { return bench::waitFor(cond, ms, 2); }

} // namespace

int standinRun(int count, int pauseMs, dwlbench::Summary &summary);
int realRun(int count, int pauseMs, dwlbench::Summary &summary);

// The instructions of a door opening in the host against a bare POST's (end of this file).
bool countDoorOpenings(dwlbench::HostKind kind, dwlbench::Summary &summary);
int countBare(const std::string &url, const std::string &ca, int n);

int main(int argc, char **argv) {
	int count = 60, pauseMs = 25;
	bool countInstructions = true;
	std::string hosts = "both";
	for (int i = 1; i < argc; ++i) {
		if (std::strcmp(argv[i], "--count-bare") == 0 && i + 3 < argc)
			return countBare(argv[i + 1], argv[i + 2], std::max(1, std::atoi(argv[i + 3])));
		if (std::strcmp(argv[i], "--no-count") == 0)
			countInstructions = false;
		if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc)
			count = std::max(1, std::atoi(argv[++i]));
		else if (std::strcmp(argv[i], "--pause") == 0 && i + 1 < argc)
			pauseMs = std::max(1, std::atoi(argv[++i]));
		else if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc)
			hosts = argv[++i];
	}
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	dwlbench::Summary summary("bench_door_open");
	bool standin = hosts == "both" || hosts == "standin";
	bool real = hosts == "both" || hosts == "real";
	int standinRc = standin ? standinRun(count, pauseMs, summary) : 0;
	int realRc = real ? realRun(count, pauseMs, summary) : 0;
	if (countInstructions && dwlbench::callgrindAvailable()) {
		if (standin && !countDoorOpenings(dwlbench::HostKind::Standin, summary))
			standinRc = 1;
		if (real && !countDoorOpenings(dwlbench::HostKind::Real, summary))
			realRc = 1;
	}
	summary.write();
	return standinRc || realRc ? 1 : 0;
}

// The stand-in embedded in this process: every kind of request, the test CA and the bundle.
int standinRun(int count, int pauseMs, dwlbench::Summary &summary) {
	const std::string systemBundle = "/etc/ssl/certs/ca-certificates.crt";

	dwlbench::BenchRoot benchRoot;
	if (!benchRoot.ok())
		return 1;
	const std::string &root = benchRoot.path();
	writeFile(root + "/etc/lts.secret", randomBytes(32), 0600);
	writeFile(root + "/etc/applts.secret", randomBytes(32), 0600);
	int rc = 1;
	{
		dwltest::Emulator emu(root);
		if (!emu.running() || !emu.installCa()) {
			std::fprintf(stderr, "bench_door_open: the emulator did not start\n");
			return 1;
		}
		const std::string ca = root + "/etc/ca/cacert.pem";
		const std::string testCa = readFile(ca);
		writeFile(root + "/opt/asterisk/etc/asterisk/dwlbroker.conf",
			"[cloud]\nenable = yes\nsrv_url = " + emu.baseUrl() + "\nuid = 0123456789\nphase = 4\nvaltm = 600\n", 0644);
		std::string signalPath = root + "/tmp/dwellosignal.fifo";
		mkfifo(signalPath.c_str(), 0600);
		// Reader first (non-blocking open), then the writer the benchmark holds, then the
		// reader made blocking.
		int signalFd = open(signalPath.c_str(), O_RDONLY | O_NONBLOCK);
		int heldWriter = open(signalPath.c_str(), O_WRONLY | O_NONBLOCK);
		if (signalFd < 0 || heldWriter < 0) {
			std::fprintf(stderr, "bench_door_open: cannot open the signal pipe\n");
			return 1;
		}
		fcntl(signalFd, F_SETFL, fcntl(signalFd, F_GETFL) & ~O_NONBLOCK);

		// The host logs every line to standard error too: into a file of the root here, so
		// the report stays readable (the gateway's logger writes files as well).
		std::fflush(stderr);
		int savedStderr = dup(STDERR_FILENO);
		int logFd = open((root + "/host-stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		if (logFd >= 0) {
			dup2(logFd, STDERR_FILENO);
			close(logFd);
		}
		auto stderrBack = [&] {
			std::fflush(stderr);
			if (savedStderr >= 0) {
				dup2(savedStderr, STDERR_FILENO);
				close(savedStderr);
				savedStderr = -1;
			}
		};
		if (pbxhost::start(root) != 0 || load_module() != 0) {
			stderrBack();
			std::fprintf(stderr, "bench_door_open: the module did not load\n");
			pbxhost::stop();
			close(signalFd);
			close(heldWriter);
			return 1;
		}
		// Logged in, and the follow-ups of the login (provisioning, door list) done.
		bool ready = waitFor([] { return storedState() == E_CL_CLOUD_STATE_LOGIN; }, 20000) &&
			waitFor([&] { return emu.state().find("/pushDoorList") != std::string::npos; }, 20000);
		std::this_thread::sleep_for(std::chrono::milliseconds(1500));
		HandOff handOff(heldWriter);
		Bench bench{root, emu, signalFd, &handOff};
		if (ready && pthread_getcpuclockid(worker_thread, &bench.workerClock) != 0)
			ready = false;
		int bundleCerts = 0;
		writeFile(root + "/etc/ca/test-ca.pem", testCa, 0644);
		bool haveBundle = makeBundle(systemBundle, root + "/etc/ca/test-ca.pem", root + "/etc/ca/bundle.pem", &bundleCerts);
		if (!ready) {
			stderrBack();
			std::fprintf(stderr, "bench_door_open: the gateway did not log in\n%s\n%s\n", emu.output().c_str(),
				readFile(root + "/host-stderr.log").c_str());
		} else {
			cpu_set_t cpus;
			CPU_ZERO(&cpus);
			sched_getaffinity(0, sizeof cpus, &cpus);
			std::setvbuf(stdout, nullptr, _IOLBF, 0);
			std::printf("method: door open with its task queued, bare POST, door open through \"dialplan exec dwellobroker\n"
				    "        opendoor,...\", bare POST with a kept CA store, the hand-offs alone and a dialplan call\n"
				    "        that queues nothing, interleaved round by round (order turning), %d rounds per run\n"
				    "        after 3 warm-up rounds;\n"
				    "        back to back: each request starts when the previous one is done (module: its closing log line);\n"
				    "        paced: %d ms pause before every request of either half;\n"
				    "        signal read by a blocking poll() on the pipe with a writer held open;\n"
				    "        the bare POST sends the gateway's stored door TAN; CPU from the threads' CPU clocks.\n",
				count, pauseMs);
			std::printf("machine: %d CPUs usable, load average %s\n", CPU_COUNT(&cpus), dwlbench::loadAverage().c_str());
			struct {
				const char *name;
				bool bundle;
				int pause;
			} runs[] = {{"test CA, back to back", false, 0}, {"test CA, paced", false, pauseMs},
				{"145-certificate bundle, back to back", true, 0}, {"145-certificate bundle, paced", true, pauseMs}};
			bool all = true;
			for (auto &run : runs) {
				std::string title = run.name;
				if (run.bundle) {
					if (!haveBundle) {
						std::printf("\n%s: skipped, no system bundle at %s\n", run.name, systemBundle.c_str());
						all = false;
						continue;
					}
					writeFile(ca, readFile(root + "/etc/ca/bundle.pem"), 0644);
					title += " (" + std::to_string(bundleCerts) + " certificates, " +
						std::to_string(fs::file_size(ca) / 1024) + " KiB)";
				} else {
					writeFile(ca, testCa, 0644);
				}
				// The module trusts its parsed CA store only for a file that has not changed
				// for a few seconds (file times are coarse): wait until this one is that old.
				std::this_thread::sleep_for(std::chrono::milliseconds(3500));
				Bench::Result r = bench.run(count, run.pause, ca);
				report(title.c_str(), r, run.bundle ? nullptr : &summary);
				if (r.module.wall.empty() || r.dialplan.wall.empty() || r.bare.wall.empty())
					all = false;
			}
			// The worker ends each task by reading the queue's count under its lock; taken
			// here after it, the worker's last look at its current task is behind us.
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			_dwlBrokerTaskNumGet();
			{
				// The store read where the module calls it: cold (a pause before each), and hot.
				std::vector<double> cold, hot;
				char value[16];
				for (int i = 0; i < 200; ++i) {
					std::this_thread::sleep_for(std::chrono::milliseconds(5));
					auto t0 = Clock::now();
					ast_db_get("mgmt", "dwlbrk_state", value, sizeof value);
					cold.push_back(ms(t0, Clock::now()) * 1000);
				}
				for (int i = 0; i < 200; ++i) {
					auto t0 = Clock::now();
					ast_db_get("mgmt", "dwlbrk_state", value, sizeof value);
					hot.push_back(ms(t0, Clock::now()) * 1000);
				}
				Stats c = stats(cold), h = stats(hot);
				std::printf("\nstore read (ast_db_get of mgmt/dwlbrk_state), stand-in: cold median %.2f us (p10 %.2f, p90 %.2f), "
					    "hot median %.2f us\n",
					c.median, c.p10, c.p90, h.median);
				summary.note("ast_db_get, stand-in: cold " + dwlbench::fixed(c.median, 2) + " us (p10 " +
					dwlbench::fixed(c.p10, 2) + ", p90 " + dwlbench::fixed(c.p90, 2) + "), hot " +
					dwlbench::fixed(h.median, 2) + " us");
			}
			std::printf("\nload average after: %s\n", dwlbench::loadAverage().c_str());
			if (bench.lost)
				std::printf("failed attempts: %d\n", bench.lost);
			rc = all ? 0 : 1;
		}
		unload_module();
		pbxhost::stop();
		stderrBack();
		close(signalFd);
		close(heldWriter);
	}
	return rc;
}

namespace {

// The signals of the signal pipe with their arrival times, read by a thread of their own (the
// benchmark's other thread waits in the console client meanwhile).
class SignalClock {
public:
	explicit SignalClock(const std::string &path) {
		mkfifo(path.c_str(), 0600);
		reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
		writer_ = open(path.c_str(), O_WRONLY | O_NONBLOCK);
		if (reader_ >= 0)
			fcntl(reader_, F_SETFL, fcntl(reader_, F_GETFL) & ~O_NONBLOCK);
		thread_ = std::thread([this] { run(); });
	}
	~SignalClock() {
		stop_ = true;
		if (writer_ >= 0 && write(writer_, "x", 1) != 1) {
		}
		thread_.join();
		close(reader_);
		close(writer_);
	}
	bool ok() const { return reader_ >= 0 && writer_ >= 0; }
	size_t count() {
		std::lock_guard<std::mutex> l(m_);
		return times_.size();
	}
	// The arrival of signal n (0-based), waiting up to ms; a zero time_point when none came.
	Clock::time_point at(size_t n, int msec) {
		std::unique_lock<std::mutex> l(m_);
		cv_.wait_for(l, std::chrono::milliseconds(msec), [&] { return times_.size() > n; });
		return times_.size() > n ? times_[n] : Clock::time_point{};
	}

private:
	void run() {
		char got[19];
		size_t have = 0;
		while (!stop_) {
			ssize_t n = read(reader_, got + have, sizeof got - have);
			if (n <= 0)
				return;
			have += static_cast<size_t>(n);
			if (have < sizeof got)
				continue;
			auto now = Clock::now();
			have = 0;
			if (std::memcmp(got, "DWELLO_DOOR_RELEASE", sizeof got) != 0)
				continue;
			std::lock_guard<std::mutex> l(m_);
			times_.push_back(now);
			cv_.notify_all();
		}
	}
	int reader_ = -1, writer_ = -1;
	std::atomic<bool> stop_{false};
	std::mutex m_;
	std::condition_variable cv_;
	std::vector<Clock::time_point> times_;
	std::thread thread_;
};

// How many times text occurs in the file (the host's log), and the thread id of its last line.
size_t linesWith(const std::string &file, const std::string &text, int *tid) {
	std::string log = readFile(file);
	size_t n = 0;
	for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
		++n;
		size_t lineStart = log.rfind('\n', at);
		lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
		size_t open = log.find("NOTICE[", lineStart);
		if (tid && open != std::string::npos && open < at)
			*tid = std::atoi(log.c_str() + open + 7);
	}
	return n;
}

double threadCpuMs(pid_t pid, int tid) {
	std::string t = readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
	return std::atoll(t.c_str()) / 1e6;
}

} // namespace

// The real PBX 1.8 as the host, a child process; the door openings started in it by
// bench_astdb's "benchdoor", beside the two bare POSTs, with the test CA.
int realRun(int count, int pauseMs, dwlbench::Summary &summary) {
	std::printf("\n== real PBX 1.8 as the host\n");
	dwlbench::BenchRoot benchRoot;
	if (!benchRoot.ok())
		return 1;
	const std::string &root = benchRoot.path();
	writeFile(root + "/etc/lts.secret", randomBytes(32), 0600);
	writeFile(root + "/etc/applts.secret", randomBytes(32), 0600);
	dwltest::Emulator emu(root);
	if (!emu.running() || !emu.installCa()) {
		std::printf("  the emulator did not start\n");
		return 1;
	}
	const std::string ca = root + "/etc/ca/cacert.pem";
	writeFile(root + "/opt/asterisk/etc/asterisk/dwlbroker.conf",
		"[cloud]\nenable = yes\nsrv_url = " + emu.baseUrl() + "\nuid = 0123456789\nphase = 4\nvaltm = 600\n", 0644);
	dwlbench::HostProcess host(dwlbench::HostKind::Real, root, dwltest::sourceDir(), dwlbench::buildDir());
	if (!host.available()) {
		std::printf("  skipped: %s\n", host.why().c_str());
		summary.skip("door open / bare POST, real PBX 1.8", host.why());
		return 0;
	}
	SignalClock signals(root + "/tmp/dwellosignal.fifo");
	if (!signals.ok() || !host.start()) {
		std::printf("  the host did not start: %s\n", host.why().c_str());
		return 1;
	}
	bool ready = waitFor([&] { return host.dbGet("mgmt", "dwlbrk_state") == "5"; }, 30000) &&
		waitFor([&] { return emu.state().find("/pushImageList") != std::string::npos; }, 30000);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	if (!ready || host.cli("benchdoor x").find("benchdoor") == std::string::npos) {
		std::printf("  the gateway did not log in, or bench_astdb is not loaded\n%s\n",
			readFile(root + "/host-output.log").c_str());
		return 1;
	}
	const std::string messages = root + "/var/log/asterisk/messages";
	const std::string doneLine = "--- confirmOpenDoor done";
	// The opening above ("x") names the worker's thread in its closing line.
	int workerTid = 0;
	waitFor([&] { return linesWith(messages, doneLine, &workerTid) >= 1; }, 5000);
	if (workerTid <= 0) {
		std::printf("  the worker's thread was not found in %s\n", messages.c_str());
		return 1;
	}
	std::printf("method: rounds of a door opening (\"benchdoor\": dwellobroker opendoor run in the PBX on a channel of its\n"
		    "        own; from the call's monotonic time to DWELLO_DOOR_RELEASE at the pipe), a bare POST and a bare\n"
		    "        POST with a kept CA store, the order turning, %d rounds after 3 warm-up rounds; back to back\n"
		    "        (each opening until its closing log line) and paced (%d ms before every request); the\n"
		    "        worker's CPU from /proc/PID/task/TID/schedstat\n",
		count, pauseMs);
	std::printf("machine: load average %s\n", dwlbench::loadAverage().c_str());
	Bench dummy{root, emu};
	int lost = 0;
	for (int paced = 0; paced < 2; ++paced) {
		Bench::Result r;
		curl_multi_cleanup(dummy.storeKeeper);
		dummy.storeKeeper = curl_multi_init();
		std::string loadBefore = dwlbench::loadAverage();
		for (int i = 0; i < count + 3; ++i) {
			bool keep = i >= 3;
			for (int k = 0; k < 3; ++k) {
				pause(paced ? pauseMs : 0);
				int which = (i + k) % 3;
				if (which == 0) {
					size_t before = signals.count();
					size_t closed = linesWith(messages, doneLine, nullptr);
					double w0 = threadCpuMs(host.pid(), workerTid);
					std::string out = host.cli(std::string("benchdoor ") + kToken);
					size_t at = out.find("benchdoor at ");
					Clock::time_point sig = signals.at(before, 5000);
					waitFor([&] { return linesWith(messages, doneLine, nullptr) > closed; }, 5000);
					double w1 = threadCpuMs(host.pid(), workerTid);
					if (at == std::string::npos || sig == Clock::time_point{}) {
						++lost;
						continue;
					}
					double startUs = std::atof(out.c_str() + at + 13);
					double sigUs = std::chrono::duration<double, std::micro>(sig.time_since_epoch()).count();
					if (keep) {
						r.module.wall.push_back((sigUs - startUs) / 1000);
						r.module.cpu.push_back(w1 - w0);
					}
				} else if (!dummy.bareOnce(r, keep, ca, which == 2)) {
					++lost;
				}
			}
		}
		Stats m = stats(r.module.wall), b = stats(r.bare.wall), k = stats(r.bareKept.wall);
		Stats mc = stats(r.module.cpu), bc = stats(r.bare.cpu), kc = stats(r.bareKept.cpu);
		const char *title = paced ? "test CA, paced" : "test CA, back to back";
		std::printf("\n%s (load before %s, after %s)\n", title, loadBefore.c_str(), dwlbench::loadAverage().c_str());
		std::printf("  door open, call -> DWELLO_DOOR_RELEASE   %s\n", show(m).c_str());
		std::printf("  bare POST, fresh TLS connection          %s\n", show(b).c_str());
		std::printf("  bare POST, CA store kept                 %s\n", show(k).c_str());
		std::printf("  ratio module / bare %.3f, module / kept %.3f\n", b.median > 0 ? m.median / b.median : 0.0,
			k.median > 0 ? m.median / k.median : 0.0);
		std::printf("  CPU, worker thread per door open         %s\n", show(mc).c_str());
		std::printf("  CPU, bare POST                           %s\n", show(bc).c_str());
		std::printf("  CPU, bare POST with kept store           %s\n", show(kc).c_str());
		std::printf("  CPU ratio, worker / bare %.3f, worker / kept %.3f\n", bc.median > 0 ? mc.median / bc.median : 0.0,
			kc.median > 0 ? mc.median / kc.median : 0.0);
		std::string t = std::string(title) + ", real PBX 1.8";
		auto add = [&](const std::string &what, double a, double bb) {
			double ratio = bb > 0 ? a / bb : 0;
			summary.add("door open " + what + ", " + t, ratio, "x", "<= 1.10", ratio <= 1.10);
		};
		add("/ bare POST", m.median, b.median);
		add("/ bare POST, kept CA store", m.median, k.median);
		add("worker CPU / bare POST", mc.median, bc.median);
		add("worker CPU / bare POST, kept CA store", mc.median, kc.median);
	}
	std::string astdb = host.cli("benchastdb 200 5");
	while (!astdb.empty() && (astdb.back() == '\n' || astdb.back() == '\r'))
		astdb.pop_back();
	std::printf("\nstore read (ast_db_get of mgmt/dwlbrk_state), real PBX 1.8: %s\n", astdb.c_str());
	summary.note("ast_db_get, real PBX 1.8: " + astdb);
	if (lost)
		std::printf("failed attempts: %d\n", lost);
	std::printf("load average after: %s\n", dwlbench::loadAverage().c_str());
	host.stop();
	return 0;
}

namespace {

constexpr int kCountedOpenings = 8;

// One bare POST, the function that callgrind counts alone; with multi, through that kept
// multi handle (the parsed CA store kept, as the module keeps it).
__attribute__((noinline)) bool countedPost(const std::string &url, const std::string &ca, CURLM *multi) {
	return barePost(url, ca, "bench", "{\"udid\":\"0123456789\"}", multi);
}

} // namespace

// The counted run (this program under callgrind, --count-bare): n bare POSTs over fresh TLS
// connections, a dump, n more with a kept CA store, a dump; the first of each uncounted.
int countBare(const std::string &url, const std::string &ca, int n) {
	countedPost(url, ca, nullptr);
	CALLGRIND_ZERO_STATS;
	for (int i = 0; i < n; ++i)
		countedPost(url, ca, nullptr);
	CALLGRIND_DUMP_STATS_AT("bare posts");
	CURLM *multi = curl_multi_init();
	countedPost(url, ca, multi);
	CALLGRIND_ZERO_STATS;
	for (int i = 0; i < n; ++i)
		countedPost(url, ca, multi);
	CALLGRIND_DUMP_STATS_AT("bare posts, kept CA store");
	curl_multi_cleanup(multi);
	return 0;
}

bool countDoorOpenings(dwlbench::HostKind kind, dwlbench::Summary &summary) {
	std::string name = dwlbench::hostName(kind);
	std::printf("\n== instructions (callgrind), %s as the host: %d door openings, %d bare POSTs\n", name.c_str(),
		kCountedOpenings, kCountedOpenings);
	dwlbench::BenchRoot benchRoot;
	if (!benchRoot.ok())
		return false;
	const std::string &root = benchRoot.path();
	dwltest::Emulator emu(root);
	if (!emu.running() || !dwlbench::gatewayFiles(root, emu))
		return false;
	const std::string ca = root + "/etc/ca/cacert.pem";

	// The reference first: this program again under callgrind.
	char self[4096];
	ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
	std::string refOut = root + "/bare.cg";
	std::vector<std::string> cmd =
		dwlbench::callgrindCommand(refOut, {"--collect-atstart=no", "--toggle-collect=*countedPost*"});
	for (const std::string &a : {std::string(self, static_cast<size_t>(len > 0 ? len : 0)), std::string("--count-bare"),
		     emu.baseUrl() + "/confirmOpenDoor", ca, std::to_string(kCountedOpenings)})
		cmd.push_back(a);
	std::vector<long long> bare;
	if (len > 0 && dwlbench::runCapture(cmd, nullptr) == 0)
		bare = dwlbench::callgrindDumps(refOut);
	if (bare.size() < 2 || bare[0] <= 0 || bare[1] <= 0) {
		std::printf("  the counted bare POSTs failed\n");
		return false;
	}
	dwlbench::callgrindKeep(refOut + ".1", "door-bare-post.cg");

	dwlbench::HostProcess host(kind, root, dwltest::sourceDir(), dwlbench::buildDir());
	if (!host.available()) {
		summary.skip("door open instructions / bare POST, " + name, host.why());
		return true;
	}
	std::string out = root + "/host.cg";
	host.setWrapper(dwlbench::callgrindCommand(out, {"--collect-atstart=no", "--toggle-collect=_cloudclientRequestStart*"}));
	SignalClock signals(root + "/tmp/dwellosignal.fifo");
	if (!signals.ok() || !host.start()) {
		std::printf("  the counted host did not start\n");
		return false;
	}
	bool ready = waitFor([&] { return host.dbGet("mgmt", "dwlbrk_state") == "5"; }, 120000) &&
		waitFor([&] { return emu.state().find("/pushImageList") != std::string::npos; }, 120000);
	std::this_thread::sleep_for(std::chrono::seconds(3));
	dwlbench::CountedProcess counted(host.pid(), out);
	size_t released0 = signals.count();
	int done = 0;
	if (ready && counted.zero()) {
		for (int i = 0; i < kCountedOpenings; ++i) {
			std::string token = std::string(kToken) + std::to_string(i);
			if (kind == dwlbench::HostKind::Real)
				host.cli("benchdoor " + token);
			else
				host.cli("dialplan exec dwellobroker opendoor," + token + ",1");
			if (!waitFor([&] { return signals.count() >= released0 + static_cast<size_t>(i) + 1; }, 30000))
				break;
			++done;
		}
	}
	// The worker's closing steps of the last opening (its log line) are inside the count.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	long long n = done > 0 ? counted.dump() : -1;
	if (n > 0)
		dwlbench::callgrindKeep(counted.lastDump(), std::string("door-") + (kind == dwlbench::HostKind::Real ? "real" : "standin") + ".cg");
	host.stop();
	if (done != kCountedOpenings || n <= 0) {
		std::printf("  %d of %d counted openings released\n", done, kCountedOpenings);
		return false;
	}
	double module = static_cast<double>(n) / done, post = static_cast<double>(bare[0]) / kCountedOpenings;
	double kept = static_cast<double>(bare[1]) / kCountedOpenings;
	std::printf("  per door opening, the worker's request %s instructions; per bare POST %s (ratio %.3f), with a\n"
		    "  kept CA store %s (ratio %.3f; goal 1.10)\n",
		dwlbench::kiloInstructions(module).c_str(), dwlbench::kiloInstructions(post).c_str(), module / post,
		dwlbench::kiloInstructions(kept).c_str(), module / kept);
	summary.add("door open instructions / bare POST, test CA, " + name, module / post, "x", "<= 1.10", module / post <= 1.10);
	summary.add("door open instructions / bare POST, kept CA store, test CA, " + name, module / kept, "x", "<= 1.10",
		module / kept <= 1.10);
	return true;
}
