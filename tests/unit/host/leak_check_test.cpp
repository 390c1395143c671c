// The leak check of the AddressSanitizer build in a process that runs the host, while threads
// hold the thread-local blocks of a library opened with dlopen (as a loaded module's are, in the
// host's main thread when the leak check runs at its exit).
#include "support/host_test.h"
#include "support/temp_root.h"

#include <pbxhost/internal.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(PBXHOST_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using dwltest::HostTest;

TEST_F(HostTest, LeakCheckScansThreadsThatHoldAnOpenedLibrarysThreadLocalBlock) {
#if !defined(PBXHOST_ASAN)
	GTEST_SKIP() << "the leak check runs in the AddressSanitizer build only";
#else
	std::string file = dwltest::binaryDir() + "/lib/host_tlsblock.so";
	void *lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(lib, nullptr) << dlerror();
	auto block_of = reinterpret_cast<char *(*)()>(dlsym(lib, "hosttest_tls_block"));
	ASSERT_NE(block_of, nullptr);

	// A new thread's first small allocation starts 16 bytes into a page (behind the allocator's
	// header): the place where the runtime, unless told not to, misreads a thread-local block.
	constexpr int kThreads = 4;
	std::mutex m;
	std::condition_variable cv;
	int ready = 0;
	int at_page_start = 0;
	bool release = false;
	std::vector<std::thread> threads;
	for (int i = 0; i < kThreads; ++i) {
		threads.emplace_back([&] {
			char *block = block_of();
			std::unique_lock<std::mutex> lock(m);
			at_page_start += (reinterpret_cast<uintptr_t>(block) & 0xfff) == 16;
			++ready;
			cv.notify_all();
			cv.wait(lock, [&] { return release; });
		});
	}
	{
		std::unique_lock<std::mutex> lock(m);
		cv.wait(lock, [&] { return ready == kThreads; });
	}
	// The check stops and scans every thread; it comes back, and nothing is leaked.
	int leaked = __lsan_do_recoverable_leak_check();
	{
		std::lock_guard<std::mutex> lock(m);
		release = true;
	}
	cv.notify_all();
	for (std::thread &t : threads)
		t.join();
	dlclose(lib);
	EXPECT_EQ(leaked, 0);
	if (at_page_start == 0)
		GTEST_SKIP() << "no thread-local block started 16 bytes into a page: the case did not arise";
#endif
}

} // namespace
