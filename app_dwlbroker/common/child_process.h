// The children of the module: shell command lines that hold nothing of their host.
//
// The PBX opens its descriptors (the listening console socket, the SIP and manager sockets, its
// files) without close-on-exec, so a child started the plain way holds every one of them for
// as long as it runs, and so does whatever it starts in turn. A console command line still
// running when the PBX dies keeps the listening console socket open: the restarted PBX finds
// it answering, says it is already running and ends (or its client hangs on it). Every child
// of the module is started here: with its standard descriptors 0, 1 and 2 only, an empty
// signal mask and every signal at its default action, as a program started from a shell.
//
// A child that the module waits for is started inside the host's bracket that keeps its exit
// status (ChildStatusKept, common/child_status.h): the bracket is asked for as an argument, so
// no child can be started without it. Any thread may start children.
#pragma once

#include "common/child_status.h"

#include <sys/types.h>

namespace dwl {

struct ShellOptions {
	// A process group of its own, so that a command line that has to be stopped goes with
	// everything it started (kill(-pid, ...)).
	bool ownGroup = false;
	// When not -1: the child's standard output (a pipe's write end, say). Its standard input
	// and error stay those of the host.
	int standardOutput = -1;
};

// Starts "/bin/sh -c commandLine". The child's process id, or -1 with errno set when it could
// not be started. kept: the bracket that holds the child's status until it has been waited for.
pid_t shellStart(const ChildStatusKept &kept, const char *commandLine, const ShellOptions &options = {});

} // namespace dwl
