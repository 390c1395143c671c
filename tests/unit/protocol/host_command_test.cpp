// Fixed console command lines: their exit status reaches the caller, although the host reaps
// every child process it is not told about.
#include "support/host_test.h"

#include "protocol/sip_provisioning.h"

#include <gtest/gtest.h>

namespace {

class HostCommandTest : public dwltest::ReapingHostTest {};

TEST_F(HostCommandTest, TheExitStatusOfACommandLineIsSeen) {
	EXPECT_EQ(_cloudclientHostCommand("exit 3"), 3);
	EXPECT_EQ(_cloudclientHostCommand("true"), 0);
	EXPECT_FALSE(logged("lost"));
}

} // namespace
