// Live video: sim/vsource writes 40960-byte JPEG frames into the video pipe at 100 frames a
// second; the module (receiver on sched_video every 10 ms, signature, queue, worker, multipart
// upload over plain HTTP) sends them to the QUV service emulator on loopback. The host with the
// module runs as a child process, the stand-in and the real PBX 1.8 one after the other, and
// its CPU is read from /proc (all its threads, schedstat).
//
// Interleaved with the module's blocks of video, in the same run, two references, each on a
// thread of this program whose CPU is its thread's CPU clock:
// - the frame's floor: the same video source writes the same frames at the same pace into a
//   named pipe of this program's own; the thread reads each frame whole from the pipe (its
//   length, then its 40960 bytes) and uploads it from its read buffer as the same multipart
//   form (parts "udid" and "file" "camera.jpg", a 56-character signature line) over a fresh
//   connection: the physical work of a frame that the module must do as well (goal: the
//   module at 1.15 of it or less);
// - the bare upload: a MIME upload of a frame of the same size from memory to the same
//   endpoint, one fresh connection each, paced at the module's rate (one upload every 10 ms on
//   a fixed schedule) (goal: 1.3 or less).
// Prints the frames per second that arrived signed and good against the ceiling of 100 that
// the 10 ms receiver sets, the frames dropped, and the CPU per frame of the three with the
// ratios, medians over the blocks with p10/p90.
//
// Then the same in instructions, counted by callgrind (bench_instructions.h), which the load
// does not move: the host started again under callgrind, idle for a few seconds (its idle
// instructions a second) and then given frames at 10 a second, slow enough that the counted
// host drops none; a frame's instructions are the host's over the frames less its idle rate
// over the same time (the 10 ms wake-ups are the idle figure's, bench_idle). The references
// are counted in this program run again under callgrind, the instructions of their per-frame
// function alone.
//
//   bench_video_frames [--blocks N] [--host standin|real|both] [--no-count]
//       N blocks of 100 frames (one second) of each kind per host, default 10; --no-count
//       leaves out the instruction counts.
// Other arguments (--benchmark_*) are accepted and ignored.
#include "support/emulator.h"
#include "support/temp_root.h"
#include "bench_gateway.h"
#include "bench_host.h"
#include "bench_instructions.h"
#include "bench_report.h"
#include "bench_root.h"
#include "bench_wait.h"

#include <curl/curl.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFrameSize = 40960;
constexpr int kOfferedFps = 100;

using bench::randomBytes;

template <typename F> bool waitFor(F cond, int ms) { return bench::waitFor(cond, ms, 5); }

// A number in the emulator's "counts" record.
long emulatorCount(const dwltest::Emulator &emu, const char *key) {
	std::string body;
	dwltest::httpRequest("GET", "http://127.0.0.1:" + std::to_string(emu.port()) + "/_sim/state?tail=0", "", &body);
	std::string k = std::string("\"") + key + "\":";
	size_t at = body.find("\"counts\":");
	at = at == std::string::npos ? at : body.find(k, at);
	return at == std::string::npos ? -1 : std::atol(body.c_str() + at + k.size());
}

// CPU time (ns) of every thread of a process, from /proc.
long long processCpuNs(pid_t pid) {
	long long total = 0;
	for (auto &[tid, t] : dwlbench::threadsOf(pid))
		total += t.ns;
	return total;
}

double threadCpuNs() {
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return ts.tv_sec * 1e9 + ts.tv_nsec;
}

size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

// A signature line of the module's length ("quvSignatur:" and 44 Base64 characters) that the
// emulator reads as no signature.
const char kFloorSignature[] = "quvSignatur:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
static_assert(sizeof kFloorSignature - 1 == 56, "the module's signature line has 56 characters");

// One upload of the module's form over a fresh connection: the signature line, the part "udid"
// and the part "file" ("camera.jpg"), whose content fill(part) gives. true when completed.
template <typename Fill> bool formUpload(const std::string &url, const char *header, Fill fill) {
	CURL *c = curl_easy_init();
	curl_slist *h = curl_slist_append(nullptr, header);
	curl_mime *form = curl_mime_init(c);
	curl_mimepart *part = curl_mime_addpart(form);
	curl_mime_name(part, "udid");
	curl_mime_data(part, "0123456789", CURL_ZERO_TERMINATED);
	part = curl_mime_addpart(form);
	curl_mime_name(part, "file");
	curl_mime_filename(part, "camera.jpg");
	fill(part);
	curl_easy_setopt(c, CURLOPT_URL, url.c_str());
	curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
	curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
	curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
	CURLcode rc = curl_easy_perform(c);
	curl_mime_free(form);
	curl_slist_free_all(h);
	curl_easy_cleanup(c);
	return rc == CURLE_OK;
}

