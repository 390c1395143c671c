// The trace log: entry format, size bound, restart.
#include "support/host_test.h"

#include "diagnostics/trace.h"

#include <atomic>
#include <dirent.h>
#include <functional>
#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <string>
#include <unistd.h>

namespace {

class TraceTest : public dwltest::HostTest {
protected:
	void TearDown() override {
		s32_LogFileSize = 524288;
		HostTest::TearDown();
	}
	std::string log() const { return root.read("/tmp/logfile.txt"); }
};

// "[BROKER]:" and ctime's 24 characters and line end, then " \t", the text and a line end.
const std::regex kEntry(R"(\[BROKER\]:[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\n \t([^\n]*)\n)");

TEST_F(TraceTest, FirstEntryCreatesTheLogAfterAStatWarning) {
	_dwlBrokerAppTrace("POST https://127.0.0.1/login");
	EXPECT_TRUE(logged("[" + root.at("/tmp/logfile.txt") + "]: stat fails"));
	std::smatch m;
	std::string text = log();
	ASSERT_TRUE(std::regex_match(text, m, kEntry)) << text;
	EXPECT_EQ(m[1], "POST https://127.0.0.1/login");
}

TEST_F(TraceTest, TextWithAndWithoutLineEndGiveTheSameEntry) {
	_dwlBrokerAppTrace("first");
	_dwlBrokerAppTrace("first\n");
	std::string text = log();
	std::smatch m;
	std::regex two(R"((\[BROKER\]:[^\n]*\n \tfirst\n)(\[BROKER\]:[^\n]*\n \tfirst\n))");
	ASSERT_TRUE(std::regex_match(text, m, two)) << text;
	// Same second apart from a change of the clock between the two calls.
	EXPECT_EQ(m[1].length(), m[2].length());
}

TEST_F(TraceTest, LogThatReachedTheLimitStartsAfresh) {
	s32_LogFileSize = 100;
	root.write("/tmp/logfile.txt", std::string(100, 'o'));
	_dwlBrokerAppTrace("after the limit");
	std::string text = log();
	EXPECT_TRUE(std::regex_match(text, kEntry)) << text;

	// Below the limit entries are appended; one entry may pass it.
	root.write("/tmp/logfile.txt", std::string(99, 'o'));
	_dwlBrokerAppTrace("appended");
	text = log();
	EXPECT_EQ(text.substr(0, 99), std::string(99, 'o'));
	EXPECT_TRUE(std::regex_match(text.substr(99), kEntry));
	_dwlBrokerAppTrace("restart");
	EXPECT_TRUE(std::regex_match(log(), kEntry));
}

TEST_F(TraceTest, SizeStaysBoundedOverManyEntries) {
	s32_LogFileSize = 2000;
	std::string text(150, 'x');
	for (int i = 0; i < 200; i++)
		_dwlBrokerAppTrace(text.c_str());
	// The limit plus at most one entry.
	EXPECT_LT(log().size(), 2000u + 9 + 25 + 2 + 150 + 1);
}

TEST_F(TraceTest, LinkAtTheLogPathIsNotFollowed) {
	root.write("/data/precious.txt", "keep");
	ASSERT_EQ(symlink(root.at("/data/precious.txt").c_str(), root.at("/tmp/logfile.txt").c_str()), 0);
	_dwlBrokerAppTrace("entry");
	EXPECT_EQ(root.read("/data/precious.txt"), "keep");
}

// The log stays open between entries, yet each entry goes where the path points now: after a
// rotation, a replacement or something planted at the path, the file held from before gets
// nothing more, and what the path names is handled as a first entry would handle it.
TEST_F(TraceTest, KeptLogFollowsThePathBetweenEntries) {
	const std::string path = root.at("/tmp/logfile.txt"), old = root.at("/tmp/logfile.txt.1");
	struct Change {
		const char *name;
		std::function<void()> apply;
		const char *expected; // what the path holds after the next entry, "" when it is no log
	};
	root.write("/data/precious.txt", "keep");
	const Change changes[] = {
		{"rotated away", [&] { ASSERT_EQ(rename(path.c_str(), old.c_str()), 0); }, "entry only"},
		{"replaced by another file",
			[&] {
				ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
				root.write("/tmp/other", "other\n");
				ASSERT_EQ(rename(root.at("/tmp/other").c_str(), path.c_str()), 0);
			},
			"other, then the entry"},
		{"link planted",
			[&] {
				ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
				ASSERT_EQ(symlink(root.at("/data/precious.txt").c_str(), path.c_str()), 0);
			},
			""},
		{"pipe planted",
			[&] {
				ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
				ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
			},
			""},
		{"emptied in place", [&] { ASSERT_EQ(truncate(path.c_str(), 0), 0); }, "entry only"},
	};
	for (const Change &c : changes) {
		SCOPED_TRACE(c.name);
		unlink(path.c_str());
		unlink(old.c_str());
		_dwlBrokerAppTrace("before");
		ASSERT_NE(log().find("before"), std::string::npos);
		std::string held = log();
		c.apply();
		std::string heldNow = root.exists("/tmp/logfile.txt.1") ? root.read("/tmp/logfile.txt.1") : held;
		_dwlBrokerAppTrace("entry");
		if (root.exists("/tmp/logfile.txt.1")) {
			EXPECT_EQ(root.read("/tmp/logfile.txt.1"), heldNow) << "the file held from before was written";
		}
		EXPECT_EQ(root.read("/data/precious.txt"), "keep");
		struct stat st;
		ASSERT_EQ(lstat(path.c_str(), &st), 0);
		if (std::string(c.expected).empty()) {
			EXPECT_FALSE(S_ISREG(st.st_mode));
			continue;
		}
		std::string text = log();
		if (std::string(c.expected) == "other, then the entry") {
			ASSERT_EQ(text.substr(0, 6), "other\n");
			text = text.substr(6);
		}
		std::smatch m;
		ASSERT_TRUE(std::regex_match(text, m, kEntry)) << text;
		EXPECT_EQ(m[1], "entry");
	}
	unlink(path.c_str());

	// Unload closes it: no descriptor of the process names the log any more.
	_dwlBrokerAppTrace("last");
	_dwlBrokerAppTraceClose();
	DIR *fds = opendir("/proc/self/fd");
	ASSERT_NE(fds, nullptr);
	while (dirent *e = readdir(fds)) {
		char target[4096] = {};
		std::string link = std::string("/proc/self/fd/") + e->d_name;
		if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
			EXPECT_NE(std::string(target), path);
		}
	}
	closedir(fds);
	_dwlBrokerAppTrace("again");
	EXPECT_NE(log().find("again"), std::string::npos);
}

