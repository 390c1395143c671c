// The frame receiver on a real named pipe and the frame signature: frames in pieces, bad
// lengths, missing markers, bytes that are not frames, writers that close or stop inside a
// frame, at most one queued frame, video off, and the signature made by the openssl tool.
#include "protocol/protocol_fixture.h"
#include "tasks/task_queue_fixture.h"

#include "content/request_body.h"
#include "content/video_frame.h"
#include "state/cloud_client.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The bytes of a frame on the pipe: 2-byte little-endian length, then the bytes.
std::string framed(const std::string &bytes) {
	std::string head(2, '\0');
	head[0] = static_cast<char>(bytes.size() & 0xFF);
	head[1] = static_cast<char>(bytes.size() >> 8);
	return head + bytes;
}
std::string lengthField(uint32_t n) {
	return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
}
// A JPEG-like frame of n bytes (n >= 4): start marker, fill, end marker.
std::string jpeg(size_t n, char fill = 'j') {
	return "\xFF\xD8" + std::string(n - 4, fill) + "\xFF\xD9";
}
std::string frame(size_t n, char fill = 'j') { return framed(jpeg(n, fill)); }

// A frame task taken out of the queue, as the worker would take it.
struct Taken {
	std::string body;
	std::string header;
	std::string url;
};

class VideoReceiver : public taskstest::TaskQueueTest {
protected:
	void SetUp() override {
		TaskQueueTest::SetUp();
		configured("https://127.0.0.1:1/quv", "0123456789");
		std::string fifo = root.at("/tmp/vframe.fifo");
		ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
		readFd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
		ASSERT_GE(readFd, 0);
		gst_CloudClient.s32_VFrameFifo = readFd;
		openWriter();
		_dwlBrokerVideoReceiverReset();
		ASSERT_TRUE(_imageNonceSet("1000000000000000000"));
		root.write("/etc/sts.secret", protocoltest::bytes(0x51), 0600);
		pbxhost::cli("core set debug 3");
	}
	void TearDown() override {
		closeWriter();
		if (readFd >= 0)
			close(readFd);
		TaskQueueTest::TearDown();
	}

	void openWriter() {
		writeFd = open(root.at("/tmp/vframe.fifo").c_str(), O_WRONLY | O_NONBLOCK);
		ASSERT_GE(writeFd, 0);
	}
	void closeWriter() {
		if (writeFd >= 0)
			close(writeFd);
		writeFd = -1;
	}

	// One run of the receiver; the frame task it queued, if any, is taken out.
	void run() {
		int delay = _dwlBrokerVideoFrameRcvThread(gst_CloudClient.u8_VFrameBuf);
		EXPECT_GE(delay, 1);
		EXPECT_LE(delay, 10);
		take();
	}
	void runs(int n) {
		for (int i = 0; i < n; ++i)
			run();
	}
	void take() {
		if (!_dwlBrokerTaskExists(E_TASK_VIDEO_FRAME_PUSH))
			return;
		_cloudclientTaskPop();
		st_Task *task = gst_CloudClient.pst_CurTask;
		ASSERT_NE(task, nullptr);
		ASSERT_EQ(task->e_Task, E_TASK_VIDEO_FRAME_PUSH);
		taken.push_back({std::string(task->psz_Body, task->u32_BodyLen), task->sz_Header, task->sz_Url});
		_cloudclientTaskClear(task);
		gst_CloudClient.pst_CurTask = nullptr;
	}
	// Writes all of bytes; while the pipe is full the receiver runs, as it would meanwhile.
	void put(const std::string &bytes) {
		size_t off = 0;
		while (off < bytes.size()) {
			ssize_t n = write(writeFd, bytes.data() + off, bytes.size() - off);
			if (n > 0) {
				off += static_cast<size_t>(n);
				continue;
			}
			ASSERT_EQ(errno, EAGAIN);
			run();
		}
	}
	std::vector<size_t> sizes() const {
		std::vector<size_t> out;
		for (const Taken &t : taken)
			out.push_back(t.body.size());
		return out;
	}
	static std::string nonce() {
		char text[kImageNonceSize];
		_imageNonceCopy(text);
		return text;
	}

	int readFd = -1;
	int writeFd = -1;
	std::vector<Taken> taken;
};

// What one writer puts into the pipe, and whether it closes the pipe afterwards (the next
// step then comes from a new writer).
struct Step {
	std::string bytes;
	bool close = false;
};

