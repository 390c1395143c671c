// Instructions per operation, counted by valgrind's callgrind: the same count for the same
// program, input and path of the code whatever else the machine is doing, where CPU time moves
// with the load (this machine has no hardware counters). Only the program's own instructions
// are counted (user space: no system call's work in the kernel, no wait), so a count says what
// the code asks of the processor, and CPU time what that costs here.
//
// Two ways to count, both exact:
// - A program of the benchmark counts its own loop: run under callgrindCommand() with
//   counting off at start, it brackets the loop with CALLGRIND_ZERO_STATS / _DUMP_STATS
//   (<valgrind/callgrind.h>, nothing outside valgrind) and names the loop's function with
//   --toggle-collect, so that only the loop's own instructions count.
// - A host with the module, started under callgrindCommand(), is counted from outside between
//   two points of the benchmark (CountedProcess: callgrind_control zeroes and dumps it).
#pragma once

#include "bench_host.h"
#include "bench_report.h"

#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace dwlbench {

// The path of valgrind on PATH, "" when there is none (or no callgrind_control beside it).
inline std::string valgrindPath() {
	std::string out;
	if (runCapture({"/bin/sh", "-c", "command -v callgrind_control >/dev/null && command -v valgrind"}, &out) != 0)
		return "";
	while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
		out.pop_back();
	return out;
}

inline bool callgrindAvailable() { return !valgrindPath().empty(); }

// The command line that runs a program under callgrind, its counts into outFile (dumps into
// outFile.1, outFile.2, ...). extra: further options (--collect-atstart=no,
// --toggle-collect=FUNCTION).
inline std::vector<std::string> callgrindCommand(const std::string &outFile, const std::vector<std::string> &extra = {}) {
	std::vector<std::string> cmd = {valgrindPath(), "--tool=callgrind", "--callgrind-out-file=" + outFile,
		"--log-file=" + outFile + ".log"};
	cmd.insert(cmd.end(), extra.begin(), extra.end());
	return cmd;
}

// The instructions of one callgrind output file (its "totals:" line); -1 when it has none.
inline long long callgrindTotal(const std::string &file) {
	std::ifstream in(file);
	std::string line;
	long long total = -1;
	while (std::getline(in, line))
		if (line.compare(0, 8, "totals: ") == 0)
			total = std::atoll(line.c_str() + 8);
	return total;
}

// The dumps a counted program wrote: outFile.1, outFile.2, ... in order, each one's total.
inline std::vector<long long> callgrindDumps(const std::string &outFile) {
	std::vector<long long> totals;
	for (int i = 1;; ++i) {
		std::string f = outFile + "." + std::to_string(i);
		if (access(f.c_str(), R_OK) != 0)
			break;
		totals.push_back(callgrindTotal(f));
	}
	return totals;
}

// A process running under callgrindCommand(outFile), counted between points of the benchmark.
class CountedProcess {
public:
	CountedProcess(pid_t pid, std::string outFile) : pid_(pid), out_(std::move(outFile)) {}

	// Forgets what was counted so far.
	bool zero() { return control("-z"); }
	// The instructions since the last zero() or dump() (-1 when the dump failed).
	long long dump() {
		if (!control("-d"))
			return -1;
		++dumps_;
		return callgrindTotal(lastDump());
	}
	// The file of the last dump.
	std::string lastDump() const { return out_ + "." + std::to_string(dumps_); }

private:
	bool control(const char *what) {
		std::string out;
		return runCapture({"/bin/sh", "-c", std::string("exec callgrind_control ") + what + " " + std::to_string(pid_)},
			       &out) == 0 &&
			out.find("OK") != std::string::npos;
	}

	pid_t pid_;
	std::string out_;
	int dumps_ = 0;
};

// Keeps a dump for a closer look (callgrind_annotate FILE): copied to
// BUILD/artefacts/callgrind/NAME.
inline void callgrindKeep(const std::string &dump, const std::string &name) {
	std::string dir = buildDir() + "/artefacts/callgrind";
	std::error_code ec;
	std::filesystem::create_directories(dir, ec);
	std::filesystem::copy_file(dump, dir + "/" + name, std::filesystem::copy_options::overwrite_existing, ec);
}

// "12.3 k" style: instructions in thousands.
inline std::string kiloInstructions(double v) { return fixed(v / 1000, v < 10000 ? 2 : 1) + " k"; }

} // namespace dwlbench
