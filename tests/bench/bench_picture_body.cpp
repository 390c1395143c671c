// Picture body building: a stored picture found, read, padded, encrypted with AES-256-CBC under
// the application secret and Base64-encoded into its JSON body, as the image data push does it,
// for a 1 MB and a 10 MB picture. Beside it, in the same run and on the same file, the openssl
// tool piped into base64 (`openssl enc -aes-256-cbc ... | base64 -w0`). Prints the medians in
// MB/s (of picture bytes) and the ratio (goal: at least 0.8).
//
//   bench_picture_body [--count N]      (N builds per size and tool, default 15)
// Other arguments (--benchmark_*) are accepted and ignored.
#include "content/image_data.h"
#include "state/cloud_client.h"
#include "tasks/task.h"
#include "host/src/pbxhost/embed.h"
#include "bench_root.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void writeFile(const std::string &p, const std::string &content, mode_t mode) {
	fs::create_directories(fs::path(p).parent_path());
	std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
	chmod(p.c_str(), mode);
}

std::string randomBytes(size_t n, unsigned seed) {
	std::mt19937_64 gen(seed);
	std::string s(n, '\0');
	for (size_t i = 0; i + 8 <= n; i += 8) {
		uint64_t v = gen();
		std::memcpy(&s[i], &v, 8);
	}
	return s;
}

std::string hex(const std::string &raw) {
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (unsigned char c : raw) {
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

double median(std::vector<double> v) {
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

template <typename F> double seconds(F run) {
	auto t0 = Clock::now();
	run();
	return std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv) {
	int count = 15;
	for (int i = 1; i < argc; i++)
		if (!std::strcmp(argv[i], "--count") && i + 1 < argc)
			count = std::max(1, std::atoi(argv[++i]));

	dwlbench::BenchRoot benchRoot;
	if (!benchRoot.ok())
		return 1;
	const std::string &root = benchRoot.path();
	std::string key = randomBytes(32, 7);
	writeFile(root + "/etc/applts.secret", key, 0600);
	if (pbxhost::start(root) != 0)
		return 1;
	std::strcpy(gst_CloudClient.sz_Udid, "0123456789");

	std::printf("picture body building (encrypt + encode), median of %d, MB/s of picture bytes\n", count);
	std::printf("%10s %14s %22s %8s\n", "picture", "module", "openssl | base64 -w0", "ratio");
	bool ok = true;
	for (size_t size : {size_t(1000000), size_t(10000000)}) {
		std::string name = std::to_string(1428412345 + size) + "-bench.jpg";
		std::string file = root + "/data/pic_storage/" + name;
		writeFile(file, randomBytes(size, static_cast<unsigned>(size)), 0644);
		std::string id = "0123456789-" + std::to_string(1428412345 + size);

		std::vector<double> module;
		std::vector<double> tool;
		std::string cmd = "openssl enc -aes-256-cbc -K " + hex(key) + " -iv 00000000000000000000000000000000 -in " + file +
				  " | base64 -w0 > /dev/null";
		for (int i = 0; i < count; i++) {
			st_Task task{};
			task.e_Task = E_TASK_IMAGE_DATA_PUSH;
			int built = 0;
			module.push_back(seconds([&] { built = _dwlBrokerImageDataBodyGet(&task, id.c_str()); }));
			std::free(task.psz_Body);
			if (built != E_IMAGE_BODY_READY) {
				std::fprintf(stderr, "bench_picture_body: the body of %zu bytes was not built\n", size);
				ok = false;
				break;
			}
			int rc = 0;
			tool.push_back(seconds([&] { rc = std::system(cmd.c_str()); }));
			if (rc != 0) {
				std::fprintf(stderr, "bench_picture_body: %s failed\n", cmd.c_str());
				ok = false;
				break;
			}
		}
		if (!ok)
			break;
		double mb = static_cast<double>(size) / 1e6;
		double m = mb / median(module);
		double t = mb / median(tool);
		std::printf("%8.0f MB %14.1f %22.1f %8.2f%s\n", mb, m, t, m / t, m / t >= 0.8 ? "" : "  (below the goal of 0.8)");
	}
	pbxhost::stop();
	return ok ? 0 : 1;
}