// One bare multipart upload of the frame from memory (the library copies it into the form).
__attribute__((noinline)) bool bareUpload(const std::string &url, const std::string &frame) {
	return formUpload(url, "quvSignatur;", [&](curl_mimepart *part) { curl_mime_data(part, frame.data(), frame.size()); });
}

// The frame's bytes as the floor's upload reads them: straight from its read buffer.
struct FloorSource {
	const unsigned char *data;
	size_t size, pos;
};

size_t floorRead(char *buffer, size_t size, size_t count, void *arg) {
	auto *src = static_cast<FloorSource *>(arg);
	size_t n = std::min(size * count, src->size - src->pos);
	std::memcpy(buffer, src->data + src->pos, n);
	src->pos += n;
	return n;
}

int floorSeek(void *arg, curl_off_t offset, int origin) {
	auto *src = static_cast<FloorSource *>(arg);
	if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > src->size)
		return CURL_SEEKFUNC_CANTSEEK;
	src->pos = static_cast<size_t>(offset);
	return CURL_SEEKFUNC_OK;
}

// Reads exactly n bytes from the blocking pipe; false at its end.
bool readExact(int fd, unsigned char *to, size_t n) {
	while (n > 0) {
		ssize_t got = read(fd, to, n);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return false;
		to += got;
		n -= static_cast<size_t>(got);
	}
	return true;
}

// The floor of one frame: its length and bytes read whole from the pipe, then uploaded from
// the read buffer as the module's form over a fresh connection. 1 uploaded, 0 the upload
// failed, -1 the pipe has ended.
__attribute__((noinline)) int floorFrame(int fd, unsigned char *buf, const std::string &url) {
	unsigned char len[2];
	if (!readExact(fd, len, 2))
		return -1;
	size_t n = len[0] | (static_cast<size_t>(len[1]) << 8);
	if (n > kFrameSize || !readExact(fd, buf, n))
		return -1;
	FloorSource src{buf, n, 0};
	return formUpload(url, kFloorSignature, [&](curl_mimepart *part) {
		curl_mime_data_cb(part, static_cast<curl_off_t>(n), floorRead, floorSeek, nullptr, &src);
	}) ? 1 : 0;
}

