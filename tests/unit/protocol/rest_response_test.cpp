// REST answers: result code reading, the short-term secret, door and light proofs with the
// signal pipe, the image nonce, confirmed deletion and the camera view.
#include "protocol_fixture.h"

#include "content/request_body.h"
#include "protocol/rest_response.h"
#include "protocol/video_pos.h"
#include "auth/tan.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

using protocoltest::ProtocolTest;

namespace {

// Feeds literal JSON answers to _cloudclientRestApiResponse as if they belonged to the current
// task, then checks what the answer changed: return value, cloud state, stored result code, log
// and the files under the test root. Tests choose the branch to try by setting task.e_Task before
// they call respond().
class ResponseTest : public ProtocolTest {
protected:
	// gst_CloudClient.pst_CurTask points at this member, so it has to live as long as the test
	// that sends answers.
	st_Task task{};
	int signalFd = -1;

	void SetUp() override {
		ProtocolTest::SetUp();
		task.e_Task = E_TASK_DOOR_LIST_PUSH;
		gst_CloudClient.pst_CurTask = &task;
		// Starting from "6" means that a "5" seen later was set by the answer under test.
		setState("6");
		gst_RequestState.s32_RestCode = E_RESTCODE_INTERNAL_ERROR;
	}
	void TearDown() override {
		if (signalFd >= 0)
			close(signalFd);
		ProtocolTest::TearDown();
	}
	// Clears the log first, so logged() after a call speaks of this answer alone. In a loop, a
	// message from an earlier case cannot satisfy a later one.
	int respond(const std::string &answer) {
		pbxhost::log_clear();
		return _cloudclientRestApiResponse(answer.c_str(), static_cast<uint32_t>(answer.size()));
	}
	// Call this before the answer that should signal: a send to a pipe without a reader fails, as
	// SignalWithoutReaderFailsAtOnce shows.
	void openSignalReader() {
		signalFd = protocoltest::fifoReader(root.at("/tmp/dwellosignal.fifo"));
		ASSERT_GE(signalFd, 0);
	}
	// Reading drains the pipe, so a second call returns only what was sent after the first.
	std::string signals() { return protocoltest::readAvailable(signalFd); }
};

// The return value tells whether a code could be read, not whether the request succeeded: -22
// still gives 0. The key is found inside a nested object too, and 99999999999, above the 32-bit
// limit of 2147483647, is held at INT32_MAX.
TEST_F(ResponseTest, ResultCodeForms) {
	struct Case {
		const char *answer;
		int32_t code;
	} cases[] = {
		{"{\"statuscode\":0}", 0},
		{"{\"statuscode\" : \"0\"}", 0},
		{"{\"statuscode\": -7}", -7},
		{"{\"statuscode\":\"-4\"}", -4},
		{"{\"outer\":{\"statuscode\":-22}}", -22},
		{"{\"statuscode\":99999999999}", INT32_MAX},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.answer);
		// A success in the case before left "5", which would hide a failure that wrongly marks the
		// login.
		setState("6");
		EXPECT_EQ(respond(c.answer), 0);
		EXPECT_EQ(gst_RequestState.s32_RestCode.load(), c.code);
		// Only a success marks the cloud logged in; a failure went to the exception handling.
		EXPECT_EQ(state(), c.code == 0 ? "5" : "6");
		EXPECT_EQ(logged("REST Error("), c.code != 0);
	}
}

