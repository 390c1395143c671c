// A host with the module as a child process of a benchmark: the stand-in (`pbxhost`) or the
// real PBX of the 1.8 generation, each in the benchmark's temporary root, so that a figure is
// taken in both hosts the same way and read from outside (/proc) the same way.
//
// The stand-in: build/PRESET/bin/pbxhost --root ROOT --module build/PRESET/modules/
// app_dwlbroker.so. The real PBX: its installed tree (DWL_REAL_PBX, default build/pbx-1.8 of
// the source tree, made by scripts/build-pbx) runs in the foreground with an asterisk.conf of
// the root, and loads the modules built against its own headers (DWL_REAL_MODULES, default
// build/realpbx/modules: app_dwlbroker.so and the benchmarks' bench_astdb.so); a script at ROOT/opt/asterisk/sbin/asterisk runs
// its console client with that configuration, so the module's own `asterisk -rx` lines reach
// it. Console commands go through the host's console client in both.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace dwlbench {

enum class HostKind { Standin, Real };

inline const char *hostName(HostKind k) { return k == HostKind::Real ? "real PBX 1.8" : "stand-in"; }

inline std::string fileText(const std::string &p) {
	std::ifstream in(p, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void fileWrite(const std::string &p, const std::string &content, mode_t mode) {
	std::filesystem::create_directories(std::filesystem::path(p).parent_path());
	std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
	chmod(p.c_str(), mode);
}

// Runs argv with standard output into out (standard error to /dev/null, or to errFile);
// the exit status, -1 when it could not run.
inline int runCapture(const std::vector<std::string> &args, std::string *out, const std::string &errFile = "/dev/null") {
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return -1;
	std::vector<char *> argv;
	std::vector<std::string> copy = args;
	for (std::string &a : copy)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
	posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	pid_t pid = -1;
	int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	close(fds[1]);
	if (rc != 0) {
		close(fds[0]);
		return -1;
	}
	char buf[4096];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof buf)) > 0)
		if (out)
			out->append(buf, static_cast<size_t>(n));
	close(fds[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HostProcess {
public:
	HostProcess(HostKind kind, std::string root, std::string sourceDir, std::string buildDir)
		: kind_(kind), root_(std::move(root)), source_(std::move(sourceDir)), build_(std::move(buildDir)) {
		const char *real = std::getenv("DWL_REAL_PBX");
		realPrefix_ = real && *real ? real : source_ + "/build/pbx-1.8";
		const char *mod = std::getenv("DWL_REAL_MODULES");
		realModules_ = mod && *mod ? mod : source_ + "/build/realpbx/modules";
	}
	~HostProcess() { stop(); }
	HostProcess(const HostProcess &) = delete;
	HostProcess &operator=(const HostProcess &) = delete;

	HostKind kind() const { return kind_; }
	pid_t pid() const { return pid_; }

	// A program that runs the host (valgrind and its options): the host's command line goes
	// after it. Such a host starts and stops many times slower, so it is given longer.
	void setWrapper(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
	// The host alone, without the module (and the benchmarks' module): what the host itself
	// holds, beside which the module's share is read.
	void setWithoutModule() { withModule_ = false; }
	const std::string &why() const { return why_; }

	// Whether this kind of host can run here (the real PBX and the module built against it
	// must be there).
	bool available() {
		if (kind_ == HostKind::Standin)
			return access(standinBinary().c_str(), X_OK) == 0 && access(standinModule().c_str(), R_OK) == 0;
		if (access((realPrefix_ + "/sbin/asterisk").c_str(), X_OK) != 0) {
			why_ = "no real PBX at " + realPrefix_ + " (scripts/bench builds it with scripts/build-pbx)";
			return false;
		}
		if (access((realModules_ + "/app_dwlbroker.so").c_str(), R_OK) != 0) {
			why_ = "no module built against the real PBX's headers in " + realModules_ + " (the realpbx preset)";
			return false;
		}
		return true;
	}

	bool start() {
		if (!available())
			return false;
		std::vector<std::string> args;
		if (kind_ == HostKind::Standin) {
			args = {standinBinary(), "--root", root_};
			if (withModule_) {
				args.push_back("--module");
				args.push_back(standinModule());
			}
			if (withModule_ && access((build_ + "/modules/bench_astdb.so").c_str(), R_OK) == 0) {
				args.push_back("--module");
				args.push_back(build_ + "/modules/bench_astdb.so");
			}
		} else {
			if (!writeRealConfig())
				return false;
			args = {realPrefix_ + "/sbin/asterisk", "-C", conf(), "-f"};
		}
		args.insert(args.begin(), wrapper_.begin(), wrapper_.end());
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		std::string log = root_ + "/host-output.log";
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_adddup2(&fa, 1, 2);
		setenv("DWLBROKER_ROOT", root_.c_str(), 1);
		int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
		posix_spawn_file_actions_destroy(&fa);
		if (rc != 0) {
			why_ = "cannot start " + args[0];
			pid_ = -1;
			return false;
		}
		// Ready once its console answers.
		for (int i = 0; i < slowness() * 200; ++i) {
			std::string out;
			if (cliStatus("module show", &out) == 0 && (!withModule_ || out.find("app_dwlbroker") != std::string::npos))
				return true;
			int status = 0;
			if (waitpid(pid_, &status, WNOHANG) == pid_) {
				pid_ = -1;
				why_ = "the host ended at start:\n" + fileText(log);
				return false;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		why_ = "the host's console did not answer:\n" + fileText(log);
		return false;
	}

	// One console command; its output.
	std::string cli(const std::string &command) {
		std::string out;
		cliStatus(command, &out);
		return out;
	}

	// The value of a store entry as the host's console shows it, "" when there is none.
	std::string dbGet(const std::string &family, const std::string &key) {
		std::string out = cli("database get " + family + " " + key);
		size_t at = out.find("Value: ");
		if (at == std::string::npos)
			return "";
		size_t end = out.find_first_of("\r\n", at);
		return out.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
	}

	// A door opening from the dialplan, as the cloud's SIP peer calls in: the stand-in's
	// "dialplan exec", the real PBX's originate of a Local channel into an extension that
	// calls the application.
	void dialplanOpenDoor(const std::string &token) {
		if (kind_ == HostKind::Standin)
			cli("dialplan exec dwellobroker opendoor," + token + ",quvapp");
		else
			cli("channel originate Local/" + token + "@dwlbench application Wait 1");
	}

	void stop() {
		if (pid_ <= 0)
			return;
		// Both hosts unload every module on a graceful stop.
		cliStatus("core stop gracefully", nullptr);
		for (int i = 0; i < slowness() * 200; ++i) {
			int status = 0;
			if (waitpid(pid_, &status, WNOHANG) == pid_) {
				pid_ = -1;
				return;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(25));
		}
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
		pid_ = -1;
	}

private:
	int slowness() const { return wrapper_.empty() ? 1 : 12; }
	std::string standinBinary() const { return build_ + "/bin/pbxhost"; }
	std::string standinModule() const { return build_ + "/modules/app_dwlbroker.so"; }
	std::string etc() const { return root_ + "/opt/asterisk/etc/asterisk"; }
	std::string conf() const { return etc() + "/asterisk.conf"; }

	int cliStatus(const std::string &command, std::string *out) {
		if (kind_ == HostKind::Standin)
			return runCapture({standinBinary(), "--root", root_, "-rx", command}, out);
		return runCapture({realPrefix_ + "/sbin/asterisk", "-C", conf(), "-rx", command}, out);
	}

	// The real PBX's configuration in the root: its folders under ROOT, the module set, the
	// log file the module's messages go to, and the extension the door openings come through.
	bool writeRealConfig() {
		const std::string r = root_;
		for (const char *d : {"/var/lib/asterisk", "/var/spool/asterisk", "/var/run/asterisk", "/var/log/asterisk",
			     "/var/lib/asterisk/keys", "/var/lib/asterisk/agi-bin", "/opt/asterisk/sbin", "/modules"})
			std::filesystem::create_directories(r + d);
		// The module is loaded from a folder of its own, beside the PBX's modules.
		std::error_code ec;
		for (const char *m : {"app_dwlbroker.so", "bench_astdb.so"}) {
			std::filesystem::remove(r + "/modules/" + m, ec);
			std::filesystem::create_symlink(realModules_ + "/" + m, r + "/modules/" + m, ec);
		}
		for (const char *m : {"pbx_config.so", "chan_local.so", "res_clioriginate.so", "app_verbose.so", "app_echo.so"}) {
			std::string from = realPrefix_ + "/lib/asterisk/modules/" + m;
			std::filesystem::remove(r + "/modules/" + m, ec);
			if (access(from.c_str(), R_OK) == 0)
				std::filesystem::create_symlink(from, r + "/modules/" + m, ec);
		}
		fileWrite(conf(),
			"[directories]\nastetcdir => " + etc() + "\nastmoddir => " + r + "/modules\nastvarlibdir => " + r +
				"/var/lib/asterisk\nastdbdir => " + r + "/var/lib/asterisk\nastkeydir => " + r +
				"/var/lib/asterisk/keys\nastdatadir => " + r + "/var/lib/asterisk\nastagidir => " + r +
				"/var/lib/asterisk/agi-bin\nastspooldir => " + r + "/var/spool/asterisk\nastrundir => " + r +
				"/var/run/asterisk\nastlogdir => " + r + "/var/log/asterisk\n[options]\n",
			0644);
		fileWrite(etc() + "/modules.conf",
			"[modules]\nautoload = no\nload => pbx_config.so\nload => chan_local.so\nload => res_clioriginate.so\n"
			"load => app_verbose.so\nload => app_echo.so\n" + std::string(withModule_ ? "load => app_dwlbroker.so\n" : "") +
				std::string(withModule_ && access((realModules_ + "/bench_astdb.so").c_str(), R_OK) == 0 ? "load => bench_astdb.so\n" : ""),
			0644);
		fileWrite(etc() + "/logger.conf", "[general]\n[logfiles]\nmessages => notice,warning,error\n", 0644);
		fileWrite(etc() + "/extensions.conf",
			"[general]\n[dwlbench]\nexten => _.,1,dwellobroker(opendoor,${EXTEN},quvapp)\n",
			0644);
		std::string client = r + "/opt/asterisk/sbin/asterisk";
		fileWrite(client,
			"#!/bin/sh\nexec '" + realPrefix_ + "/sbin/asterisk' -C '" + conf() + "' \"$@\"\n", 0755);
		return true;
	}

	HostKind kind_;
	std::string root_, source_, build_;
	std::string realPrefix_, realModules_;
	std::string why_;
	std::vector<std::string> wrapper_;
	bool withModule_ = true;
	pid_t pid_ = -1;
};

// The CPU time of one thread of a process from /proc: schedstat's time on the CPU (ns).
struct ThreadCpu {
	std::string name;
	long long ns = 0;
	long long wakeups = 0; // voluntary context switches: the times the thread went to sleep
};

// A line of /proc/PID/status in kB ("VmRSS", "RssAnon"), -1 when unknown.
inline long statusKb(pid_t pid, const std::string &field) {
	std::string status = fileText("/proc/" + std::to_string(pid) + "/status");
	size_t at = status.find("\n" + field + ":");
	return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 2);
}

inline std::map<int, ThreadCpu> threadsOf(pid_t pid) {
	std::map<int, ThreadCpu> out;
	std::string base = "/proc/" + std::to_string(pid) + "/task";
	DIR *dir = opendir(base.c_str());
	if (!dir)
		return out;
	while (dirent *e = readdir(dir)) {
		if (e->d_name[0] == '.')
			continue;
		std::string t = base + "/" + e->d_name;
		ThreadCpu c;
		c.name = fileText(t + "/comm");
		while (!c.name.empty() && c.name.back() == '\n')
			c.name.pop_back();
		c.ns = std::atoll(fileText(t + "/schedstat").c_str());
		std::string status = fileText(t + "/status");
		size_t at = status.find("voluntary_ctxt_switches:");
		if (at != std::string::npos && (at == 0 || status[at - 1] == '\n'))
			c.wakeups = std::atoll(status.c_str() + at + 24);
		out[std::atoi(e->d_name)] = c;
	}
	closedir(dir);
	return out;
}

} // namespace dwlbench
