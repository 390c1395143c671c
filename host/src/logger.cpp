// The host's logger.
//
// One line per message, "[YYYY-MM-DD HH:MM:SS] LEVEL[TID] FILE:LINE FUNCTION: MESSAGE", written
// to ROOT/var/log/asterisk/messages and to standard error, and kept in memory for the embedding
// calls (log_lines, log_wait). Any thread may log; one mutex keeps the lines whole and in order.
#include "pbxhost/embed.h"
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace pbxhost {

namespace {

// Lines kept in memory: enough for any test, bounded for a host that runs for days.
constexpr size_t kMemoryLines = 100000;

struct Logger {
	std::mutex mutex;
	std::condition_variable written;
	FILE *file = nullptr;
	std::deque<std::string> lines;
	unsigned long long serial = 0; // lines written since start
	size_t keep = kMemoryLines;    // lines kept in memory
};

Logger &logger() {
	static Logger *l = new Logger; // never destroyed: threads may log until the process ends
	return *l;
}

std::mutex debug_mutex;
int debug_general = 0;
std::map<std::string, int> debug_modules;

// Set by ast_debug_get_by_module when its answer lets a debug line through, taken by the next
// ast_log of the thread.
thread_local bool debug_checked = false;

std::string module_key(const std::string &name) {
	std::string n = name;
	if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0)
		n.resize(n.size() - 3);
	for (char &c : n)
		c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	return n;
}

// The debug level in force for a module ("": the general level alone).
int debug_level_of(const std::string &module) {
	std::lock_guard<std::mutex> lock(debug_mutex);
	int level = debug_general;
	if (!module.empty()) {
		auto it = debug_modules.find(module_key(module));
		if (it != debug_modules.end() && it->second > level)
			level = it->second;
	}
	return level;
}

const char *level_name(int level) {
	switch (level) {
	case __LOG_ERROR: return "ERROR";
	case __LOG_WARNING: return "WARNING";
	case __LOG_NOTICE: return "NOTICE";
	default: return "DEBUG";
	}
}

// The function's own name from what the caller's LOG_* passed: C++ code passes its full
// signature (__PRETTY_FUNCTION__, "const char* ns::f(const char*)"), whose name alone ("f")
// goes in the line, as for C code.
std::string function_name(const char *pretty) {
	std::string f = pretty ? pretty : "?";
	// clang names the anonymous namespace with a parenthesis and a blank
	for (size_t at; (at = f.find("(anonymous namespace)")) != std::string::npos;)
		f.replace(at, 21, "{anonymous}");
	int depth = 0;
	size_t open = std::string::npos;
	for (size_t i = 0; i < f.size() && open == std::string::npos; ++i) {
		if (f[i] == '<')
			++depth;
		else if (f[i] == '>' && depth > 0)
			--depth;
		else if (f[i] == '(' && depth == 0 && i > 0)
			open = i;
	}
	if (open != std::string::npos)
		f.resize(open);
	size_t start = 0;
	depth = 0;
	for (size_t i = 0; i < f.size(); ++i) {
		if (f[i] == '<')
			++depth;
		else if (f[i] == '>' && depth > 0)
			--depth;
		else if (depth == 0 && (f[i] == ' ' || (f[i] == ':' && i + 1 < f.size() && f[i + 1] == ':')))
			start = f[i] == ' ' ? i + 1 : i + 2;
	}
	f.erase(0, start);
	return f.empty() ? "?" : f;
}

// Writes a message as log lines of the fixed form. A message that holds line breaks of its own
// (outside text in it, say) gives one line per piece, each with the full prefix, so no line of
// the log reads as anything but a line of its caller.
void write_line(int level, const char *file, int line, const char *function, const char *message) {
	char stamp[32];
	time_t now = time(nullptr);
	struct tm tm_now;
	localtime_r(&now, &tm_now);
	strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_now);
	std::string prefix = "[";
	prefix += stamp;
	prefix += "] ";
	prefix += level_name(level);
	prefix += "[" + std::to_string(static_cast<long>(syscall(SYS_gettid))) + "] ";
	prefix += basename_of(file ? file : "?");
	prefix += ":" + std::to_string(line) + " ";
	prefix += function_name(function);
	prefix += ": ";
	std::string text = message ? message : "";
	// One line ends with one line feed; a message without its own gets one.
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
		text.pop_back();
	std::vector<std::string> out;
	size_t pos = 0;
	for (;;) {
		size_t nl = text.find('\n', pos);
		std::string piece = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
		if (!piece.empty() && piece.back() == '\r')
			piece.pop_back();
		out.push_back(prefix + piece);
		if (nl == std::string::npos)
			break;
		pos = nl + 1;
	}

	Logger &l = logger();
	{
		std::lock_guard<std::mutex> lock(l.mutex);
		for (const std::string &one : out) {
			if (l.file)
				fprintf(l.file, "%s\n", one.c_str());
			fprintf(stderr, "%s\n", one.c_str());
			if (l.keep > 0)
				l.lines.push_back(one);
			while (l.lines.size() > l.keep)
				l.lines.pop_front();
			++l.serial;
		}
		if (l.file)
			fflush(l.file);
	}
	l.written.notify_all();
}

} // namespace

