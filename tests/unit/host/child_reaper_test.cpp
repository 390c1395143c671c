// The host reaps every child process that ends, as the PBX does; ast_replace_sigchld() and
// ast_unreplace_sigchld() keep a child's status for its own waiter, counted.
#include "support/host_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include "common/pbx.h"

namespace {

class ChildReaperTest : public dwltest::ReapingHostTest {
protected:
	// The child's exit code as its own waiter sees it; -1 with errno ECHILD when the host
	// reaped it first.
	static int statusOf(pid_t pid) {
		int status = 0;
		pid_t got;
		while ((got = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
		}
		if (got != pid)
			return -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
	}
};

TEST_F(ChildReaperTest, AChildOutsideABracketIsReapedByTheHost) {
	pid_t pid = endedChild(7);
	errno = 0;
	EXPECT_EQ(statusOf(pid), -1);
	EXPECT_EQ(errno, ECHILD);
}

TEST_F(ChildReaperTest, BracketsKeepTheStatusAndCountUp) {
	ast_replace_sigchld();
	EXPECT_EQ(statusOf(endedChild(3)), 3);
	// A second bracket (another thread, a nested call) and its end: the first still holds.
	ast_replace_sigchld();
	pid_t inner = endedChild(4);
	ast_unreplace_sigchld();
	EXPECT_EQ(statusOf(inner), 4);
	EXPECT_EQ(statusOf(endedChild(5)), 5);
	ast_unreplace_sigchld();
	// The last end puts the host's handler back.
	EXPECT_EQ(statusOf(endedChild(6)), -1);
}

TEST_F(ChildReaperTest, AnEndWithoutABracketIsAnErrorAndChangesNothing) {
	ast_unreplace_sigchld();
	EXPECT_TRUE(logged("ERROR"));
	EXPECT_TRUE(logged("ast_unreplace_sigchld called without an ast_replace_sigchld before it"));
	EXPECT_EQ(statusOf(endedChild(1)), -1);
	ast_replace_sigchld();
	EXPECT_EQ(statusOf(endedChild(2)), 2);
	ast_unreplace_sigchld();
}

} // namespace
