#include "common/child_process.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace dwl {

namespace {

// The spawn's file actions and attributes, released on every way out.
struct SpawnSetup {
	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attr;
	int failed = 0;
	SpawnSetup() {
		failed = posix_spawn_file_actions_init(&actions);
		if (!failed && (failed = posix_spawnattr_init(&attr)) != 0)
			posix_spawn_file_actions_destroy(&actions);
	}
	~SpawnSetup() {
		if (failed)
			return;
		posix_spawnattr_destroy(&attr);
		posix_spawn_file_actions_destroy(&actions);
	}
	SpawnSetup(const SpawnSetup &) = delete;
	SpawnSetup &operator=(const SpawnSetup &) = delete;
};

} // namespace

pid_t shellStart(const ChildStatusKept &, const char *commandLine, const ShellOptions &options) {
	if (!commandLine) {
		errno = EINVAL;
		return -1;
	}
	SpawnSetup setup;
	int rc = setup.failed;
	if (!rc && options.standardOutput >= 0 && options.standardOutput != STDOUT_FILENO)
		rc = posix_spawn_file_actions_adddup2(&setup.actions, options.standardOutput, STDOUT_FILENO);
	// Every descriptor above the standard ones, whatever the host and the other modules hold
	// open (the C library closes them in the child with close_range, or one by one from
	// /proc/self/fd where the kernel lacks it).
	if (!rc)
		rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
	sigset_t none;
	sigset_t all;
	sigemptyset(&none);
	sigfillset(&all);
	short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | (options.ownGroup ? POSIX_SPAWN_SETPGROUP : 0);
	if (!rc)
		rc = posix_spawnattr_setsigmask(&setup.attr, &none);
	if (!rc)
		rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
	if (!rc && options.ownGroup)
		rc = posix_spawnattr_setpgroup(&setup.attr, 0);
	if (!rc)
		rc = posix_spawnattr_setflags(&setup.attr, flags);
	char sh[] = "sh";
	char dashC[] = "-c";
	char *argv[] = {sh, dashC, const_cast<char *>(commandLine), nullptr};
	pid_t pid = -1;
	if (!rc)
		rc = posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attr, argv, environ);
	if (rc != 0) {
		errno = rc;
		return -1;
	}
	// The group is made here too, not only in the child: where the spawn returns before the
	// child has run (a fork in place of the vfork, as under a user-mode emulator), a stop right
	// away would otherwise find no group to stop. Once the child has made it or run its
	// program, this call fails, and that is fine.
	if (options.ownGroup)
		setpgid(pid, pid);
	return pid;
}

} // namespace dwl