// Starts sim/vsource writing count frames at fps into ROOT/tmp/vframe.fifo; its summary line
// on standard error goes to log. The process id, -1 if it could not be started.
pid_t startVsource(const std::string &root, int count, int fps, const std::string &log) {
	std::vector<std::string> args = {dwltest::sourceDir() + "/sim/vsource", root, "--rate", std::to_string(fps),
		"--count", std::to_string(count), "--size", std::to_string(kFrameSize)};
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	pid_t pid = -1;
	int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	return rc == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
	if (pid < 0)
		return -1;
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs sim/vsource to its end. Exit status, -1 if it could not be started.
int runVsource(const std::string &root, int count, const std::string &log, int fps = kOfferedFps) {
	return waitExit(startVsource(root, count, fps, log));
}

// count frames through the floor at fps: the source started on FLOORROOT/tmp/vframe.fifo,
// the pipe read and every frame uploaded on this thread. Frames uploaded; *failed counts the
// uploads that failed and a source that failed.
int floorRun(const std::string &floorRoot, const std::string &url, int count, int fps, int *failed) {
	std::string pipe = floorRoot + "/tmp/vframe.fifo";
	fs::create_directories(floorRoot + "/tmp");
	if (access(pipe.c_str(), F_OK) != 0 && mkfifo(pipe.c_str(), 0600) != 0) {
		++*failed;
		return 0;
	}
	pid_t source = startVsource(floorRoot, count, fps, floorRoot + "/vsource.log");
	// Blocks until the source opens its end (the source waits for a reader).
	int fd = source < 0 ? -1 : open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
	std::vector<unsigned char> buf(kFrameSize);
	int done = 0;
	while (fd >= 0) {
		int r = floorFrame(fd, buf.data(), url);
		if (r < 0)
			break;
		done += r;
		*failed += r == 0;
	}
	if (fd >= 0)
		close(fd);
	if (waitExit(source) != 0)
		++*failed;
	return done;
}

// The counted run of the references (this program under callgrind, --count-references): n
// bare uploads, a dump, n floor frames, a dump. Exit status.
int countReferences(const std::string &url, const std::string &floorRoot, int n) {
	std::string frame = "\xFF\xD8" + randomBytes(kFrameSize - 4) + "\xFF\xD9";
	bareUpload(url, frame); // the library's first-use work (its global setup) stays out
	CALLGRIND_ZERO_STATS;
	int failed = 0;
	for (int i = 0; i < n; ++i)
		failed += !bareUpload(url, frame);
	CALLGRIND_DUMP_STATS_AT("bare uploads");
	int got = floorRun(floorRoot, url, n, kOfferedFps, &failed);
	CALLGRIND_DUMP_STATS_AT("floor frames");
	if (failed == 0 && got == n)
		return 0;
	std::fprintf(stderr, "%d of %d floor frames uploaded, %d failures; the video source: %s\n", got, n, failed,
		dwlbench::fileText(floorRoot + "/vsource.log").c_str());
	return 1;
}

// The references' instructions, per bare upload and per floor frame, each counted in its own
// function alone; -1 where not counted.
struct RefCounts {
	double bare = -1, floor = -1;
};

RefCounts countReferencesOutside(const std::string &url, const std::string &floorRoot, int n) {
	RefCounts rc;
	fs::create_directories(floorRoot);
	std::string out = floorRoot + "/references.cg";
	char self[4096];
	ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
	if (len <= 0)
		return rc;
	std::vector<std::string> cmd = dwlbench::callgrindCommand(out,
		{"--collect-atstart=no", "--toggle-collect=*bareUpload*", "--toggle-collect=*floorFrame*"});
	for (const std::string &a : {std::string(self, static_cast<size_t>(len)), std::string("--count-references"), url,
		     floorRoot, std::to_string(n)})
		cmd.push_back(a);
	if (dwlbench::runCapture(cmd, nullptr, floorRoot + "/references.err") != 0) {
		std::printf("  the counted references failed:\n%s%s\n", dwlbench::fileText(floorRoot + "/references.err").c_str(),
			dwlbench::fileText(out + ".log").c_str());
		return rc;
	}
	std::vector<long long> dumps = dwlbench::callgrindDumps(out);
	dwlbench::callgrindKeep(out + ".1", "video-bare-upload.cg");
	dwlbench::callgrindKeep(out + ".2", "video-floor.cg");
	if (dumps.size() >= 2 && dumps[0] > 0 && dumps[1] > 0) {
		rc.bare = static_cast<double>(dumps[0]) / n;
		rc.floor = static_cast<double>(dumps[1]) / n;
	}
	return rc;
}

struct Spread {
	double p10 = 0, median = 0, p90 = 0;
};

Spread spread(std::vector<double> v) {
	Spread s;
	if (v.empty())
		return s;
	std::sort(v.begin(), v.end());
	auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1) + 0.5)]; };
	s.p10 = at(0.1);
	s.median = at(0.5);
	s.p90 = at(0.9);
	return s;
}

std::string show(const Spread &s, const char *unit) {
	char text[96];
	std::snprintf(text, sizeof text, "%7.0f %s (p10 %7.0f, p90 %7.0f)", s.median, unit, s.p10, s.p90);
	return text;
}

// Logged in, follow-ups done, and a nonce from the service (video on): asked through the
// command pipe (E_TASK_NONCE_GET), as a local process of the gateway asks for cloud work.
// slow: the host runs under callgrind. true when ready.
bool videoOn(dwlbench::HostProcess &host, dwltest::Emulator &emu, const std::string &root, bool slow) {
	int scale = slow ? 4 : 1;
	if (!waitFor([&] { return host.dbGet("mgmt", "dwlbrk_state") == "5"; }, 30000 * scale) ||
		!waitFor([&] { return emu.state().find("/pushImageList") != std::string::npos; }, 30000 * scale))
		return false;
	// The follow-ups of the login are over when the service has seen no request for a while.
	long last = -1;
	waitFor([&] {
		long now = emulatorCount(emu, "requests");
		bool settled = now == last;
		last = now;
		if (!settled)
			std::this_thread::sleep_for(std::chrono::milliseconds(400 * scale));
		return settled;
	}, 20000 * scale);
	long before = emulatorCount(emu, "requests");
	int fd = open((root + "/tmp/cmd.fifo").c_str(), O_WRONLY | O_NONBLOCK);
	bool asked = fd >= 0 && write(fd, "\x07", 1) == 1;
	if (fd >= 0)
		close(fd);
	if (!asked || !waitFor([&] { return emulatorCount(emu, "requests") > before; }, 10000 * scale))
		return false;
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	return true;
}

