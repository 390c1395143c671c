// Picture body building: a stored picture found, read, padded, encrypted with AES-256-CBC under
// the application secret and Base64-encoded into its JSON body, as the image data push does it,
// for a 1 MB and a 10 MB picture. Beside it, interleaved round by round in the same process:
// mbed TLS's AES-256-CBC alone over the same padded bytes (in memory, under the same key: the
// floor of any body; goal: the body at 0.9 of its throughput or more), and the openssl tool
// piped into base64 (`openssl enc -aes-256-cbc ... | base64 -w0`, two programs started).
// Prints medians with p10/p90 in MB/s of picture bytes, the ratios, and the load.
//
// Then the same in instructions, counted by callgrind (bench_instructions.h), which the load
// does not move: this program runs again under callgrind over the 1 MB picture
// (--count-rounds), each of the two in its own function, counted alone.
//
//   bench_picture_body [--count N] [--no-count]   (N rounds per size, default 15)
// Other arguments (--host, --benchmark_*) are accepted and ignored: the body is the module's
// own work, the same in either host.
#include "content/image_data.h"
#include "state/cloud_client.h"
#include "tasks/task.h"
#include "host/src/pbxhost/embed.h"
#include "bench_instructions.h"
#include "bench_report.h"
#include "bench_root.h"

#include <mbedtls/aes.h>
#include <valgrind/callgrind.h>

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

struct Spread {
	double p10 = 0, median = 0, p90 = 0;
};

// Of the throughputs mb / seconds.
Spread spread(std::vector<double> secs, double mb) {
	std::vector<double> v;
	for (double t : secs)
		v.push_back(mb / t);
	std::sort(v.begin(), v.end());
	Spread s;
	if (v.empty())
		return s;
	auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1) + 0.5)]; };
	s.p10 = at(0.1);
	s.median = at(0.5);
	s.p90 = at(0.9);
	return s;
}

std::string show(const Spread &s) {
	char text[96];
	std::snprintf(text, sizeof text, "%7.1f (p10 %6.1f, p90 %6.1f)", s.median, s.p10, s.p90);
	return text;
}

// The module's body of the stored picture id; true when built.
__attribute__((noinline)) bool moduleBody(const std::string &id) {
	st_Task task{};
	task.e_Task = E_TASK_IMAGE_DATA_PUSH;
	int built = _dwlBrokerImageDataBodyGet(&task, id.c_str());
	std::free(task.psz_Body);
	return built == E_IMAGE_BODY_READY;
}

// mbed TLS's AES-256-CBC alone over the padded bytes.
__attribute__((noinline)) void cipherAlone(mbedtls_aes_context *aes, std::vector<unsigned char> &plain,
	std::vector<unsigned char> &cipher) {
	unsigned char iv[16] = {};
	mbedtls_aes_crypt_cbc(aes, MBEDTLS_AES_ENCRYPT, plain.size(), iv, plain.data(), cipher.data());
}

template <typename F> double seconds(F run) {
	auto t0 = Clock::now();
	run();
	return std::chrono::duration<double>(Clock::now() - t0).count();
}

constexpr int kCountedRounds = 3;

// This program again under callgrind (--count-rounds): instructions per 1 MB picture of the
// module's body and of the cipher alone. true when counted.
bool countOutside(const std::string &root, dwlbench::Summary &summary) {
	char self[4096];
	ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
	if (len <= 0)
		return false;
	std::string out = root + "/body.cg";
	std::vector<std::string> cmd =
		dwlbench::callgrindCommand(out, {"--collect-atstart=no", "--toggle-collect=*moduleBody*", "--toggle-collect=*cipherAlone*"});
	cmd.push_back(std::string(self, static_cast<size_t>(len)));
	cmd.push_back("--count-rounds");
	cmd.push_back(std::to_string(kCountedRounds));
	if (dwlbench::runCapture(cmd, nullptr, root + "/body.err") != 0) {
		std::printf("\ninstructions: the counted run failed\n%s\n", dwlbench::fileText(root + "/body.err").c_str());
		return false;
	}
	std::vector<long long> dumps = dwlbench::callgrindDumps(out);
	if (dumps.size() < 2 || dumps[0] <= 0 || dumps[1] <= 0)
		return false;
	dwlbench::callgrindKeep(out + ".1", "picture-body.cg");
	double body = static_cast<double>(dumps[0]) / kCountedRounds, alone = static_cast<double>(dumps[1]) / kCountedRounds;
	double ratio = alone / body;
	std::printf("\ninstructions (callgrind) per 1 MB picture, %d rounds\n", kCountedRounds);
	std::printf("  module's body %s, AES-256-CBC alone %s: cipher alone / body %.3f (goal 0.9)\n",
		dwlbench::kiloInstructions(body).c_str(), dwlbench::kiloInstructions(alone).c_str(), ratio);
	summary.add("picture body 1 MB instructions, AES-256-CBC alone / body", ratio, "x", ">= 0.90", ratio >= 0.9);
	return true;
}

} // namespace