// The log shows requests and answers: readable by its owner only, whatever the process's
// umask, also a log that was left with another mode.
TEST_F(TraceTest, LogIsReadableByItsOwnerOnly) {
	mode_t saved = umask(0);
	_dwlBrokerAppTrace("first");
	umask(saved);
	struct stat st;
	ASSERT_EQ(stat(root.at("/tmp/logfile.txt").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	ASSERT_EQ(chmod(root.at("/tmp/logfile.txt").c_str(), 0644), 0);
	_dwlBrokerAppTrace("second");
	ASSERT_EQ(stat(root.at("/tmp/logfile.txt").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_NE(log().find("second"), std::string::npos);
}

// A made entry's text is asked for only when the entry is written.
TEST_F(TraceTest, MadeTextOnlyWhenTheEntryIsWritten) {
	int made = 0;
	_dwlBrokerAppTraceMade([&](std::string &entry) {
		++made;
		entry += "made";
	});
	EXPECT_EQ(made, 1);
	EXPECT_NE(log().find(" \tmade\n"), std::string::npos);

	unlink(root.at("/tmp/logfile.txt").c_str());
	ASSERT_EQ(mkdir(root.at("/tmp/logfile.txt").c_str(), 0700), 0); // cannot be opened for writing
	_dwlBrokerAppTraceMade([&](std::string &) { ++made; });
	EXPECT_EQ(made, 1);
	rmdir(root.at("/tmp/logfile.txt").c_str());
}

// A named pipe at the trace path, with or without a reader, never holds the caller (the
// worker): the entry is lost with a warning and nothing reaches the pipe.
TEST_F(TraceTest, PipeAtTheLogPathNeverBlocks) {
	for (bool withReader : {false, true}) {
		SCOPED_TRACE(withReader ? "pipe with a reader" : "pipe without a reader");
		pbxhost::log_clear();
		std::string path = root.at("/tmp/logfile.txt");
		unlink(path.c_str());
		ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
		int reader = withReader ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
		std::atomic<bool> done{false};
		std::thread caller([&] {
			_dwlBrokerAppTrace("entry");
			done = true;
		});
		for (int i = 0; i < 300 && !done; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_TRUE(done) << "the trace blocked on the pipe";
		if (!done) {
			// Let the blocked call end, so the test does not hang.
			int unblock = open(path.c_str(), O_RDONLY | O_NONBLOCK);
			std::thread drain([unblock] {
				char b[4096];
				for (int i = 0; i < 300; i++) {
					if (read(unblock, b, sizeof b) == 0)
						break;
					std::this_thread::sleep_for(std::chrono::milliseconds(10));
				}
			});
			caller.join();
			drain.join();
			close(unblock);
		} else {
			caller.join();
		}
		// Reported once a minute: the first case is.
		if (!withReader) {
			EXPECT_TRUE(logged("not a regular file, trace entries lost"));
		}
		if (reader >= 0) {
			char b[16];
			EXPECT_LE(read(reader, b, sizeof b), 0) << "nothing written into the pipe";
			close(reader);
		}
		struct stat st;
		ASSERT_EQ(lstat(path.c_str(), &st), 0);
		EXPECT_TRUE(S_ISFIFO(st.st_mode));
	}
}

// An entry that cannot be written is reported, with the reason, and at most once a minute
// however many follow: no folder for the log, a folder at its path, a file that may not grow
// (as on a full file system, here by the process's file size limit).
TEST_F(TraceTest, EntryThatCannotBeWrittenIsReported) {
	const struct {
		const char *what;
		std::function<void(dwltest::TempRoot &)> make;
		const char *reason; // strerror's text
	} rows[] = {
		{"no folder for the log", [](dwltest::TempRoot &r) { std::filesystem::remove_all(r.at("/tmp")); },
			"No such file or directory"},
		{"a folder at its path", [](dwltest::TempRoot &r) {
			 std::filesystem::remove(r.at("/tmp/logfile.txt"));
			 std::filesystem::create_directories(r.at("/tmp/logfile.txt"));
		 },
			"Is a directory"},
		{"a file that may not grow", [](dwltest::TempRoot &r) {
			 r.write("/tmp/logfile.txt", "", 0600);
			 struct rlimit limit;
			 getrlimit(RLIMIT_FSIZE, &limit);
			 limit.rlim_cur = 0;
			 setrlimit(RLIMIT_FSIZE, &limit);
		 },
			"File too large"},
	};
	struct sigaction ignore = {}, before = {};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGXFSZ, &ignore, &before);
	struct rlimit fileSize;
	getrlimit(RLIMIT_FSIZE, &fileSize);
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		dwl::RateLimit::restartAll();
		_dwlBrokerAppTraceClose();
		pbxhost::log_clear();
		std::filesystem::remove_all(root.at("/tmp"));
		std::filesystem::create_directories(root.at("/tmp"));
		_dwlBrokerAppTrace("written");
		EXPECT_FALSE(logged("trace entry lost")) << "an entry written is not reported";
		_dwlBrokerAppTraceClose();
		row.make(root);
		for (int i = 0; i < 3; i++)
			_dwlBrokerAppTrace("lost");
		setrlimit(RLIMIT_FSIZE, &fileSize);
		EXPECT_EQ(logCount("[" + root.at("/tmp/logfile.txt") + "]: trace entry lost: " + row.reason), 1);
		EXPECT_EQ(logCount("trace entry lost"), 1) << "once a minute";
	}
	sigaction(SIGXFSZ, &before, nullptr);
	std::filesystem::create_directories(root.at("/tmp"));
}

} // namespace
