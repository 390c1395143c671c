// The basic fixture of the module's unit tests: a test's own root (DWLBROKER_ROOT) with the
// in-process host running in it, stopped again at the end. Folders with more to set up derive
// from it.
#pragma once

#include "support/temp_root.h"

#include "common/rate_limit.h"
#include "state/login_retry.h"
#include "tasks/task_prepare.h"

#include "host/src/pbxhost/embed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/pbx.h"

namespace dwltest {

class HostTest : public ::testing::Test {
protected:
	void SetUp() override {
		// Every case starts as the first of its process would: no warning held back because
		// an earlier case of the same program already reported it this minute, no login retry
		// and no own command left over from an earlier case.
		dwl::RateLimit::restartAll();
		_dwlBrokerLoginRetryReset();
		_dwlBrokerOwnCommandsClear();
		ASSERT_EQ(pbxhost::start(root.path()), 0);
	}
	void TearDown() override { pbxhost::stop(); }

	// Number of log lines so far that contain text.
	static int logCount(const std::string &text) {
		int n = 0;
		for (const std::string &line : pbxhost::log_lines())
			n += line.find(text) != std::string::npos;
		return n;
	}
	static bool logged(const std::string &text) { return logCount(text) > 0; }

	// A value of the host's key-value store, "<none>" when the key is not there.
	static std::string dbGet(const char *family, const char *key) {
		char value[256] = "";
		if (ast_db_get(family, key, value, sizeof(value)) != 0)
			return "<none>";
		return value;
	}

	// The module's configuration file.
	void writeConfig(const std::string &text) const {
		root.write("/opt/asterisk/etc/asterisk/dwlbroker.conf", text);
	}
	std::string readConfig() const { return root.read("/opt/asterisk/etc/asterisk/dwlbroker.conf"); }

	// Made before the host starts and removed after it stopped (members outlive TearDown).
	TempRoot root;
};

// The host as the PBX runs it: its SIGCHLD handler reaps every child process that ends, so a
// child's status reaches only a waiter inside an ast_replace_sigchld() bracket.
class ReapingHostTest : public HostTest {
protected:
	void SetUp() override {
		HostTest::SetUp();
		pbxhost::child_reaper_install();
	}
	void TearDown() override {
		pbxhost::child_reaper_remove();
		HostTest::TearDown();
	}

	// Starts a child that ends at once with code, and returns when it has ended (it is not
	// waited for: waitid with WNOWAIT leaves it to whoever reaps it). The host's handler, which
	// the ending child's signal runs on this thread, has run by then.
	static pid_t endedChild(int code = 0) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(code);
		siginfo_t info{};
		while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
		}
		return pid;
	}
};

} // namespace dwltest