int main(int argc, char **argv) {
	int count = 15;
	int countRounds = 0; // the counted run under callgrind
	bool countInstructions = true;
	for (int i = 1; i < argc; i++) {
		if (!std::strcmp(argv[i], "--count") && i + 1 < argc)
			count = std::max(1, std::atoi(argv[++i]));
		else if (!std::strcmp(argv[i], "--count-rounds") && i + 1 < argc)
			countRounds = std::max(1, std::atoi(argv[++i]));
		else if (!std::strcmp(argv[i], "--no-count"))
			countInstructions = false;
	}
	if (countRounds > 0) {
		count = countRounds;
		countInstructions = false;
	}

	dwlbench::BenchRoot benchRoot;
	if (!benchRoot.ok())
		return 1;
	const std::string &root = benchRoot.path();
	std::string key = randomBytes(32, 7);
	writeFile(root + "/etc/applts.secret", key, 0600);
	if (pbxhost::start(root) != 0)
		return 1;
	std::strcpy(gst_CloudClient.sz_Udid, "0123456789");

	dwlbench::Summary summary("bench_picture_body");
	std::printf("method: %d rounds per size, each: the module's body built from the stored file, mbed TLS's\n"
		    "        AES-256-CBC alone over the same padded bytes in memory (same key, zero IV), and\n"
		    "        openssl enc | base64 -w0 on the file; MB/s of picture bytes, median (p10, p90)\n",
		count);
	std::printf("machine: load average %s\n", dwlbench::loadAverage().c_str());
	bool ok = true;
	std::vector<size_t> sizes = {size_t(1000000), size_t(10000000)};
	if (countRounds > 0)
		sizes.resize(1);
	for (size_t size : sizes) {
		std::string name = std::to_string(1428412345 + size) + "-bench.jpg";
		std::string file = root + "/data/pic_storage/" + name;
		std::string picture = randomBytes(size, static_cast<unsigned>(size));
		writeFile(file, picture, 0644);
		std::string id = "0123456789-" + std::to_string(1428412345 + size);
		// The cipher's own input: the picture with its PKCS #7 padding, touched once.
		size_t pad = 16 - size % 16;
		std::vector<unsigned char> plain(size + pad, static_cast<unsigned char>(pad)), cipher(size + pad);
		std::memcpy(plain.data(), picture.data(), size);
		mbedtls_aes_context aes;
		mbedtls_aes_init(&aes);
		mbedtls_aes_setkey_enc(&aes, reinterpret_cast<const unsigned char *>(key.data()), 256);

		if (countRounds > 0) {
			// The counted run: the first of each uncounted (the file cache, the allocator).
			moduleBody(id);
			cipherAlone(&aes, plain, cipher);
			CALLGRIND_ZERO_STATS;
			for (int i = 0; i < countRounds; i++)
				ok = moduleBody(id) && ok;
			CALLGRIND_DUMP_STATS_AT("module body");
			for (int i = 0; i < countRounds; i++)
				cipherAlone(&aes, plain, cipher);
			CALLGRIND_DUMP_STATS_AT("cipher alone");
			mbedtls_aes_free(&aes);
			break;
		}
		std::vector<double> module, alone, tool;
		std::string cmd = "openssl enc -aes-256-cbc -K " + hex(key) + " -iv 00000000000000000000000000000000 -in " + file +
				  " | base64 -w0 > /dev/null";
		for (int i = 0; i < count + 1 && ok; i++) {
			bool keep = i > 0; // the first round warms the file cache and the allocator
			bool built = false;
			double m = seconds([&] { built = moduleBody(id); });
			if (!built) {
				std::fprintf(stderr, "bench_picture_body: the body of %zu bytes was not built\n", size);
				ok = false;
				break;
			}
			double a = seconds([&] { cipherAlone(&aes, plain, cipher); });
			int rc = 0;
			double t = seconds([&] { rc = std::system(cmd.c_str()); });
			if (rc != 0) {
				std::fprintf(stderr, "bench_picture_body: %s failed\n", cmd.c_str());
				ok = false;
			}
			if (keep) {
				module.push_back(m);
				alone.push_back(a);
				tool.push_back(t);
			}
		}
		mbedtls_aes_free(&aes);
		if (!ok)
			break;
		double mb = static_cast<double>(size) / 1e6;
		Spread m = spread(module, mb), a = spread(alone, mb), t = spread(tool, mb);
		double ratio = a.median > 0 ? m.median / a.median : 0;
		std::printf("\n%.0f MB picture\n", mb);
		std::printf("  module's body (read, AES-256-CBC, Base64, JSON)  %s MB/s\n", show(m).c_str());
		std::printf("  mbed TLS AES-256-CBC alone, same bytes           %s MB/s\n", show(a).c_str());
		std::printf("  openssl enc | base64 -w0                         %s MB/s\n", show(t).c_str());
		std::printf("  ratio body / cipher alone %.3f (goal 0.9), body / tools %.2f\n", ratio,
			t.median > 0 ? m.median / t.median : 0.0);
		summary.add("picture body " + std::to_string(static_cast<int>(mb)) + " MB / mbed TLS AES-256-CBC alone", ratio, "x",
			">= 0.90", ratio >= 0.9);
	}
	if (countRounds > 0) {
		pbxhost::stop();
		return ok ? 0 : 1;
	}
	if (ok && countInstructions && dwlbench::callgrindAvailable())
		ok = countOutside(root, summary);
	std::printf("\nload average after: %s\n", dwlbench::loadAverage().c_str());
	summary.write();
	pbxhost::stop();
	return ok ? 0 : 1;
}
