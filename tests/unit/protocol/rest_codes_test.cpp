// REST result code names and every row of the exception handling's reaction table.
#include "protocol_fixture.h"

#include "content/request_body.h"
#include "diagnostics/trace.h"
#include "tasks/task_prepare.h"

#include <chrono>
#include <thread>

using protocoltest::ProtocolTest;

namespace {

// The lookup matches exact codes, not ranges: -5 and -20 lie between named codes and -1006 is one
// below the last, yet all three get the same fallback text as the positive codes.
TEST(RestCodeName, NamesAndUnknown) {
	struct Case {
		int32_t code;
		const char *name;
	} cases[] = {
		{0, "E_RESTCODE_SOK"},
		{-4, "E_RESTCODE_ENOPERM"},
		{-7, "E_RESTCODE_EINVSIGNATURE"},
		{-22, "E_RESTCODE_EINVTOKEN"},
		{-999, "E_RESTCODE_INTERNAL_ERROR"},
		{-1000, "E_RESTCODE_LOCAL_ERROR"},
		{-1002, "E_RESTCODE_LOCAL_ERR_NETWORK"},
		{-1005, "E_RESTCODE_CERT_FAILED"},
		{-5, "unknown error"},
		{-20, "unknown error"},
		{1, "unknown error"},
		{7, "unknown error"},
		{-1006, "unknown error"},
	};
	for (const Case &c : cases)
		EXPECT_STREQ(_cloudclientRestCodeName(c.code), c.name) << c.code;
}

class ExceptionTest : public ProtocolTest {
protected:
	// Stays -1 until the pipe is open. TearDown also runs after a failed assertion in SetUp, so it
	// must test this before closing.
	int cmdFd = -1;

