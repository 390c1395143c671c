// pbxhost: the PBX host stand-in as a program.
//
//   pbxhost [--root DIR] [--module PATH]... [-c]   run the host until "core stop now", "core stop
//                                                  gracefully", SIGTERM or SIGINT; exit 0 after a
//                                                  clean stop
//   pbxhost [--root DIR] -rx 'COMMAND'             run one console command in the running host
//   asterisk -rx 'COMMAND'                         the same, when called by that name
//
// The root comes from --root, else DWLBROKER_ROOT, else "/". At start the host links
// ROOT/opt/asterisk/sbin/asterisk to itself and puts that folder first on its PATH, so the
// fixed command lines of modules ("asterisk -rx '...'") reach this host.
#include "pbxhost/embed.h"
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int stop_event = -1;

// The eventfd counter carries the kind of stop asked for: requests add up, "now" in the low
// word, "gracefully" above it, so any graceful request among them makes the stop graceful.
constexpr uint64_t kStopNow = 1;
constexpr uint64_t kStopGracefully = uint64_t{1} << 32;

void on_stop_request(bool gracefully) {
	uint64_t kind = gracefully ? kStopGracefully : kStopNow;
	if (write(stop_event, &kind, sizeof kind) < 0) {
		// The counter cannot overflow with these small increments; nothing to do.
	}
}

void usage(FILE *to) {
	fprintf(to,
		"usage: pbxhost [--root DIR] [--module PATH]... [-c]\n"
		"       pbxhost [--root DIR] -rx 'COMMAND'\n"
		"       asterisk -rx 'COMMAND'\n");
}

// ROOT/opt/asterisk/sbin/asterisk -> this program, replaced atomically when it exists. A host
// that runs under a user-mode emulator (the ARM build on a build machine) cannot have its own
// program started by the shell; PBXHOST_CONSOLE_CLIENT then names the program to link instead,
// one that runs the console client under the same emulator.
void make_console_link() {
	char self[PATH_MAX];
	const char *client = getenv("PBXHOST_CONSOLE_CLIENT");
	if (client && *client) {
		if (snprintf(self, sizeof self, "%s", client) >= static_cast<int>(sizeof self)) {
			ast_log(LOG_WARNING, "PBXHOST_CONSOLE_CLIENT is too long; not linked\n");
			return;
		}
	} else {
		ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
		if (n <= 0) {
			ast_log(LOG_WARNING, "Cannot find the host's own program file: %s\n", strerror(errno));
			return;
		}
		self[n] = '\0';
	}
	std::string link = pbxhost::rooted("/opt/asterisk/sbin/asterisk");
	std::string tmp = link + ".new." + std::to_string(getpid());
	unlink(tmp.c_str());
	if (symlink(self, tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
		ast_log(LOG_WARNING, "Cannot link %s to %s: %s\n", link.c_str(), self, strerror(errno));
		unlink(tmp.c_str());
		return;
	}
	std::string dir = pbxhost::rooted("/opt/asterisk/sbin");
	const char *path = getenv("PATH");
	std::string newpath = dir + (path && *path ? std::string(":") + path : std::string());
	setenv("PATH", newpath.c_str(), 1);
}

void add_build_module_folder() {
	char self[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0)
		return;
	self[n] = '\0';
	std::string dir = self;
	size_t slash = dir.rfind('/');
	if (slash == std::string::npos)
		return;
	std::string modules = dir.substr(0, slash) + "/../modules";
	struct stat st;
	if (stat(modules.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
		char resolved[PATH_MAX];
		pbxhost::module_folder_add(realpath(modules.c_str(), resolved) ? resolved : modules);
	}
}

// Reads the interactive console: complete lines are run, a partial one is kept.
void console_input(std::string &pending, bool &open) {
	char buf[1024];
	ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
	if (n < 0 && errno == EINTR)
		return;
	if (n <= 0) {
		open = false;
		return;
	}
	pending.append(buf, static_cast<size_t>(n));
	size_t nl;
	while ((nl = pending.find('\n')) != std::string::npos) {
		std::string line = pending.substr(0, nl);
		pending.erase(0, nl + 1);
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		pbxhost::cli_run(STDOUT_FILENO, line);
		fputs("*CLI> ", stdout);
		fflush(stdout);
	}
}

int run_host(const std::string &root, const std::vector<std::string> &modules, bool console) {
	// SIGTERM and SIGINT are taken by the main loop only: block them before any thread starts.
	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGTERM);
	sigaddset(&stop_signals, SIGINT);
	pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
	int sfd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
	stop_event = eventfd(0, EFD_CLOEXEC);
	if (sfd < 0 || stop_event < 0) {
		fprintf(stderr, "pbxhost: cannot set up signal handling: %s\n", strerror(errno));
		return 1;
	}
	pbxhost::logger_keep_lines(0);
	if (pbxhost::start(root) != 0)
		return 1;
	// As the PBX does from its start: every child that ends is reaped, unless a module holds an
	// ast_replace_sigchld() bracket around it.
	pbxhost::child_reaper_install();
	pbxhost::set_stop_handler(on_stop_request);
	make_console_link();
	if (pbxhost::console_start() != 0) {
		pbxhost::stop();
		return 1;
	}
	pbxhost::manager_start();
	for (const std::string &m : modules) {
		// As in the PBX, a module that fails (rather than declines) at start-up stops it.
		if (pbxhost::module_load(m) != 0 && pbxhost::module_last_load_failed()) {
			ast_log(LOG_ERROR, "Module '%s' failed to load at start-up; the host stops\n", m.c_str());
			pbxhost::manager_stop();
			pbxhost::console_stop();
			pbxhost::stop();
			pbxhost::child_reaper_remove();
			return 1;
		}
	}
	// Last place "module load NAME" looks: the modules folder of this build (bin/../modules).
	add_build_module_folder();
	ast_log(LOG_NOTICE, "Host ready\n");

	bool stdin_open = console;
	std::string pending;
	if (console) {
		fputs("*CLI> ", stdout);
		fflush(stdout);
	}
	std::string why;
	bool gracefully = true;
	while (why.empty()) {
		pollfd p[3] = {{sfd, POLLIN, 0}, {stop_event, POLLIN, 0}, {stdin_open ? STDIN_FILENO : -1, POLLIN, 0}};
		int r = poll(p, 3, -1);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			why = std::string("poll failed: ") + strerror(errno);
			break;
		}
		if (p[0].revents & POLLIN) {
			signalfd_siginfo si;
			if (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
				why = si.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT";
		}
		uint64_t asked = 0;
		if ((p[1].revents & POLLIN) && read(stop_event, &asked, sizeof asked) == static_cast<ssize_t>(sizeof asked) && asked) {
			gracefully = asked >= kStopGracefully;
			why = gracefully ? "core stop gracefully" : "core stop now";
		}
		if (why.empty() && (p[2].revents & (POLLIN | POLLHUP)))
			console_input(pending, stdin_open);
	}
	ast_log(LOG_NOTICE, "Stopping the host (%s)\n", why.c_str());
	if (!gracefully) {
		// As the PBX's "core stop now": no module is unloaded and no console command is waited
		// for. The modules' threads still run, so the process ends here without tearing down what
		// they may still call; what they stored is in the store's file already.
		pbxhost::manager_stop();
		pbxhost::console_stop(false);
		ast_log(LOG_NOTICE, "Host stopped without unloading its modules\n");
		fflush(nullptr);
		_exit(0);
	}
	// Modules unload while the console still answers: their unload may run console commands.
	pbxhost::modules_unload_all();
	pbxhost::manager_stop();
	pbxhost::console_stop();
	pbxhost::set_stop_handler(nullptr);
	pbxhost::stop();
	// The modules are gone: children are the program's own again (a leak checker's tracer at
	// exit is one, and waits for its status).
	pbxhost::child_reaper_remove();
	close(sfd);
	close(stop_event);
	return 0;
}

} // namespace

