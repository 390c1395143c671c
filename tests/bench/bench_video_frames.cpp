// Live video: sim/vsource writes 40960-byte JPEG frames into the video pipe at 100 frames a
// second; the module (receiver on sched_video every 10 ms, signature, queue, worker, multipart
// upload over plain HTTP) sends them to the QUV service emulator on loopback. The host with the
// module runs as a child process, the stand-in and the real PBX 1.8 one after the other, and
// its CPU is read from /proc (all its threads, schedstat).
//
// Interleaved with the module's blocks of video, in the same run: blocks of a bare libcurl
// MIME upload of a frame of the same size to the same endpoint, one fresh connection each, as
// the module sends them, paced at the module's rate (one upload every 10 ms on a fixed
// schedule); its CPU is the uploading thread's. Prints the frames per second that arrived
// signed and good against the ceiling of 100 that the 10 ms receiver sets, the frames dropped,
// and the CPU per frame of both with the ratio (goal: the module at 1.3 of the bare upload or
// less), medians over the blocks with p10/p90.
//
//   bench_video_frames [--blocks N] [--host standin|real|both]
//       N blocks of 100 frames (one second) of each kind per host, default 10.
// Other arguments (--benchmark_*) are accepted and ignored.
#include "support/emulator.h"
#include "support/temp_root.h"
#include "bench_host.h"
#include "bench_report.h"
#include "bench_root.h"
#include "bench_wait.h"

#include <curl/curl.h>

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


void writeFile(const std::string &p, const std::string &content, mode_t mode) {
	fs::create_directories(fs::path(p).parent_path());
	std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
	chmod(p.c_str(), mode);
}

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