// The module's instructions per frame: the host started again in the root under callgrind,
// its idle instructions a second counted over a few seconds, then frames at a pace the counted
// host keeps up with. -1 when not counted (*why says why).
constexpr int kCountedFrames = 30;
constexpr int kCountedFps = 10;

double countModule(dwlbench::HostKind kind, const std::string &root, dwltest::Emulator &emu, std::string *why) {
	std::string out = root + "/host.cg";
	dwlbench::HostProcess host(kind, root, dwltest::sourceDir(), dwlbench::buildDir());
	host.setWrapper(dwlbench::callgrindCommand(out));
	if (!host.start()) {
		*why = "the host did not start under callgrind";
		return -1;
	}
	if (!videoOn(host, emu, root, true)) {
		*why = "the counted host did not log in or got no nonce";
		return -1;
	}
	dwlbench::CountedProcess counted(host.pid(), out);
	auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
	auto t0 = Clock::now();
	bool ok = counted.zero();
	std::this_thread::sleep_for(std::chrono::seconds(3));
	long long idle = ok ? counted.dump() : -1;
	double idleRate = idle / seconds(t0, Clock::now());

	long ok0 = emulatorCount(emu, "framesOk"), all0 = emulatorCount(emu, "frames");
	auto t1 = Clock::now();
	ok = idle >= 0 && counted.zero();
	int vs = ok ? runVsource(root, kCountedFrames, root + "/vsource-counted.log", kCountedFps) : -1;
	waitFor([&] { return emulatorCount(emu, "frames") - all0 >= kCountedFrames; }, 20000);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	long long video = ok ? counted.dump() : -1;
	if (video >= 0)
		dwlbench::callgrindKeep(counted.lastDump(), std::string("video-") + (kind == dwlbench::HostKind::Real ? "real" : "standin") + ".cg");
	double window = seconds(t1, Clock::now());
	long okN = emulatorCount(emu, "framesOk") - ok0, allN = emulatorCount(emu, "frames") - all0;
	host.stop();
	if (vs != 0 || video < 0 || okN <= 0) {
		*why = "the counted frames did not arrive";
		return -1;
	}
	if (allN != kCountedFrames)
		std::printf("  (the counted host dropped %ld of %d frames)\n", kCountedFrames - allN, kCountedFrames);
	std::printf("  counted host: idle %s instructions/s; %ld frames in %.1f s: %s instructions in all\n",
		dwlbench::kiloInstructions(idleRate).c_str(), okN, window, dwlbench::kiloInstructions(static_cast<double>(video)).c_str());
	return (static_cast<double>(video) - idleRate * window) / static_cast<double>(okN);
}

