// Live video throughput: sim/vsource writes 40960-byte JPEG frames into the video pipe at 100
// frames a second; the module (receiver on sched_video every 10 ms, signature, queue, worker,
// multipart upload over plain HTTP) sends them to the QUV service emulator on loopback. Prints
// the frames per second that arrived signed and good, against the ceiling of 100 that the 10 ms
// receiver sets, and the CPU time per frame of the module's threads (the two scheduler threads
// and the worker) beside that of a bare libcurl MIME upload of a frame of the same size to the
// same endpoint (the benchmark's own thread, one fresh connection per upload, as the module).
//
//   bench_video_frames [--count N]      (N frames, default 1000: ten seconds of video)
// Other arguments (--benchmark_*) are accepted and ignored.
#include "content/request_body.h"
#include "state/cloud_client.h"
#include "module/module.h"
#include "support/emulator.h"
#include "support/temp_root.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"
#include "host/src/pbxhost/embed.h"
#include "bench_root.h"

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

std::string readFile(const std::string &p) {
	std::ifstream in(p, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &p, const std::string &content, mode_t mode) {
	fs::create_directories(fs::path(p).parent_path());
	std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
	chmod(p.c_str(), mode);
}

std::string randomBytes(size_t n) {
	std::random_device rd;
	std::string s(n, '\0');
	for (char &c : s)
		c = static_cast<char>(rd());
	return s;
}

template <typename F> bool waitFor(F cond, int ms) {
	auto until = Clock::now() + std::chrono::milliseconds(ms);
	while (Clock::now() < until) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return cond();
}

int storedState() {
	std::string out = pbxhost::cli("database get mgmt dwlbrk_state");
	size_t at = out.find("Value: ");
	return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
}

// A number in the emulator's "counts" record.
long emulatorCount(const dwltest::Emulator &emu, const char *key) {
	std::string body;
	dwltest::httpRequest("GET", "http://127.0.0.1:" + std::to_string(emu.port()) + "/_sim/state?tail=0", "", &body);
	std::string k = std::string("\"") + key + "\":";
	size_t at = body.find("\"counts\":");
	at = at == std::string::npos ? at : body.find(k, at);
	return at == std::string::npos ? -1 : std::atol(body.c_str() + at + k.size());
}

// CPU time (ns, from /proc/self/task/TID/schedstat) of this process's threads whose name is
// one of names.
long long threadsCpuNs(const std::vector<std::string> &names) {
	long long total = 0;
	DIR *dir = opendir("/proc/self/task");
	if (!dir)
		return -1;
	while (dirent *e = readdir(dir)) {
		if (e->d_name[0] == '.')
			continue;
		std::string base = std::string("/proc/self/task/") + e->d_name;
		std::string comm = readFile(base + "/comm");
		while (!comm.empty() && comm.back() == '\n')
			comm.pop_back();
		if (std::find(names.begin(), names.end(), comm) == names.end())
			continue;
		total += std::atoll(readFile(base + "/schedstat").c_str());
	}
	closedir(dir);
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

} // namespace

int main(int argc, char **argv) {
	int count = 1000;
	for (int i = 1; i < argc; ++i)
		if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc)
			count = std::max(10, std::atoi(argv[++i]));

	dwlbench::BenchRoot benchRoot;
	if (!benchRoot.ok())
		return 1;
	const std::string &root = benchRoot.path();
	writeFile(root + "/etc/lts.secret", randomBytes(32), 0600);
	writeFile(root + "/etc/applts.secret", randomBytes(32), 0600);
	int rc = 1;
	dwltest::Emulator emu(root);
	if (!emu.running() || !emu.installCa()) {
		std::fprintf(stderr, "bench_video_frames: the emulator did not start\n");
		return 1;
	}
	writeFile(root + "/opt/asterisk/etc/asterisk/dwlbroker.conf",
		"[cloud]\nenable = yes\nsrv_url = " + emu.baseUrl() + "\nuid = 0123456789\nphase = 4\nvaltm = 600\n", 0644);
	if (pbxhost::start(root) != 0 || load_module() != 0) {
		std::fprintf(stderr, "bench_video_frames: the module did not load\n");
		pbxhost::stop();
		return 1;
	}
	// Logged in, the follow-ups of the login done, and a nonce handed out: video on.
	bool ready = waitFor([] { return storedState() == E_CL_CLOUD_STATE_LOGIN; }, 20000) &&
		waitFor([&] { return emu.state().find("/pushDoorList") != std::string::npos; }, 20000);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	ready = ready && _dwlBrokerTaskPrepare(E_TASK_NONCE_GET, nullptr, 0) == 1 &&
		waitFor([] {
			char n[kImageNonceSize];
			_imageNonceCopy(n);
			return n[0] != '\0' && !_imageNonceIsNone();
		}, 10000);
	if (!ready) {
		std::fprintf(stderr, "bench_video_frames: the gateway did not log in or got no nonce\n%s\n", emu.output().c_str());
	} else {
		const std::vector<std::string> moduleThreads = {"sched", "_dwlBrokerQUVTh"};
		std::string vlog = root + "/vsource.log";
		long okBefore = emulatorCount(emu, "framesOk");
		long allBefore = emulatorCount(emu, "frames");
		long long cpu0 = threadsCpuNs(moduleThreads);
		long long sched0 = threadsCpuNs({"sched"});
		auto t0 = Clock::now();
		int vs = runVsource(root, count, vlog);
		// The last frame read is uploaded within a few milliseconds; wait until no more come.
		long last = -1;
		waitFor([&] {
			long now = emulatorCount(emu, "frames");
			bool settled = now == last;
			last = now;
			return settled;
		}, 3000);
		auto t1 = Clock::now();
		long long cpu1 = threadsCpuNs(moduleThreads);
		long long sched1 = threadsCpuNs({"sched"});
		long ok = emulatorCount(emu, "framesOk") - okBefore;
		long all = emulatorCount(emu, "frames") - allBefore;
		std::string summary = readFile(vlog);
		double writeSeconds = 0;
		size_t in = summary.find(" bytes, in ");
		if (in != std::string::npos)
			writeSeconds = std::atof(summary.c_str() + in + 11);
		double wall = std::chrono::duration<double>(t1 - t0).count();
		double fps = writeSeconds > 0 ? ok / writeSeconds : 0;
		double moduleUs = ok > 0 ? (cpu1 - cpu0) / 1e3 / ok : 0;
		double schedUs = ok > 0 ? (sched1 - sched0) / 1e3 / ok : 0;

		// Video off, so nothing else runs in the module while the bare uploads are measured.
		_imageNonceReset();
		std::string frame = "\xFF\xD8" + randomBytes(kFrameSize - 4) + "\xFF\xD9";
		std::string url = "http://127.0.0.1:" + std::to_string(emu.port()) + "/quv/pushImage";
		int bareCount = std::min(count, 300), bareFailed = 0;
		for (int i = 0; i < 5; ++i)
			bareUpload(url, frame);
		double b0 = threadCpuNs();
		auto w0 = Clock::now();
		for (int i = 0; i < bareCount; ++i)
			bareFailed += !bareUpload(url, frame);
		double bareUs = (threadCpuNs() - b0) / 1e3 / bareCount;
		double bareWallMs = std::chrono::duration<double, std::milli>(Clock::now() - w0).count() / bareCount;

		double load[3] = {0, 0, 0};
		getloadavg(load, 3);
		std::printf("video source: %d frames of %zu bytes offered at %d/s (vsource exit %d): %s", count, kFrameSize,
			kOfferedFps, vs, summary.c_str());
		std::printf("frames at the emulator: %ld, %ld of them signed and good (%ld dropped on the gateway)\n", all, ok,
			count - all);
		std::printf("sustained: %.1f frames/s good at the emulator over the %.2f s of writing (ceiling %d); %.2f s in all\n",
			fps, writeSeconds, kOfferedFps, wall);
		std::printf("CPU per frame, module threads: %.0f us (scheduler threads with the receiver %.0f us, worker %.0f us)\n",
			moduleUs, schedUs, moduleUs - schedUs);
		std::printf("CPU per frame, bare libcurl MIME upload (fresh connection): %.0f us (%.2f ms wall, %d uploads%s)\n",
			bareUs, bareWallMs, bareCount, bareFailed ? ", some failed" : "");
		std::printf("ratio module / bare CPU: %.2f\n", bareUs > 0 ? moduleUs / bareUs : 0.0);
		std::printf("machine load average: %.2f %.2f %.2f on %u cores\n", load[0], load[1], load[2],
			std::thread::hardware_concurrency());
		rc = (vs == 0 && ok > 0 && bareFailed == 0) ? 0 : 1;
	}
	unload_module();
	pbxhost::stop();
	return rc;
}