	void SetUp() override {
		ProtocolTest::SetUp();
		cmdFd = protocoltest::fifoReader(root.at("/tmp/cmd.fifo"));
		ASSERT_GE(cmdFd, 0);
		ASSERT_EQ(_dwlBrokerTempFileCreate(0), 0);
		// A known nonce lets the signature test tell a nonce that was kept from one replaced by
		// kImageNonceNone.
		_imageNonceSet("1234567890123456789");
		protocoltest::writeTimeClient(root);
	}
	void TearDown() override {
		if (cmdFd >= 0)
			close(cmdFd);
		ProtocolTest::TearDown();
	}
	// The module's own commands asked for so far (taken).
	std::string commandBytes() {
		std::string out;
		// Taking a command removes it and a negative result means none is left, so each call
		// returns only what was asked for since the previous one.
		for (int b; (b = _dwlBrokerOwnCommandTake()) >= 0;)
			out += static_cast<char>(b);
		return out;
	}
	int32_t restErrorFile() { return _dwlBrokerTempFileRead(0); }
	bool ntpcRan() {
		// The marker file is made by a script in a process of its own, so poll for up to about 2
		// seconds (200 times 10 ms).
		for (int i = 0; i < 200; ++i) {
			if (root.exists("/tmp/ntpc.ran"))
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return false;
	}
	// Stored state and code are the inputs of the handling, so both are set first; a null state
	// deletes the entry. Clearing the log keeps lines of an earlier call from satisfying a later
	// check. The signature counter is left alone and carries over between calls.
	void handle(const char *stateValue, int32_t code) {
		setState(stateValue);
		gst_RequestState.s32_RestCode = code;
		pbxhost::log_clear();
		_cloudclientExceptionHandling();
	}
};

TEST_F(ExceptionTest, ZeroCodeDoesNothing) {
	// Starts from a nonzero code, so that a wrongly written 0 would show.
	_dwlBrokerTempFileWrite(0, -4);
	handle("5", 0);
	EXPECT_EQ(commandBytes(), "");
	EXPECT_EQ(state(), "5");
	EXPECT_EQ(restErrorFile(), -4) << "the error file must keep the earlier code";
	EXPECT_FALSE(logged("REST Error"));
}

// The rows of the table apart from the signature counter.
TEST_F(ExceptionTest, ReactionTable) {
	struct Row {
		const char *state;
		int32_t code;
		// A std::string because the expected command byte can be 0, which would end a C string and
		// look like no command.
		std::string bytes;
		const char *stateAfter;
		const char *message;
	} rows[] = {
		// A new login, after the backoff of the login retry.
		{"6", -999, "", "6", "login failed: next try in"},
		{"6", -4, "", "6", "REST Error(-4): I don't know what I should do with this error :( Try to ignore it..."},
		{"6", -1002, "", "6", "REST Error(-1002): I don't know what I should do with this error :( Try to ignore it..."},
		{"5", -4, std::string(1, '\0'), "4", nullptr},
		{"5", -1002, "", "2", "Network error: E_CL_CLOUD_STATE_SERVICE_UNREACHABLE"},
		{"5", -1005, "", "5", "REST Error: E_RESTCODE_CERT_FAILED"},
		{"5", -999, "", "5", "REST Error: E_RESTCODE_INTERNAL_ERROR"},
		{"5", 7, "", "5", "REST Error: unknown error"},
		{"2", -22, "", "2", "REST Error: E_RESTCODE_EINVTOKEN"},
		// No state at all counts as 0: the general reactions apply.
		{nullptr, -4, std::string(1, '\0'), "4", nullptr},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string("state ") + (row.state ? row.state : "(absent)") + " code " +
			     std::to_string(row.code));
		handle(row.state, row.code);
		EXPECT_EQ(commandBytes(), row.bytes);
		EXPECT_EQ(state(), row.stateAfter);
		EXPECT_EQ(restErrorFile(), row.code);
		EXPECT_TRUE(logged("REST Error(" + std::to_string(row.code) + "): " + _cloudclientRestCodeName(row.code)));
		if (row.message) {
			EXPECT_TRUE(logged(row.message));
		}
		// This field holds the state found on entry, not the one the reaction stores: for state 5
		// with code -4 it stays 5 while the stored state becomes 4.
		EXPECT_EQ(gst_CloudClient.e_CloudState, row.state ? std::atoi(row.state) : 0);
	}
	EXPECT_FALSE(root.exists("/tmp/ntpc.ran")) << "the time client starts only while a login is pending";
}

TEST_F(ExceptionTest, CertificateFailureWhileLoginPendingStartsTimeClient) {
	handle("6", -1005);
	EXPECT_TRUE(logged("E_CL_CLOUD_STATE_PEND_LOGIN: statecode E_RESTCODE_CERT_FAILED"));
	EXPECT_TRUE(ntpcRan());
	EXPECT_EQ(commandBytes(), "");
	EXPECT_EQ(state(), "6");
}

TEST_F(ExceptionTest, FifthSignatureErrorRenewsTheNonce) {
	// Errors one to four only raise the counter; no command is asked for and the nonce survives.
	for (uint32_t i = 1; i <= 4; ++i) {
		handle("5", -7);
		EXPECT_EQ(gst_RequestState.u32_SignatureErrors.load(), i);
		EXPECT_EQ(commandBytes(), "");
	}
	char nonce[kImageNonceSize];
	_imageNonceCopy(nonce);
	EXPECT_STREQ(nonce, "1234567890123456789");

	// The fifth error resets the counter to 0, drops the nonce and asks for command 7 once, with
	// the login state untouched.
	handle("5", -7);
	EXPECT_EQ(gst_RequestState.u32_SignatureErrors.load(), 0u);
	EXPECT_EQ(commandBytes(), std::string(1, '\7'));
	_imageNonceCopy(nonce);
	EXPECT_STREQ(nonce, kImageNonceNone);
	EXPECT_EQ(state(), "5");

	handle("5", -7);
	EXPECT_EQ(gst_RequestState.u32_SignatureErrors.load(), 1u) << "counting starts again";

	// While a login is pending a signature error is not counted.
	handle("6", -7);
	// Still 1 from the call before; 2 would mean that the pending login's error was counted.
	EXPECT_EQ(gst_RequestState.u32_SignatureErrors.load(), 1u);
}

} // namespace
