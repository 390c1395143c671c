// Corpus replay for compilers without libFuzzer: runs the fuzz target once on every file of
// the folders (or files) given, so the committed corpus runs as a regression test.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
	namespace fs = std::filesystem;
	std::vector<fs::path> inputs;
	for (int i = 1; i < argc; ++i) {
		fs::path p(argv[i]);
		if (fs::is_directory(p)) {
			for (const auto &e : fs::directory_iterator(p))
				if (e.is_regular_file())
					inputs.push_back(e.path());
		} else {
			inputs.push_back(p);
		}
	}
	for (const fs::path &p : inputs) {
		std::ifstream in(p, std::ios::binary);
		std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
	}
	std::printf("replayed %zu inputs\n", inputs.size());
	return inputs.empty() ? 1 : 0;
}