// One host: blocks of module video, of the frame floor and of paced bare uploads, in turn;
// then the instruction counts. true when measured.
bool measureHost(dwlbench::HostKind kind, int blocks, bool count, dwlbench::Summary &summary) {
	std::printf("\n== %s as the host\n", dwlbench::hostName(kind));
	dwlbench::BenchRoot benchRoot;
	if (!benchRoot.ok())
		return false;
	const std::string &root = benchRoot.path();
	dwltest::Emulator emu(root);
	if (!emu.running() || !dwlbench::gatewayFiles(root, emu)) {
		std::printf("  the emulator did not start\n");
		return false;
	}
	std::string name = dwlbench::hostName(kind);
	dwlbench::HostProcess host(kind, root, dwltest::sourceDir(), dwlbench::buildDir());
	if (!host.available()) {
		std::printf("  skipped: %s\n", host.why().c_str());
		summary.skip("live video CPU / frame floor, " + name, host.why());
		return true;
	}
	if (!host.start()) {
		std::printf("  the host did not start: %s\n", host.why().c_str());
		return false;
	}
	if (!videoOn(host, emu, root, false)) {
		std::printf("  the gateway did not log in or got no nonce\n%s\n", dwlbench::fileText(root + "/host-output.log").c_str());
		return false;
	}

	const int perBlock = kOfferedFps; // one second of video
	std::string frame = "\xFF\xD8" + randomBytes(kFrameSize - 4) + "\xFF\xD9";
	std::string url = "http://127.0.0.1:" + std::to_string(emu.port()) + "/quv/pushImage";
	std::string floorRoot = root + "/floor";
	for (int i = 0; i < 5; ++i)
		bareUpload(url, frame);
	std::vector<double> moduleUs, floorUs, bareUs, fps;
	long offered = 0, arrived = 0, good = 0;
	int bareFailed = 0, floorFailed = 0, vsFailed = 0;
	std::string loadBefore = dwlbench::loadAverage();
	std::string vlog = root + "/vsource.log";
	for (int b = 0; b < blocks; ++b) {
		// The module's block: one second of video, then until the last frame is in.
		long ok0 = emulatorCount(emu, "framesOk"), all0 = emulatorCount(emu, "frames");
		long long c0 = processCpuNs(host.pid());
		vsFailed += runVsource(root, perBlock, vlog) != 0;
		long last = -1;
		waitFor([&] {
			long now = emulatorCount(emu, "frames");
			bool settled = now == last;
			last = now;
			return settled;
		}, 3000);
		long long c1 = processCpuNs(host.pid());
		long okN = emulatorCount(emu, "framesOk") - ok0, allN = emulatorCount(emu, "frames") - all0;
		offered += perBlock;
		arrived += allN;
		good += okN;
		if (okN > 0)
			moduleUs.push_back((c1 - c0) / 1e3 / okN);
		std::string summaryLine = dwlbench::fileText(vlog);
		size_t in = summaryLine.find(" bytes, in ");
		double writeSeconds = in == std::string::npos ? 0 : std::atof(summaryLine.c_str() + in + 11);
		if (writeSeconds > 0)
			fps.push_back(okN / writeSeconds);

		// The floor's block: the same source and pace into this thread's own pipe.
		double f0 = threadCpuNs();
		int floorDone = floorRun(floorRoot, url, perBlock, kOfferedFps, &floorFailed);
		if (floorDone > 0)
			floorUs.push_back((threadCpuNs() - f0) / 1e3 / floorDone);

		// The bare block: as many uploads at the module's rate, on a fixed 10 ms schedule.
		double b0 = threadCpuNs();
		auto next = Clock::now();
		for (int i = 0; i < perBlock; ++i) {
			std::this_thread::sleep_until(next);
			next += std::chrono::milliseconds(1000 / kOfferedFps);
			bareFailed += !bareUpload(url, frame);
		}
		bareUs.push_back((threadCpuNs() - b0) / 1e3 / perBlock);
	}
	std::string loadAfter = dwlbench::loadAverage();
	host.stop();
	Spread m = spread(moduleUs), fl = spread(floorUs), bare = spread(bareUs), f = spread(fps);
	double ratioFloor = fl.median > 0 ? m.median / fl.median : 0;
	double ratio = bare.median > 0 ? m.median / bare.median : 0;
	std::printf("  %d blocks of %d frames of %zu bytes offered at %d/s, each followed by %d floor frames and %d paced bare uploads\n",
		blocks, perBlock, kFrameSize, kOfferedFps, perBlock, perBlock);
	std::printf("  load before %s, after %s\n", loadBefore.c_str(), loadAfter.c_str());
	std::printf("  frames: %ld offered, %ld at the emulator, %ld signed and good, %ld dropped on the gateway%s\n",
		offered, arrived, good, offered - arrived, vsFailed ? " (the video source failed)" : "");
	std::printf("  sustained, frames/s good per block      %5.1f (p10 %5.1f, p90 %5.1f; ceiling %d)\n", f.median, f.p10,
		f.p90, kOfferedFps);
	std::printf("  CPU per frame, the whole host           %s\n", show(m, "us").c_str());
	std::printf("  CPU per frame, the floor (pipe, upload) %s%s\n", show(fl, "us").c_str(),
		floorFailed ? "  (some failed)" : "");
	std::printf("  CPU per frame, bare MIME upload paced   %s%s\n", show(bare, "us").c_str(),
		bareFailed ? "  (some uploads failed)" : "");
	std::printf("  ratio host / floor                      %.2f (goal 1.15)\n", ratioFloor);
	std::printf("  ratio host / bare                       %.2f (goal 1.3)\n", ratio);

	bool counted = true;
	RefCounts refs;
	double mod = -1;
	if (count) {
		std::printf("  instructions (callgrind), %d frames at %d/s into the counted host, %d of each reference:\n",
			kCountedFrames, kCountedFps, kCountedFrames);
		refs = countReferencesOutside(url, root + "/floor-counted", kCountedFrames);
		std::string why;
		mod = countModule(kind, root, emu, &why);
		counted = refs.bare > 0 && refs.floor > 0 && mod > 0;
		if (!counted) {
			std::printf("  not counted: %s\n", why.empty() ? "the references failed" : why.c_str());
			summary.skip("live video instructions per frame / frame floor, " + name, why.empty() ? "the references failed" : why);
		} else {
			std::printf("  instructions per frame, the host        %s\n", dwlbench::kiloInstructions(mod).c_str());
			std::printf("  instructions per frame, the floor       %s\n", dwlbench::kiloInstructions(refs.floor).c_str());
			std::printf("  instructions per bare upload            %s\n", dwlbench::kiloInstructions(refs.bare).c_str());
			std::printf("  ratio host / floor %.3f (goal 1.15), host / bare %.3f (goal 1.3)\n", mod / refs.floor,
				mod / refs.bare);
		}
	}
	// Each time ratio with the instruction ratio of the same two beside it.
	summary.add("live video CPU per frame / frame floor, " + name, ratioFloor, "x", "<= 1.15", ratioFloor <= 1.15);
	if (counted && count)
		summary.add("live video instructions per frame / frame floor, " + name, mod / refs.floor, "x", "<= 1.15",
			mod / refs.floor <= 1.15);
	summary.add("live video CPU per frame / bare paced upload, " + name, ratio, "x", "<= 1.30", ratio <= 1.3);
	if (counted && count)
		summary.add("live video instructions per frame / bare upload, " + name, mod / refs.bare, "x", "<= 1.30",
			mod / refs.bare <= 1.3);
	summary.add("live video frames/s good (100 offered), " + name, f.median, "fps", ">= 100, 0 dropped",
		f.median >= 99.5 && offered == arrived);
	return vsFailed == 0 && bareFailed == 0 && floorFailed == 0 && good > 0 && counted;
}

} // namespace