int main(int argc, char **argv) {
	std::string prog = pbxhost::basename_of(argv[0]);
	std::string root;
	bool have_root = false;
	std::vector<std::string> modules;
	bool console = false;
	bool remote = prog == "asterisk";
	std::string command;
	bool have_command = false;

	for (int i = 1; i < argc; ++i) {
		std::string a = argv[i];
		auto value = [&](const char *what) -> std::string {
			if (i + 1 >= argc) {
				fprintf(stderr, "%s: %s needs a value\n", prog.c_str(), what);
				usage(stderr);
				exit(1);
			}
			return argv[++i];
		};
		if (a == "--root") {
			root = value("--root");
			have_root = true;
		} else if (a.rfind("--root=", 0) == 0) {
			root = a.substr(7);
			have_root = true;
		} else if (a == "--module") {
			modules.push_back(value("--module"));
		} else if (a == "-c") {
			console = true;
		} else if (a == "-rx" || a == "-x") {
			command = value(a.c_str());
			have_command = true;
			remote = true;
		} else if (a == "-r") {
			remote = true;
		} else if (a == "-h" || a == "--help") {
			usage(stdout);
			return 0;
		} else {
			fprintf(stderr, "%s: unknown option '%s'\n", prog.c_str(), a.c_str());
			usage(stderr);
			return 1;
		}
	}
	if (!have_root) {
		const char *env = getenv("DWLBROKER_ROOT");
		root = env ? env : "";
	}
	if (remote) {
		// A client started by the host inherits its blocked stop signals; it takes them again.
		sigset_t all;
		sigfillset(&all);
		pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
		if (!have_command) {
			fprintf(stderr, "%s: -rx 'COMMAND' is needed to talk to the running host\n", prog.c_str());
			usage(stderr);
			return 1;
		}
		return pbxhost::console_client(pbxhost::normalise_root(root), command);
	}
	return run_host(pbxhost::normalise_root(root), modules, console);
}
