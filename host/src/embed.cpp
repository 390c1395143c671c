// Start and stop of the host's services, shared by the pbxhost program and by the unit tests
// that run the host inside their own process.
#include "pbxhost/embed.h"
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pbxhost {

namespace {

std::mutex life_mutex;
bool started = false;
std::atomic<void (*)(bool)> stop_handler{nullptr};

} // namespace

int start(const std::string &root_dir) {
	std::lock_guard<std::mutex> lock(life_mutex);
	if (started) {
		fprintf(stderr, "pbxhost: the host is already started in %s\n", root().c_str());
		return -1;
	}
	std::string r;
	if (root_dir.empty()) {
		const char *env = std::getenv("DWLBROKER_ROOT");
		r = normalise_root(env ? env : "");
	} else {
		r = normalise_root(root_dir);
		// Module code and the console clients the host starts find the root here.
		const char *env = std::getenv("DWLBROKER_ROOT");
		if (!env || normalise_root(env) != r)
			setenv("DWLBROKER_ROOT", r == "/" ? "" : r.c_str(), 1);
	}
	set_root(r);
	for (const char *dir : {"/opt/asterisk/etc/asterisk", "/opt/asterisk/sbin", "/var/lib/asterisk", "/var/log/asterisk",
		     "/var/run/asterisk"}) {
		std::string d = rooted(dir);
		if (!mkdirs(d)) {
			fprintf(stderr, "pbxhost: cannot create folder %s: %s\n", d.c_str(), strerror(errno));
			return -1;
		}
	}
	// A write to a pipe or socket whose reader has gone must fail, not end the host.
	signal(SIGPIPE, SIG_IGN);
	logger_open(rooted("/var/log/asterisk/messages"));
	debug_reset();
	if (db_open(rooted("/var/lib/asterisk/astdb.sqlite3")) != 0) {
		fprintf(stderr, "pbxhost: cannot open the key-value store under %s\n", r.c_str());
		logger_close();
		return -1;
	}
	builtin_commands_register();
	started = true;
	ast_log(LOG_NOTICE, "Host started in root %s\n", r.c_str());
	return 0;
}

void stop() {
	std::lock_guard<std::mutex> lock(life_mutex);
	if (!started)
		return;
	modules_unload_all();
	builtin_commands_unregister();
	cli_reset();
	apps_reset();
	db_close();
	ast_log(LOG_NOTICE, "Host stopped\n");
	logger_close();
	started = false;
}

std::string cli(const std::string &command_line) { return cli_capture(command_line); }

int app_exec(const std::string &app, const std::string &args) {
	bool found = false;
	return app_run(app, args, found);
}

void set_stop_handler(void (*handler)(bool)) { stop_handler.store(handler); }

void request_stop(bool gracefully) {
	void (*h)(bool) = stop_handler.load();
	if (h)
		h(gracefully);
	else
		ast_log(LOG_NOTICE, "Stop requested, but no program runs this host; ignored\n");
}

} // namespace pbxhost

#if defined(PBXHOST_ASAN)
// The AddressSanitizer defaults of every process that runs the host (the pbxhost program and
// the unit tests that embed it); the runtime reads them at start, ASAN_OPTIONS still sets each.
//
// intercept_tls_get_addr=0: with it on, the runtime (clang 16's) notes in every thread where the
// thread-local block of each library opened with dlopen lies (a module and what it links), for
// the leak check to scan. It guesses the block's size: a block that starts 16 bytes into a page
// is taken for one of an old C library, and the 16 bytes before it, the allocator's own header,
// are read as its start and size. The host's main thread gets a module's block at load; where the
// allocator puts it depends on what the other threads allocated before, and on a loaded machine
// it is often that place: the leak check at exit then scans a range that starts near address 0,
// its tracer dies of SIGSEGV ("LeakSanitizer has encountered a fatal error") and the host exits 1
// after a clean stop. Nothing is lost without the note: with Debian 12's C library every block
// it does not misread is noted with size 0 and never scanned, and the leak check still reaches
// what the blocks hold through the C library's own table of them.
extern "C" const char *__asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