int main(int argc, char **argv) {
	int blocks = 10;
	bool count = true;
	std::string hosts = "both";
	for (int i = 1; i < argc; ++i) {
		if (std::strcmp(argv[i], "--count-references") == 0 && i + 3 < argc)
			return countReferences(argv[i + 1], argv[i + 2], std::max(1, std::atoi(argv[i + 3])));
		if (std::strcmp(argv[i], "--blocks") == 0 && i + 1 < argc)
			blocks = std::max(1, std::atoi(argv[++i]));
		else if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc)
			hosts = argv[++i];
		else if (std::strcmp(argv[i], "--no-count") == 0)
			count = false;
	}
	if (count && !dwlbench::callgrindAvailable()) {
		std::printf("valgrind (callgrind) not found: no instruction counts\n");
		count = false;
	}
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	dwlbench::Summary summary("bench_video_frames");
	std::printf("method: the host with the module as a child process, logged in, video on; blocks of one second of\n"
		    "        video from sim/vsource, of as many frames from the same source through this program's own\n"
		    "        pipe and upload (the floor), and of as many bare uploads paced at the module's rate, in turn;\n"
		    "        the host's CPU from /proc (all threads), the references' from their thread's CPU clock;\n"
		    "        then instructions per frame counted by callgrind\n");
	std::printf("machine: load average %s on %u cores\n", dwlbench::loadAverage().c_str(), std::thread::hardware_concurrency());
	bool ok = true;
	if (hosts == "both" || hosts == "standin")
		ok = measureHost(dwlbench::HostKind::Standin, blocks, count, summary) && ok;
	if (hosts == "both" || hosts == "real")
		ok = measureHost(dwlbench::HostKind::Real, blocks, count, summary) && ok;
	std::printf("\nload average after: %s\n", dwlbench::loadAverage().c_str());
	summary.write();
	return ok ? 0 : 1;
}
