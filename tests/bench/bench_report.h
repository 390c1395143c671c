// What every benchmark reports besides its own table: the machine's load, and the figures
// that have a goal, each with its goal and whether it is met. scripts/bench collects those
// lines of every benchmark (the file named by DWL_BENCH_SUMMARY, one tab-separated line per
// figure) and prints them as one table at the end.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace dwlbench {

inline std::string loadAverage() {
	std::ifstream in("/proc/loadavg");
	std::string a, b, c;
	in >> a >> b >> c;
	return a + " " + b + " " + c;
}

inline std::string fixed(double v, int digits) {
	char text[64];
	std::snprintf(text, sizeof text, "%.*f", digits, v);
	return text;
}

// The build folder of this benchmark program (its bin/ folder's parent).
inline std::string buildDir() {
	const char *env = std::getenv("DWL_BUILD_DIR");
	if (env && *env)
		return env;
	char exe[4096];
	ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
	if (n <= 0)
		return ".";
	std::string p(exe, static_cast<size_t>(n));
	p = p.substr(0, p.rfind('/')); // bin
	return p.substr(0, p.rfind('/'));
}

class Summary {
public:
	explicit Summary(std::string bench) : bench_(std::move(bench)) {}

	// A figure with a goal: value in unit, the goal as text ("<= 1.10"), met or not.
	void add(const std::string &figure, double value, const std::string &unit, const std::string &goal, bool met) {
		lines_.push_back(figure + "\t" + fixed(value, value < 10 ? 3 : 1) + " " + unit + "\t" + goal + "\t" +
			(met ? "met" : "NOT met") + "\t" + loadAverage());
	}
	// A figure that could not be taken here, and why.
	void skip(const std::string &figure, const std::string &why) {
		lines_.push_back(figure + "\t-\t-\tnot measured: " + why.substr(0, 80) + "\t" + loadAverage());
	}
	// A line of explanation under the table.
	void note(const std::string &text) { notes_.push_back(text); }

	void write() const {
		std::printf("\nsummary of %s (load now %s):\n", bench_.c_str(), loadAverage().c_str());
		for (const std::string &l : lines_)
			std::printf("  %s\n", l.c_str());
		const char *file = std::getenv("DWL_BENCH_SUMMARY");
		if (!file || !*file)
			return;
		std::ofstream out(file, std::ios::app);
		for (const std::string &l : lines_)
			out << bench_ << "\t" << l << "\n";
		for (const std::string &n : notes_)
			out << bench_ << "\tnote\t" << n << "\n";
	}

private:
	std::string bench_;
	std::vector<std::string> lines_, notes_;
};

} // namespace dwlbench