TEST_F(VideoReceiver, StreamsKeepInStep) {
	// Bytes that are not frames: a text line, and binary bytes without any 0xFF.
	std::string text = "this is not a frame at all\n";
	std::string binary;
	for (int i = 0; i < 3000; ++i)
		binary += static_cast<char>((i * 37) % 255);
	std::string frame5000 = frame(5000);
	struct Case {
		const char *name;
		std::vector<Step> steps;
		std::vector<size_t> frames;
		const char *logText;
	} cases[] = {
		{"a 4096-byte frame", {{frame(4096)}}, {4096}, "Frame size, len 4096"},
		{"the largest frame", {{frame(40960)}}, {40960}, nullptr},
		{"length 0 yields nothing", {{lengthField(0) + frame(10)}}, {10}, nullptr},
		{"a stream of zero bytes, then a frame", {{std::string(8000, '\0') + frame(90)}}, {90}, nullptr},
		{"overlong: exactly its bytes dropped, the next frame read",
			{{lengthField(40961) + std::string(40961, '\xFF') + frame(100)}}, {100}, "Frame too long"},
		{"overlong arriving over several runs",
			{{lengthField(65535) + std::string(30000, 'o')}, {std::string(35535, 'o') + frame(200)}}, {200},
			nullptr}, // reported once a minute: the case before has logged it
		{"a frame in pieces over several runs, its length split too",
			{{frame5000.substr(0, 1)}, {frame5000.substr(1, 2000)}, {frame5000.substr(2001)}}, {5000}, nullptr},
		{"no end marker", {{framed(jpeg(300).substr(0, 298) + "\xFF\xD8") + frame(400)}}, {400},
			"No JPEG endmark detected"},
		{"two bytes that are only an end marker", {{framed("\xFF\xD9") + frame(50)}}, {50}, nullptr},
		{"no start marker", {{framed("XY" + jpeg(100)) + frame(60)}}, {60}, "No JPEG start marker"},
		{"a text line, then frames", {{text + frame(1500) + frame(3000)}}, {1500, 3000}, "in step again"},
		{"binary bytes, then frames", {{binary + frame(700) + frame(800)}}, {700, 800}, "in step again"},
		{"a frame cut short by its writer; the next writer's frame",
			{{frame(4096).substr(0, 1000), true}, {frame(200)}}, {200}, "frame cut short: 998 of 4096 bytes"},
		{"one byte of a length, then the writer closes", {{"\x10", true}, {frame(300)}}, {300}, nullptr},
		{"an overlong frame cut short by its writer", {{lengthField(50000) + "abc", true}, {frame(60)}}, {60}, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		taken.clear();
		pbxhost::log_clear();
		_dwlBrokerVideoReceiverReset();
		for (const Step &s : c.steps) {
			put(s.bytes);
			run();
			if (s.close) {
				closeWriter();
				run();
				openWriter();
			}
		}
		runs(6);
		EXPECT_EQ(sizes(), c.frames);
		if (c.logText) {
			EXPECT_TRUE(pbxhost::log_wait(c.logText, 0)) << c.logText;
		}
		// Nothing left behind in the pipe.
		char rest;
		EXPECT_EQ(read(readFd, &rest, 1), -1);
	}
}

// A frame of n bytes whose every byte tells its place (from a seed of its own), so that a
// byte lost, doubled, shifted or left from the frame before shows in the body.
std::string patterned(size_t n, unsigned seed) {
	std::string bytes = jpeg(n);
	uint32_t x = seed * 2654435761u + 1;
	for (size_t i = 2; i + 2 < n; ++i) {
		x = x * 1103515245u + 12345u;
		bytes[i] = static_cast<char>(x >> 24);
	}
	return bytes;
}

// The task's body is the very frame read, byte for byte, however the frames arrive and after
// every way back into step: a large frame, then a smaller one into the same buffer, a frame in
// pieces, and frames after a bad start marker, after bytes that are not frames, after an
// overlong frame and after a writer that closed inside a frame.
TEST_F(VideoReceiver, TheBodyIsTheFrameReadAcrossResyncs) {
	std::string a = patterned(40960, 1), b = patterned(100, 2), c = patterned(5000, 3), d = patterned(700, 4),
		    e = patterned(3000, 5), f = patterned(40000, 6), g = patterned(64, 7);
	std::string framedC = framed(c);
	std::vector<Step> steps = {
		{framed(a) + framed(b)},
		{framedC.substr(0, 1)},
		{framedC.substr(1, 2500)},
		{framedC.substr(2501)},
		{framed("XY" + patterned(300, 8)) + framed(d)},
		{"not a frame\n" + framed(e)},
		{lengthField(40961) + std::string(40961, '\xD8') + framed(f)},
		{framed(patterned(4096, 9)).substr(0, 1000), true},
		{framed(g)},
	};
	for (const Step &s : steps) {
		put(s.bytes);
		runs(3);
		if (s.close) {
			closeWriter();
			run();
			openWriter();
		}
	}
	runs(4);
	std::vector<std::string> bodies;
	for (const Taken &t : taken)
		bodies.push_back(t.body);
	std::vector<std::string> expected = {a, b, c, d, e, f, g};
	ASSERT_EQ(bodies.size(), expected.size());
	for (size_t i = 0; i < expected.size(); ++i)
		EXPECT_TRUE(bodies[i] == expected[i]) << "frame " << i << " of " << expected[i].size() << " bytes differs";
}

TEST_F(VideoReceiver, OverlongFramesAreReportedOncePerMinute) {
	std::string overlong = lengthField(40961) + std::string(40961, 'o');
	for (int i = 0; i < 5; ++i)
		put(overlong);
	put(frame(100));
	runs(8);
	EXPECT_EQ(sizes(), std::vector<size_t>{100});
	int reports = 0;
	for (const std::string &line : pbxhost::log_lines())
		reports += line.find("Frame too long") != std::string::npos;
	EXPECT_EQ(reports, 1) << "five overlong frames in one minute: reported once";
}

TEST_F(VideoReceiver, WriterStoppingInsideFrameDoesNotWedgeTheReceiver) {
	std::string partial = frame(4096).substr(0, 2000);
	put(partial);
	runs(3);
	EXPECT_TRUE(taken.empty());
	// The writer stays open but sends nothing for more than a second.
	std::this_thread::sleep_for(std::chrono::milliseconds(1100));
	run();
	EXPECT_TRUE(pbxhost::log_wait("the video source stopped inside a frame: 1998 bytes dropped", 0));
	// It goes on with new frames: found at once.
	put(frame(800) + frame(900));
	runs(3);
	EXPECT_EQ(sizes(), (std::vector<size_t>{800, 900}));
}

TEST_F(VideoReceiver, OneFrameWaitsAtMost) {
	put(frame(100) + frame(200) + frame(300));
	for (int i = 0; i < 3; ++i)
		_dwlBrokerVideoFrameRcvThread(nullptr);
	// The first frame waits; the two read meanwhile are dropped and use no nonce.
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 1);
	take();
	EXPECT_EQ(sizes(), std::vector<size_t>{100});
	EXPECT_EQ(nonce(), "1000000000000000001");
}