// Without a readable number the call returns -1 and leaves the state alone, and the result code
// stays at the internal error, which the log shows as -999.
TEST_F(ResponseTest, UnusableAnswers) {
	struct Case {
		const char *what;
		std::string answer;
		const char *message;
	} cases[] = {
		{"no result code", "{\"status\":0}", "REST Error(-999): E_RESTCODE_INTERNAL_ERROR"},
		{"key at the end", "{\"statuscode", "REST Error(-999)"},
		{"only separators after the key", "{\"statuscode\": \"  ", "out of buffer"},
		{"a word", "{\"statuscode\":\"ok\"}", "statuscode is not a number"},
		{"true", "{\"statuscode\":true}", "statuscode is not a number"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		gst_RequestState.s32_RestCode = E_RESTCODE_INTERNAL_ERROR;
		EXPECT_EQ(respond(c.answer), -1);
		EXPECT_TRUE(logged(c.message));
		EXPECT_EQ(state(), "6");
		EXPECT_EQ(gst_RequestState.s32_RestCode.load(), E_RESTCODE_INTERNAL_ERROR);
	}
	// Called directly because respond() needs a std::string, which cannot carry a null pointer
	// together with a length of 5.
	EXPECT_EQ(_cloudclientRestApiResponse("", 0), -1);
	EXPECT_EQ(_cloudclientRestApiResponse(nullptr, 5), -1);
}

TEST_F(ResponseTest, NoCurrentTask) {
	gst_CloudClient.pst_CurTask = nullptr;
	// The code itself is a success, so the missing task alone causes the refusal.
	EXPECT_EQ(respond("{\"statuscode\":0}"), -1);
	EXPECT_TRUE(logged("gst_CloudClient.pst_CurTask == 0"));
	EXPECT_EQ(state(), "6");
}

TEST_F(ResponseTest, ShortTermSecretStored) {
	task.e_Task = E_TASK_LOGIN;
	// With the old file gone, the mode 0600 checked below has to come from creating it.
	unlink(root.at("/etc/sts.secret").c_str());
	std::string secret = protocoltest::bytes(0xA0);
	EXPECT_EQ(respond("{\"statuscode\":0,\"sts\":\"" + base64Text(secret) + "\"}"), 0);
	EXPECT_EQ(root.read("/etc/sts.secret"), secret);
	EXPECT_EQ(fileMode("/etc/sts.secret"), 0600);
	EXPECT_EQ(state(), "5");

	std::string shorter = protocoltest::bytes(0xB0, 16);
	EXPECT_EQ(respond("{\"statuscode\":0,\"sts\":\"" + base64Text(shorter) + "\"}"), 0);
	// The file keeps its 32 bytes: 16 of the new secret, then 16 zeros, so no tail of the longer
	// secret before it survives.
	EXPECT_EQ(root.read("/etc/sts.secret"), shorter + std::string(16, '\0'));
}

// The short-term secret never goes through a link or into a file others can read: a link
// at the path is replaced by a file of its own, an open file is made 0600.
TEST_F(ResponseTest, ShortTermSecretNeverFollowsALinkNorKeepsAnOpenMode) {
	task.e_Task = E_TASK_LOGIN;
	std::string secret = protocoltest::bytes(0xC0);
	std::string answer = "{\"statuscode\":0,\"sts\":\"" + base64Text(secret) + "\"}";

	root.write("/tmp/elsewhere", "outside", 0644);
	unlink(root.at("/etc/sts.secret").c_str());
	ASSERT_EQ(symlink(root.at("/tmp/elsewhere").c_str(), root.at("/etc/sts.secret").c_str()), 0);
	EXPECT_EQ(respond(answer), 0);
	EXPECT_EQ(root.read("/tmp/elsewhere"), "outside") << "the secret was written through the link";
	struct stat st;
	// lstat looks at the path itself; stat would follow a link and report on its target.
	ASSERT_EQ(lstat(root.at("/etc/sts.secret").c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(root.read("/etc/sts.secret"), secret);

	// The old content has the same length as the secret, so this part turns on the open mode and
	// the replaced bytes.
	root.write("/etc/sts.secret", std::string(32, 'o'), 0644);
	EXPECT_EQ(respond(answer), 0);
	EXPECT_EQ(fileMode("/etc/sts.secret"), 0600);
	EXPECT_EQ(root.read("/etc/sts.secret"), secret);
}

// A refused secret does not make the answer fail: the result code was readable, so the call
// returns 0 and the cloud counts as logged in. The 48-byte case is valid Base64 and is refused for
// its decoded length.
TEST_F(ResponseTest, BadShortTermSecretLeavesFileUnchanged) {
	task.e_Task = E_TASK_LOGIN;
	std::string before = root.read("/etc/sts.secret");
	struct Case {
		const char *what;
		std::string answer;
	} cases[] = {
		{"absent", "{\"statuscode\":0}"},
		{"empty", "{\"statuscode\":0,\"sts\":\"\"}"},
		{"invalid Base64", "{\"statuscode\":0,\"sts\":\"*not-base64*\"}"},
		{"longer than 32 bytes", "{\"statuscode\":0,\"sts\":\"" + base64Text(protocoltest::bytes(1, 48)) + "\"}"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(respond(c.answer), 0);
		EXPECT_EQ(root.read("/etc/sts.secret"), before);
		EXPECT_FALSE(logged("WARNING")) << "a refused short-term secret gives no message";
		EXPECT_EQ(state(), "5");
	}
}

// The proof is computed from the TAN on file, while task.u8_Tan holds the one sent with the
// request. An accepted proof raises the signal and puts the sent TAN in the file, so each proof
// works once.
TEST_F(ResponseTest, DoorAndLightProofs) {
	openSignalReader();
	struct Case {
		E_TASK type;
		const char *key;
		const char *tanFile;
		const char *signal;
	} cases[] = {
		{E_TASK_DOOR_OPEN, "doortanx", "/etc/door.tan", "DWELLO_DOOR_RELEASE"},
		{E_TASK_LIGHT_SWITCH, "lighttanx", "/etc/light.tan", "DWELLO_LIGHT_SWITCH"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.key);
		std::string stored = protocoltest::bytes(0x21);
		root.write(c.tanFile, stored, 0600);
		task.e_Task = c.type;
		std::string sent = protocoltest::bytes(0x61);
		std::memcpy(task.u8_Tan, sent.data(), 32);

		EXPECT_EQ(respond(std::string("{\"statuscode\":0,\"") + c.key + "\":\"" + proofFor(stored) + "\"}"), 0);
		EXPECT_EQ(signals(), c.signal);
		EXPECT_EQ(root.read(c.tanFile), sent);
		EXPECT_EQ(state(), "5");

		// The same proof again, a wrong one and one that is not Base64: no signal.
		for (const std::string &proof : {proofFor(stored), proofFor(sent + "x").substr(0, 44), std::string("%%%%")}) {
			// The file now holds the sent TAN, so the proof for the stored one no longer matches.
			// The second proof is made from a text one byte longer and cut to 44 characters, the
			// Base64 length of 32 bytes.
			setState("6");
			EXPECT_EQ(respond(std::string("{\"statuscode\":0,\"") + c.key + "\":\"" + proof + "\"}"), 0);
			EXPECT_EQ(signals(), "");
			EXPECT_TRUE(logged("different TAN"));
			EXPECT_EQ(state(), "5") << "a refused proof still marks the cloud logged in";
		}
		// An error answer runs no check and stores nothing.
		root.write(c.tanFile, stored, 0600);
		// This proof matches the TAN just written back, so only the code -22 can keep the signal
		// from going out.
		EXPECT_EQ(respond(std::string("{\"statuscode\":-22,\"") + c.key + "\":\"" + proofFor(stored) + "\"}"), 0);
		EXPECT_EQ(signals(), "");
		EXPECT_EQ(root.read(c.tanFile), stored);
		task.e_Task = E_TASK_DOOR_LIST_PUSH;
	}
}

TEST_F(ResponseTest, SignalWithoutReaderFailsAtOnce) {
	std::string fifo = root.at("/tmp/dwellosignal.fifo");
	// The pipe exists but nobody reads it. A blocking open for writing would wait here and hang
	// the test.
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	EXPECT_EQ(_cloudclientSignalSend("DWELLO_DOOR_RELEASE"), -1);
	EXPECT_TRUE(logged("cannot send DWELLO_DOOR_RELEASE"));
	unlink(fifo.c_str());
	// With the pipe gone altogether, the send fails in the same way.
	EXPECT_EQ(_cloudclientSignalSend("DWELLO_DOOR_RELEASE"), -1);
}

TEST_F(ResponseTest, SignalPipeIsNotFollowedThroughALink) {
	std::string real = root.at("/tmp/elsewhere.fifo");
	ASSERT_EQ(mkfifo(real.c_str(), 0600), 0);
	// With a reader on the real pipe, a send through the link could succeed, so the -1 below comes
	// from the link.
	int reader = open(real.c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(reader, 0);
	ASSERT_EQ(symlink(real.c_str(), root.at("/tmp/dwellosignal.fifo").c_str()), 0);
	EXPECT_EQ(_cloudclientSignalSend("DWELLO_DOOR_RELEASE"), -1);
	char buf[32];
	// A read gives 0 when no writer has the pipe open and -1 when one has but sent nothing; a
	// positive count would mean the signal got through.
	EXPECT_LE(read(reader, buf, sizeof buf), 0);
	close(reader);
}

TEST_F(ResponseTest, ImageNonce) {
	task.e_Task = E_TASK_NONCE_GET;
	char nonce[kImageNonceSize];
	EXPECT_EQ(respond("{\"statuscode\":0,\"newimagenonce\":\"1234567890123456789\"}"), 0);
	_imageNonceCopy(nonce);
	EXPECT_STREQ(nonce, "1234567890123456789");

	// Nineteen digits fit, as shown above; twenty is the first length refused, and 3000 is far
	// beyond it.
	for (size_t len : {size_t(20), size_t(3000)}) {
		SCOPED_TRACE(len);
		// The old value shows that an overlong nonce empties the stored one instead of leaving
		// "42" in use.
		_imageNonceSet("42");
		EXPECT_EQ(respond("{\"statuscode\":0,\"newimagenonce\":\"" + std::string(len, '7') + "\"}"), 0);
		EXPECT_TRUE(logged("new image nonce is too long. it cannot be saved."));
		_imageNonceCopy(nonce);
		EXPECT_STREQ(nonce, "");
	}
}

TEST_F(ResponseTest, ConfirmedDeletionRemovesOnlyThatImage) {
	task.e_Task = E_TASK_IMAGE_DELETE;
	for (const char *name : {"0017-Front.jpg", "170-Back.jpg", "18-Side.jpg"})
		root.write(std::string("/data/pic_storage/") + name, "jpeg");
	// The part after the dash is compared as a number with the start of the file name: 17 matches
	// "0017" despite the zeros, but not "170".
	EXPECT_EQ(respond("{\"statuscode\":0,\"imageId\":\"0123456789-17\"}"), 0);
	EXPECT_FALSE(root.exists("/data/pic_storage/0017-Front.jpg"));
	EXPECT_TRUE(root.exists("/data/pic_storage/170-Back.jpg"));
	EXPECT_TRUE(root.exists("/data/pic_storage/18-Side.jpg"));

	// An id of 100 characters or more is refused whole: cut, it would name picture 18.
	EXPECT_EQ(respond("{\"statuscode\":0,\"imageId\":\"" + std::string(96, 'u') + "-1800\"}"), 0);
	EXPECT_TRUE(logged("image id longer than 99 characters"));
	// A number without a picture and an id without a dash both delete nothing, yet the answer
	// still counts as handled.
	EXPECT_EQ(respond("{\"statuscode\":0,\"imageId\":\"0123456789-999\"}"), 0);
	EXPECT_EQ(respond("{\"statuscode\":0,\"imageId\":\"nodash\"}"), 0);
	EXPECT_TRUE(root.exists("/data/pic_storage/170-Back.jpg"));
	EXPECT_TRUE(root.exists("/data/pic_storage/18-Side.jpg"));
	EXPECT_FALSE(logged("directory could be opened!"));

	std::filesystem::remove_all(root.at("/data/pic_storage"));
	EXPECT_EQ(respond("{\"statuscode\":0,\"imageId\":\"0123456789-18\"}"), 0);
	EXPECT_TRUE(logged("directory could be opened!"));
}

// The camera view commands, recorded by a console client standing in on the PATH.
class CameraViewTest : public ResponseTest {
protected:
	void SetUp() override {
		ResponseTest::SetUp();
		// The script appends its second argument, the console command, as one line to console.log.
		// Its folder goes first on the PATH so that it is found before an installed client.
		root.write("/opt/asterisk/sbin/asterisk",
			"#!/bin/sh\nprintf '%s\\n' \"$2\" >> '" + root.at("/tmp/console.log") + "'\n", 0755);
		const char *path = std::getenv("PATH");
		setenv("PATH", (root.at("/opt/asterisk/sbin") + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
	}
	// Returns one letter per move command, the character right after the prefix, in the order
	// sent: two "d" commands give "dd". It deletes the log, so each call covers only the moves
	// since the last one.
	std::string moves() {
		std::string out = root.read("/tmp/console.log");
		unlink(root.at("/tmp/console.log").c_str());
		std::string steps;
		size_t pos = 0;
		const std::string prefix = "kt400x video pos set ";
		while ((pos = out.find(prefix, pos)) != std::string::npos) {
			steps += out[pos + prefix.size()];
			pos += prefix.size();
		}
		return steps;
	}
};

// Positions 1 to 9 form a grid of three rows, counted from the top left. From 3 (row 1, column 3)
// to 7 (row 3, column 1) takes two steps down, then two left: "ddll". From 0 no steps are sent and
// the target is simply taken over. Targets 0 and 10 give -1 and keep the position.
TEST_F(CameraViewTest, MovesRowsThenColumns) {
	struct Case {
		uint32_t from, to;
		int result;
		const char *steps;
		uint32_t after;
	} cases[] = {
		{3, 7, 0, "ddll", 7}, {5, 9, 0, "dr", 9}, {1, 9, 0, "ddrr", 9}, {9, 1, 0, "uull", 1},
		{4, 6, 0, "rr", 6},   {8, 2, 0, "uu", 2},  {5, 5, 0, "", 5},     {0, 4, 0, "", 4},
		{1, 0, -1, "", 1},    {1, 10, -1, "", 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
		gst_CloudClient.u32_VideoPos = c.from;
		EXPECT_EQ(_dwlBrokerVideoPosMove(c.to), c.result);
		EXPECT_EQ(moves(), c.steps);
		EXPECT_EQ(gst_CloudClient.u32_VideoPos, c.after);
	}
}

TEST_F(CameraViewTest, ImagePositionAnswer) {
	task.e_Task = E_TASK_IMAGE_POS_CONFIRM;
	gst_CloudClient.u32_VideoPos = 5;
	EXPECT_EQ(respond("{\"statuscode\":0,\"imagepos\": \"1\"}"), 0);
	EXPECT_TRUE(logged("required image position 1"));
	// From 5, the middle, to 1, the top left, is one step up and one left.
	EXPECT_EQ(moves(), "ul");
	EXPECT_EQ(state(), "5");

	// A missing imagepos is read as 0, a target the move refuses: nothing is sent and the position
	// stays at 1, though the answer itself returns 0.
	EXPECT_EQ(respond("{\"statuscode\":0}"), 0);
	EXPECT_TRUE(logged("required image position 0"));
	EXPECT_EQ(moves(), "");
	EXPECT_EQ(gst_CloudClient.u32_VideoPos, 1u);
}

} // namespace