// One bare multipart upload of the frame over a fresh connection. true when completed.
bool bareUpload(const std::string &url, const std::string &frame) {
	CURL *c = curl_easy_init();
	curl_slist *h = curl_slist_append(nullptr, "quvSignatur;");
	curl_mime *form = curl_mime_init(c);
	curl_mimepart *part = curl_mime_addpart(form);
	curl_mime_name(part, "udid");
	curl_mime_data(part, "0123456789", CURL_ZERO_TERMINATED);
	part = curl_mime_addpart(form);
	curl_mime_name(part, "file");
	curl_mime_filename(part, "camera.jpg");
	curl_mime_data(part, frame.data(), frame.size());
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

// Runs sim/vsource; its summary line on standard error goes to log. Exit status, -1 if it
// could not be started.
int runVsource(const std::string &root, int count, const std::string &log) {
	std::vector<std::string> args = {dwltest::sourceDir() + "/sim/vsource", root, "--rate", std::to_string(kOfferedFps),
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
	if (rc != 0)
		return -1;
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

// One host: blocks of module video and of paced bare uploads, in turn. true when measured.
bool measureHost(dwlbench::HostKind kind, int blocks, dwlbench::Summary &summary) {
	std::printf("\n== %s as the host\n", dwlbench::hostName(kind));
	dwlbench::BenchRoot benchRoot;
	if (!benchRoot.ok())
		return false;
	const std::string &root = benchRoot.path();
	writeFile(root + "/etc/lts.secret", randomBytes(32), 0600);
	writeFile(root + "/etc/applts.secret", randomBytes(32), 0600);
	dwltest::Emulator emu(root);
	if (!emu.running() || !emu.installCa()) {
		std::printf("  the emulator did not start\n");
		return false;
	}
	writeFile(root + "/opt/asterisk/etc/asterisk/dwlbroker.conf",
		"[cloud]\nenable = yes\nsrv_url = " + emu.baseUrl() + "\nuid = 0123456789\nphase = 4\nvaltm = 600\n", 0644);
	dwlbench::HostProcess host(kind, root, dwltest::sourceDir(), dwlbench::buildDir());
	if (!host.available()) {
		std::printf("  skipped: %s\n", host.why().c_str());
		summary.skip(std::string("live video CPU / bare paced upload, ") + dwlbench::hostName(kind), host.why());
		return true;
	}
	if (!host.start()) {
		std::printf("  the host did not start: %s\n", host.why().c_str());
		return false;
	}
	bool ready = waitFor([&] { return host.dbGet("mgmt", "dwlbrk_state") == "5"; }, 30000) &&
		waitFor([&] { return emu.state().find("/pushImageList") != std::string::npos; }, 30000);
	// A nonce: video on. Asked through the command pipe (E_TASK_NONCE_GET), as a local
	// process of the gateway asks for cloud work.
	if (ready) {
		int fd = open((root + "/tmp/cmd.fifo").c_str(), O_WRONLY | O_NONBLOCK);
		ready = fd >= 0 && write(fd, "\x07", 1) == 1;
		if (fd >= 0)
			close(fd);
		ready = ready && waitFor([&] { return emu.state().find("/getImageNonce") != std::string::npos; }, 10000);
	}
	if (!ready) {
		std::printf("  the gateway did not log in or got no nonce\n%s\n", dwlbench::fileText(root + "/host-output.log").c_str());
		return false;
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));

	const int perBlock = kOfferedFps; // one second of video
	std::string frame = "\xFF\xD8" + randomBytes(kFrameSize - 4) + "\xFF\xD9";
	std::string url = "http://127.0.0.1:" + std::to_string(emu.port()) + "/quv/pushImage";
	for (int i = 0; i < 5; ++i)
		bareUpload(url, frame);
	std::vector<double> moduleUs, bareUs, fps;
	long offered = 0, arrived = 0, good = 0;
	int bareFailed = 0, vsFailed = 0;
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
	Spread m = spread(moduleUs), bare = spread(bareUs), f = spread(fps);
	double ratio = bare.median > 0 ? m.median / bare.median : 0;
	std::printf("  %d blocks of %d frames of %zu bytes offered at %d/s, each followed by %d paced bare uploads\n", blocks,
		perBlock, kFrameSize, kOfferedFps, perBlock);
	std::printf("  load before %s, after %s\n", loadBefore.c_str(), loadAfter.c_str());
	std::printf("  frames: %ld offered, %ld at the emulator, %ld signed and good, %ld dropped on the gateway%s\n",
		offered, arrived, good, offered - arrived, vsFailed ? " (the video source failed)" : "");
	std::printf("  sustained, frames/s good per block      %5.1f (p10 %5.1f, p90 %5.1f; ceiling %d)\n", f.median, f.p10,
		f.p90, kOfferedFps);
	std::printf("  CPU per frame, the whole host           %s\n", show(m, "us").c_str());
	std::printf("  CPU per frame, bare MIME upload paced   %s%s\n", show(bare, "us").c_str(),
		bareFailed ? "  (some uploads failed)" : "");
	std::printf("  ratio host / bare                       %.2f (goal 1.3)\n", ratio);
	std::string name = dwlbench::hostName(kind);
	summary.add("live video CPU per frame / bare paced upload, " + name, ratio, "x", "<= 1.30", ratio <= 1.3);
	summary.add("live video frames/s good (100 offered), " + name, f.median, "fps", ">= 100, 0 dropped",
		f.median >= 99.5 && offered == arrived);
	host.stop();
	return vsFailed == 0 && bareFailed == 0 && good > 0;
}

} // namespace

int main(int argc, char **argv) {
	int blocks = 10;
	std::string hosts = "both";
	for (int i = 1; i < argc; ++i) {
		if (std::strcmp(argv[i], "--blocks") == 0 && i + 1 < argc)
			blocks = std::max(1, std::atoi(argv[++i]));
		else if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc)
			hosts = argv[++i];
	}
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	dwlbench::Summary summary("bench_video_frames");
	std::printf("method: the host with the module as a child process, logged in, video on; blocks of one second of\n"
		    "        video from sim/vsource and blocks of as many bare uploads paced at the module's rate, in turn;\n"
		    "        the host's CPU from /proc (all threads), the bare upload's from its thread's CPU clock\n");
	std::printf("machine: load average %s on %u cores\n", dwlbench::loadAverage().c_str(), std::thread::hardware_concurrency());
	bool ok = true;
	if (hosts == "both" || hosts == "standin")
		ok = measureHost(dwlbench::HostKind::Standin, blocks, summary) && ok;
	if (hosts == "both" || hosts == "real")
		ok = measureHost(dwlbench::HostKind::Real, blocks, summary) && ok;
	std::printf("\nload average after: %s\n", dwlbench::loadAverage().c_str());
	summary.write();
	return ok ? 0 : 1;
}
