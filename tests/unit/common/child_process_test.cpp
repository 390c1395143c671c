// The module's children hold nothing of their host: only the standard descriptors, whatever
// the host holds open without close-on-exec (as the PBX holds its console and SIP sockets).
#include "support/host_test.h"

#include "common/child_process.h"
#include "common/child_status.h"
#include "common/unique_fd.h"
#include "module/service_reset.h"
#include "protocol/sip_provisioning.h"
#include "state/cloud_client.h"
#include "state/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The host reaps every child it is not told about, as the PBX does.
class ChildProcessTest : public dwltest::ReapingHostTest {
protected:
	// true when the host reaped the child (it is no longer there to be waited for).
	static bool reapedByTheHost(pid_t pid) {
		int status = 0;
		pid_t got;
		while ((got = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
		}
		return got < 0 && errno == ECHILD;
	}

	// What the command line prints on its standard output, read to its end; status: its exit
	// status (-1 when it could not be waited for).
	static std::string outputOf(const char *commandLine, int &status) {
		dwl::ChildStatusKept kept;
		int ends[2];
		EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
		dwl::UniqueFd readEnd(ends[0]);
		dwl::ShellOptions options;
		options.standardOutput = ends[1];
		pid_t pid = dwl::shellStart(kept, commandLine, options);
		close(ends[1]);
		std::string out;
		char buf[512];
		ssize_t n;
		while ((n = read(readEnd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
			if (n > 0)
				out.append(buf, static_cast<size_t>(n));
		status = -1;
		int st = 0;
		if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st))
			status = WEXITSTATUS(st);
		return out;
	}
};

// The host's descriptors as the PBX opens them, without close-on-exec: a listening Unix
// socket (its console), a connected pair, a file. The child's shell lists its own descriptors
// (the ':' after the listing keeps the shell from running ls in its own place).
TEST_F(ChildProcessTest, AChildHoldsOnlyItsStandardDescriptors) {
	dwl::UniqueFd listening(socket(AF_UNIX, SOCK_STREAM, 0));
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	std::string sock = root.at("/var/run/asterisk/asterisk.ctl");
	ASSERT_LT(sock.size(), sizeof addr.sun_path);
	sock.copy(addr.sun_path, sock.size());
	ASSERT_EQ(bind(listening.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
	ASSERT_EQ(listen(listening.get(), 4), 0);
	int pair[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
	dwl::UniqueFd a(pair[0]);
	dwl::UniqueFd b(pair[1]);
	dwl::UniqueFd file(open(root.at("/tmp/held").c_str(), O_WRONLY | O_CREAT, 0600));
	ASSERT_TRUE(file.valid());

	int status = -1;
	std::string listed = outputOf("ls /proc/$$/fd; :", status);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(listed, "0\n1\n2\n");
}

// The child runs with no signal ignored, whatever the host ignores (the PBX ignores SIGPIPE):
// a command line's own pipes would otherwise not stop a writer whose reader is gone.
TEST_F(ChildProcessTest, AChildStartsWithNoSignalIgnored) {
	struct sigaction ignore{};
	ignore.sa_handler = SIG_IGN;
	struct sigaction old{};
	ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
	int status = -1;
	std::string shown = outputOf("grep '^SigIgn:' /proc/$$/status; :", status);
	sigaction(SIGPIPE, &old, nullptr);
	EXPECT_EQ(status, 0);
	unsigned long long ignored = ~0ULL;
	ASSERT_EQ(std::sscanf(shown.c_str(), "SigIgn: %llx", &ignored), 1) << shown;
	// The signals of programs, 1 to 31; the C library keeps two of its own above them.
	constexpr unsigned long long kProgramSignals = 0x7fffffffULL;
	EXPECT_EQ(ignored & kProgramSignals, 0u) << shown;
}

TEST_F(ChildProcessTest, ANewGroupOfItsOwnWhenAsked) {
	dwl::ChildStatusKept kept;
	dwl::ShellOptions options;
	options.ownGroup = true;
	pid_t pid = dwl::shellStart(kept, "exit 0", options);
	ASSERT_GT(pid, 0);
	// The group exists as soon as the start returns.
	EXPECT_EQ(getpgid(pid), pid);
	int st = 0;
	EXPECT_EQ(waitpid(pid, &st, 0), pid);
}

// Each child of the module ends the host's bracket once it has been waited for: one left open
// would keep every other child of the host (the PBX's own, other modules') a zombie for good.
TEST_F(ChildProcessTest, AfterEachChildOfTheModuleTheHostReapsAgain) {
	_cloudclientLocksCreate();
	// The radio command: an "asterisk" in front of PATH that prints an identity.
	root.write("/stubbin/asterisk", "#!/bin/sh\necho 0009212345678\n", 0755);
	std::string path = root.at("/stubbin") + ":" + std::getenv("PATH");
	setenv("PATH", path.c_str(), 1);
	struct Case {
		const char *name;
		std::function<void()> run;
	};
	const Case cases[] = {
		{"a console command line", [] { EXPECT_EQ(_cloudclientHostCommand("true"), 0); }},
		{"the radio identity read",
			[this] {
				writeConfig("[cloud]\nsrv_url = https://a/\nuid = 0000000000\nphase = 4\n");
				EXPECT_EQ(_dwlBrokerLoadConfig(), 0);
				EXPECT_STREQ(gst_CloudClient.sz_Udid, "0009212345678");
			}},
		{"the service reset and its unload request",
			[this] {
				writeConfig("[cloud]\nsrv_url = https://a/\nuid = 0009212345\nphase = 4\n");
				EXPECT_EQ(_dwlBrokerAppServiceReset(), 0);
			}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		c.run();
		EXPECT_TRUE(reapedByTheHost(endedChild()));
	}
	EXPECT_FALSE(logged("lost"));
	EXPECT_FALSE(logged("exit status is lost"));
}

} // namespace