TEST_F(VideoReceiver, VideoOffDropsEveryFrame) {
	struct Case {
		const char *name;
		void (*set)();
	} cases[] = {
		{"nineteen zeros", _imageNonceReset},
		{"no nonce since the load", _imageNonceClear},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		pbxhost::log_clear();
		c.set();
		std::string before = nonce();
		put(frame(1000) + frame(2000));
		runs(4);
		EXPECT_TRUE(taken.empty());
		EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
		EXPECT_EQ(nonce(), before);
		EXPECT_TRUE(pbxhost::log_wait("Invalid nonce", 0));
		EXPECT_FALSE(pbxhost::log_wait("Wait for valid nonce", 0));
		EXPECT_FALSE(pbxhost::log_wait("Cannot increase Nonce", 0));
	}
	// Video on again: the next frame is taken.
	ASSERT_TRUE(_imageNonceSet("0000000000000000007"));
	put(frame(500));
	runs(2);
	EXPECT_EQ(sizes(), std::vector<size_t>{500});
}

// The signature over the nonce seventeen zeros and 42, the twelve bytes of 12, under the
// short-term secret and the shared IV, made by the openssl tool.
TEST_F(VideoReceiver, FrameIsSignedOverTheAdvancedNonce) {
	ASSERT_TRUE(_imageNonceSet("0000000000000000041"));
	std::string bytes = jpeg(4096, 'q');
	put(framed(bytes));
	run();
	ASSERT_EQ(taken.size(), 1u);
	EXPECT_EQ(taken[0].body, bytes);
	EXPECT_EQ(taken[0].url, "http://127.0.0.1:1/quv/pushImage");
	EXPECT_EQ(nonce(), "0000000000000000042");

	root.write("/tmp/signed.in", "0000000000000000042#" + std::string(12, '\x0C'));
	std::string keyHex = protocoltest::sh("od -An -v -tx1 < '" + root.at("/etc/sts.secret") + "' | tr -d ' \\n'");
	ASSERT_EQ(keyHex.size(), 64u);
	std::string expected = protocoltest::sh("openssl enc -aes-256-cbc -nopad -K " + keyHex + " -iv " DWL_FRAME_IV_HEX
		" < '" + root.at("/tmp/signed.in") + "' | openssl base64 -A");
	ASSERT_EQ(expected.size(), 44u);
	EXPECT_EQ(taken[0].header, "quvSignatur:" + expected);
	EXPECT_EQ(taken[0].header.size(), 56u);
}

TEST_F(VideoReceiver, WithoutShortTermSecretTheHeaderIsBare) {
	unlink(root.at("/etc/sts.secret").c_str());
	put(frame(4096));
	run();
	ASSERT_EQ(taken.size(), 1u);
	EXPECT_EQ(taken[0].header, "quvSignatur:");
	EXPECT_EQ(nonce(), "1000000000000000001") << "the nonce still moves on: the cloud counts the frame";
}

TEST_F(VideoReceiver, PreparationRefusesWithoutAdvancingNonce) {
	struct Case {
		const char *nonce;
		const char *message;
		const char *after;
	} cases[] = {
		{"0000000000000000000", "Wait for valid nonce", "0000000000000000000"},
		{"12a", "Cannot increase Nonce", "12a"},
		{"", "No image nonce data to be increased", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.nonce);
		pbxhost::log_clear();
		_imageNonceSet(c.nonce);
		st_Task task{};
		task.e_Task = E_TASK_VIDEO_FRAME_PUSH;
		EXPECT_EQ(_dwlBrokerVideoFramePrepare(&task), -1);
		EXPECT_TRUE(pbxhost::log_wait(c.message, 0));
		EXPECT_EQ(nonce(), c.after);
		EXPECT_EQ(task.sz_Header[0], '\0');
	}
}

} // namespace
