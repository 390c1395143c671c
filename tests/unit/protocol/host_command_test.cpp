// Fixed console command lines: their exit status reaches the caller, although the host reaps
// every child process it is not told about.
#include "support/host_test.h"

#include "protocol/sip_provisioning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

class HostCommandTest : public dwltest::ReapingHostTest {};

TEST_F(HostCommandTest, TheExitStatusOfACommandLineIsSeen) {
	EXPECT_EQ(_cloudclientHostCommand("exit 3"), 3);
	EXPECT_EQ(_cloudclientHostCommand("true"), 0);
	EXPECT_FALSE(logged("lost"));
}

// Several threads (the worker, a CLI thread, the load) run command lines at once: the host's
// bracket is counted, so one ending its bracket never lets the host reap another's child.
TEST_F(HostCommandTest, CommandLinesOnSeveralThreadsEachSeeTheirStatus) {
	constexpr int kThreads = 4;
	constexpr int kRuns = 10;
	std::atomic<int> seen{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t)
		threads.emplace_back([&seen, t] {
			std::string line = "exit " + std::to_string(t + 1);
			for (int i = 0; i < kRuns; ++i)
				seen += _cloudclientHostCommand(line.c_str()) == t + 1;
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(seen.load(), kThreads * kRuns);
	EXPECT_FALSE(logged("lost"));
}

} // namespace
