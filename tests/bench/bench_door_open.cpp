// Door-open latency: from an E_TASK_DOOR_OPEN task being queued to "DWELLO_DOOR_RELEASE" on
// the signal pipe, through the module (queue, worker, HTTPS request with a fresh connection,
// answer handling, TAN proof check, signal), against the QUV service emulator on loopback.
// Beside it, in the same run: a bare libcurl POST of the same kind of body with the same
// headers to the same endpoint over a fresh TLS connection. Prints the medians and the ratio.
//
//   bench_door_open [--count N]      (N door openings and N bare requests, default 60)
// Other arguments (--benchmark_*) are accepted and ignored.
#include "common/bounded_text.h"
#include "lifecycle/cloud_client.h"
#include "lifecycle/module.h"
#include "protocol/tan.h"
#include "support/emulator.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"
#include "host/src/pbxhost/embed.h"

#include <curl/curl.h>
#include <mbedtls/base64.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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

std::string base64(const std::string &raw) {
	unsigned char out[128];
	size_t len = 0;
	mbedtls_base64_encode(out, sizeof out, &len, reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
	return std::string(reinterpret_cast<char *>(out), len);
}

template <typename F> bool waitFor(F cond, int ms) {
	auto until = Clock::now() + std::chrono::milliseconds(ms);
	while (Clock::now() < until) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return cond();
}

double median(std::vector<double> v) {
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

// One bare POST over a fresh TLS connection; milliseconds, or -1 on failure.
double barePost(const std::string &url, const std::string &ca, const std::string &auth, const std::string &body) {
	auto t0 = Clock::now();
	CURL *c = curl_easy_init();
	curl_slist *h = curl_slist_append(nullptr, "Content-Type: application/json");
	h = curl_slist_append(h, ("authorization: " + auth).c_str());
	curl_easy_setopt(c, CURLOPT_URL, url.c_str());
	curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
	curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
	curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
	curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
	curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
	curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
	CURLcode rc = curl_easy_perform(c);
	curl_slist_free_all(h);
	curl_easy_cleanup(c);
	auto t1 = Clock::now();
	return rc == CURLE_OK ? std::chrono::duration<double, std::milli>(t1 - t0).count() : -1;
}

int storedState() {
	std::string out = pbxhost::cli("database get mgmt dwlbrk_state");
	size_t at = out.find("Value: ");
	return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
}

} // namespace

int main(int argc, char **argv) {
	int count = 60;
	for (int i = 1; i < argc; ++i)
		if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc)
			count = std::max(1, std::atoi(argv[++i]));

	char tmpl[] = "/tmp/dwlbench-XXXXXX";
	if (!mkdtemp(tmpl))
		return 1;
	const std::string root = tmpl;
	// The root (with its secrets) goes on every way out.
	struct RootRemoval {
		const std::string &path;
		~RootRemoval() {
			std::error_code ec;
			fs::remove_all(path, ec);
		}
	} rootRemoval{root};
	for (const char *dir : {"/tmp", "/etc/ca", "/data/pic_storage", "/opt/asterisk/etc/asterisk", "/opt/asterisk/sbin",
		     "/var/lib/asterisk", "/var/log/asterisk", "/var/run/asterisk"})
		fs::create_directories(root + dir);
	setenv("DWLBROKER_ROOT", root.c_str(), 1);
	writeFile(root + "/etc/lts.secret", randomBytes(32), 0600);
	writeFile(root + "/etc/applts.secret", randomBytes(32), 0600);
	int rc = 1;
	{
		dwltest::Emulator emu(root);
		if (!emu.running() || !emu.installCa()) {
			std::fprintf(stderr, "bench_door_open: the emulator did not start\n");
			return 1;
		}
		writeFile(root + "/opt/asterisk/etc/asterisk/dwlbroker.conf",
			"[cloud]\nenable = yes\nsrv_url = " + emu.baseUrl() + "\nuid = 0123456789\nphase = 4\nvaltm = 600\n", 0644);
		std::string signalPath = root + "/tmp/dwellosignal.fifo";
		mkfifo(signalPath.c_str(), 0600);
		int signalFd = open(signalPath.c_str(), O_RDONLY | O_NONBLOCK);

		if (pbxhost::start(root) != 0 || load_module() != 0) {
			std::fprintf(stderr, "bench_door_open: the module did not load\n");
			pbxhost::stop();
			close(signalFd);
			return 1;
		}
		// Logged in, and the follow-ups of the login (provisioning, door list) done.
		bool ready = waitFor([] { return storedState() == E_CL_CLOUD_STATE_LOGIN; }, 20000) &&
			waitFor([&] { return emu.state().find("/pushDoorList") != std::string::npos; }, 20000);
		std::this_thread::sleep_for(std::chrono::milliseconds(1500));
		if (!ready) {
			std::fprintf(stderr, "bench_door_open: the gateway did not log in\n%s\n", emu.output().c_str());
		} else {
			const char token[] = "bench-token-0123456789abcdef";
			std::vector<double> module, bare;
			int lost = 0;
			for (int i = 0; i < count + 3; ++i) {
				char sink[64];
				while (read(signalFd, sink, sizeof sink) > 0) {
				}
				auto t0 = Clock::now();
				if (_dwlBrokerTaskPrepare(E_TASK_DOOR_OPEN, token, sizeof token - 1) != 1) {
					++lost;
					continue;
				}
				std::string got;
				pollfd p{signalFd, POLLIN, 0};
				auto until = t0 + std::chrono::seconds(10);
				while (got.size() < 19 && Clock::now() < until) {
					if (poll(&p, 1, 100) > 0) {
						char buf[64];
						ssize_t n = read(signalFd, buf, sizeof buf);
						if (n > 0)
							got.append(buf, static_cast<size_t>(n));
					}
				}
				auto t1 = Clock::now();
				// Let the worker finish the task (state write after the signal) before the next.
				waitFor([] { return _dwlBrokerTaskNumGet() == 0 && gst_CloudClient.pst_CurTask == nullptr; }, 5000);
				if (got.compare(0, 19, "DWELLO_DOOR_RELEASE") != 0) {
					++lost;
					continue;
				}
				if (i >= 3)
					module.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
			}
			// The bare POST: same endpoint, same headers, a body of the same form and size.
			std::string auth = base64(readFile(root + "/etc/sts.secret").substr(0, 32));
			std::string body = "{\"udid\":\"0123456789\", \"token\":\"" + std::string(token) + "\", \"newdoortan\":\"" +
				base64(randomBytes(32)) + "\" }";
			std::string url = emu.baseUrl() + "/confirmOpenDoor";
			std::string ca = root + "/etc/ca/cacert.pem";
			for (int i = 0; i < count + 3; ++i) {
				double ms = barePost(url, ca, auth, body);
				if (ms < 0)
					++lost;
				else if (i >= 3)
					bare.push_back(ms);
			}
			double m = median(module), b = median(bare);
			std::printf("door open through the module (queued -> DWELLO_DOOR_RELEASE): median %.2f ms over %zu\n", m,
				module.size());
			std::printf("bare libcurl POST, fresh TLS connection:                      median %.2f ms over %zu\n", b,
				bare.size());
			std::printf("ratio module / bare: %.2f\n", b > 0 ? m / b : 0.0);
			if (lost)
				std::printf("failed attempts: %d\n", lost);
			rc = (module.empty() || bare.empty()) ? 1 : 0;
		}
		unload_module();
		pbxhost::stop();
		close(signalFd);
	}
	return rc;
}