void logger_open(const std::string &path) {
	Logger &l = logger();
	FILE *f = fopen(path.c_str(), "ae");
	{
		std::lock_guard<std::mutex> lock(l.mutex);
		if (l.file)
			fclose(l.file);
		l.file = f;
		l.lines.clear();
	}
	if (!f)
		log_text(__LOG_WARNING, __FILE__, __LINE__, __func__,
			"Unable to open log file " + path + ": " + strerror(errno) + "; logging to standard error only");
}

void logger_keep_lines(size_t lines) {
	Logger &l = logger();
	std::lock_guard<std::mutex> lock(l.mutex);
	l.keep = lines;
	while (l.lines.size() > l.keep)
		l.lines.pop_front();
}

void logger_close() {
	Logger &l = logger();
	std::lock_guard<std::mutex> lock(l.mutex);
	if (l.file)
		fclose(l.file);
	l.file = nullptr;
}

void debug_set(int level, const std::string &module) {
	std::lock_guard<std::mutex> lock(debug_mutex);
	if (module.empty()) {
		debug_general = level;
		__atomic_store_n(&option_debug, level, __ATOMIC_RELAXED);
	}
	else if (level <= 0)
		debug_modules.erase(module_key(module));
	else
		debug_modules[module_key(module)] = level;
}

void debug_reset() {
	std::lock_guard<std::mutex> lock(debug_mutex);
	debug_general = 0;
	__atomic_store_n(&option_debug, 0, __ATOMIC_RELAXED);
	debug_modules.clear();
}

void log_text(int level, const char *file, int line, const char *function, const std::string &message) {
	write_line(level, file, line, function, message.c_str());
}

std::vector<std::string> log_lines() {
	Logger &l = logger();
	std::lock_guard<std::mutex> lock(l.mutex);
	return std::vector<std::string>(l.lines.begin(), l.lines.end());
}

void log_clear() {
	Logger &l = logger();
	std::lock_guard<std::mutex> lock(l.mutex);
	l.lines.clear();
}

bool log_wait(const std::string &text, int timeout_ms) {
	Logger &l = logger();
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
	std::unique_lock<std::mutex> lock(l.mutex);
	unsigned long long next = l.serial - l.lines.size(); // serial number of the oldest line kept
	for (;;) {
		unsigned long long oldest = l.serial - l.lines.size();
		if (next < oldest)
			next = oldest;
		for (; next < l.serial; ++next)
			if (l.lines[static_cast<size_t>(next - oldest)].find(text) != std::string::npos)
				return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		l.written.wait_until(lock, deadline);
	}
}

} // namespace pbxhost

namespace pbxhost {
namespace {
// Set for programs that must not spend their time on log lines (the fuzz targets).
std::atomic<bool> silenced{false};
} // namespace

void log_silence(bool on) { silenced.store(on); }
} // namespace pbxhost

extern "C" void ast_log(int level, const char *file, int line, const char *function, const char *fmt, ...) {
	if (pbxhost::silenced.load(std::memory_order_relaxed))
		return;
	// A debug line counts as a debug line of level 1 (at least) of the module that logs it:
	// shown only when the general level or that module's level is 1 or more. The module is the
	// one whose library the call comes from; for code of the program itself (a module linked
	// into a test program) the check of ast_debug just before on this thread, if it passed,
	// stands for it.
	bool checked = pbxhost::debug_checked;
	pbxhost::debug_checked = false;
	if (level == __LOG_DEBUG) {
		std::string module = pbxhost::module_name_at(__builtin_return_address(0));
		if (pbxhost::debug_level_of(module) < 1 && (!module.empty() || !checked))
			return;
	}
	if (!fmt) {
		pbxhost::log_text(level, file, line, function, "");
		return;
	}
	char small[1024];
	va_list ap;
	va_start(ap, fmt);
	va_list again;
	va_copy(again, ap);
	int n = vsnprintf(small, sizeof small, fmt, ap);
	va_end(ap);
	if (n < 0) {
		va_end(again);
		pbxhost::log_text(level, file, line, function, "(unprintable message)");
		return;
	}
	if (static_cast<size_t>(n) < sizeof small) {
		va_end(again);
		pbxhost::log_text(level, file, line, function, small);
		return;
	}
	std::string big(static_cast<size_t>(n) + 1, '\0');
	vsnprintf(big.data(), big.size(), fmt, again);
	va_end(again);
	big.resize(static_cast<size_t>(n));
	pbxhost::log_text(level, file, line, function, big);
}

extern "C" unsigned int ast_debug_get_by_module(const char *module) {
	int level = pbxhost::debug_level_of(module ? module : "");
	// The check of ast_debug, whose ast_log follows on this thread when the level is reached.
	pbxhost::debug_checked = level >= 1;
	return level < 0 ? 0u : static_cast<unsigned int>(level);
}

// The run-time options. Module debugging stays on in the stand-in (the flag is never
// changed after start, so modules read it without a race); the level of each module decides.
// option_debug follows "core set debug N" and is written atomically, as modules read it
// while it changes.
extern "C" {
struct ast_flags ast_options = {AST_OPT_FLAG_DEBUG_MODULE};
int option_verbose = 0;
int option_debug = 0;
}
