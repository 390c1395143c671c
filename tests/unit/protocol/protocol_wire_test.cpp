// The protocol over real sockets: the worker talks to the QUV service emulator; tasks are
// prepared as producers prepare them. Door proofs end to end with the signal pipe, and the
// exception handling's reactions to scripted answers.
#include "worker/worker_fixture.h"
#include "protocol_fixture.h"

#include "content/request_body.h"
#include "diagnostics/trace.h"
#include "auth/tan.h"
#include "tasks/task_prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using transporttest::WorkerTest;

namespace {

class ProtocolWire : public WorkerTest {
protected:
	int signalFd = -1;

	void SetUp() override {
		WorkerTest::SetUp();
		signalFd = protocoltest::fifoReader(root.at("/tmp/dwellosignal.fifo"));
		ASSERT_GE(signalFd, 0);
		ASSERT_EQ(_dwlBrokerTempFileCreate(0), 0);
		ASSERT_EQ(_dwlBrokerTempFileCreate(1), 0);
		protocoltest::writeTimeClient(root);
	}
	void TearDown() override {
		if (signalFd >= 0)
			close(signalFd);
		WorkerTest::TearDown();
	}

	// Every signal read from the pipe so far (and waiting up to ms for at least count).
	std::string signals(size_t count = 0, int ms = 0) {
		transporttest::waitFor([&] {
			got += protocoltest::readAvailable(signalFd);
			return got.size() >= count * 19;
		}, ms);
		return got;
	}
	// True when no further signal arrives within ms.
	bool noSignal(int ms = 300) {
		size_t before = got.size();
		signals(before / 19 + 1, ms);
		return got.size() == before;
	}

	// Logs in through the worker: state 5, provisioning asked for.
	void login() {
		ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0), 1);
		ASSERT_TRUE(stateBecomes(5));
		ASSERT_EQ(command(), E_TASK_PROV_DATA_GET);
	}
	// The emulator, the worker and a login; the emulator to script.
	dwltest::Emulator &loggedIn() {
		dwltest::Emulator &e = emulator();
		startWorker();
		login();
		return e;
	}
	// A door open whose answer is held back: once this returns, it is being sent.
	void doorOpenInFlight(dwltest::Emulator &e) {
		ASSERT_TRUE(e.script("/confirmOpenDoor", R"([{"stall_ms":800}])"));
		ASSERT_EQ(prepare(E_TASK_DOOR_OPEN), 1);
		ASSERT_TRUE(transporttest::waitFor([&] { return _dwlBrokerTaskNumGet() == 0; }, 5000));
	}
	int prepare(E_TASK type, const std::string &token = "app-token") {
		return _dwlBrokerTaskPrepare(type, token.data(), static_cast<uint32_t>(token.size()));
	}
	// Waits until the emulator has answered n requests to path.
	bool answered(const std::string &path, int n, int ms = 10000) {
		return transporttest::waitFor([&] {
			std::string s = emu->state();
			int seen = 0;
			for (size_t at = s.find("\"path\":\"" + path + "\""); at != std::string::npos;
			     at = s.find("\"path\":\"" + path + "\"", at + 1))
				++seen;
			return seen >= n;
		}, ms);
	}

	std::string got;
};

TEST_F(ProtocolWire, DoorOpenProofCheckedAgainstStoredTan) {
	loggedIn();
	std::string t0 = root.read("/etc/door.tan");

	ASSERT_EQ(prepare(E_TASK_DOOR_OPEN), 1);
	EXPECT_EQ(signals(1, 10000), "DWELLO_DOOR_RELEASE");
	EXPECT_TRUE(logged("Identical TAN"));
	EXPECT_NE(root.read("/etc/door.tan"), t0) << "the TAN sent with the request must be stored";

	// The rolling TAN: the next door open is proved with the TAN the first one delivered.
	ASSERT_EQ(prepare(E_TASK_DOOR_OPEN), 1);
	EXPECT_EQ(signals(2, 10000), "DWELLO_DOOR_RELEASEDWELLO_DOOR_RELEASE");

	ASSERT_EQ(prepare(E_TASK_LIGHT_SWITCH), 1);
	EXPECT_EQ(signals(3, 10000), "DWELLO_DOOR_RELEASEDWELLO_DOOR_RELEASEDWELLO_LIGHT_SWITCH");
	EXPECT_TRUE(stateBecomes(5));
}

TEST_F(ProtocolWire, ReplayedProofRefused) {
	auto &e = loggedIn();
	ASSERT_EQ(prepare(E_TASK_DOOR_OPEN), 1);
	ASSERT_EQ(signals(1, 10000), "DWELLO_DOOR_RELEASE");
	// The proof the emulator answered the first time, read from its record.
	std::string s = e.state();
	size_t at = s.find("\"proof\":\"");
	ASSERT_NE(at, std::string::npos) << s;
	std::string firstProof = s.substr(at + 9, 44);

	ASSERT_TRUE(e.script("/confirmOpenDoor", "[{\"set\":{\"doortanx\":\"" + firstProof + "\"}}]"));
	pbxhost::log_clear();
	ASSERT_EQ(prepare(E_TASK_DOOR_OPEN), 1);
	ASSERT_TRUE(logged("different TAN", 10000));
	EXPECT_TRUE(noSignal());
	EXPECT_EQ(storedState(), 5) << "a refused proof still marks the cloud logged in";

	// Both sides moved on to the TAN of the refused request: the next proof is right again.
	ASSERT_EQ(prepare(E_TASK_DOOR_OPEN), 1);
	EXPECT_EQ(signals(2, 10000), "DWELLO_DOOR_RELEASEDWELLO_DOOR_RELEASE");
}

TEST_F(ProtocolWire, WrongProofRefused) {
	auto &e = loggedIn();
	ASSERT_TRUE(e.script("/confirmOpenDoor", R"([{"wrongproof":true}])"));
	ASSERT_TRUE(e.script("/confirmSwitchLight", R"([{"wrongproof":true}])"));
	ASSERT_EQ(prepare(E_TASK_DOOR_OPEN), 1);
	ASSERT_EQ(prepare(E_TASK_LIGHT_SWITCH), 1);
	ASSERT_TRUE(answered("/confirmSwitchLight", 1));
	ASSERT_TRUE(answered("/confirmOpenDoor", 1));
	ASSERT_TRUE(transporttest::waitFor([&] {
		size_t n = 0;
		for (const std::string &line : pbxhost::log_lines())
			n += line.find("different TAN") != std::string::npos;
		return n >= 2;
	}, 10000));
	EXPECT_TRUE(noSignal());
}

// A door open prepared while the previous one is still in flight: each answer is checked
// against the TAN stored when it was sent, and each stores the TAN sent with it.
TEST_F(ProtocolWire, DoorOpenPreparedWhileAnotherIsInFlight) {
	ASSERT_NO_FATAL_FAILURE(doorOpenInFlight(loggedIn()));
	ASSERT_EQ(prepare(E_TASK_DOOR_OPEN), 1); // the first is being answered meanwhile
	EXPECT_EQ(signals(2, 15000), "DWELLO_DOOR_RELEASEDWELLO_DOOR_RELEASE");
	EXPECT_FALSE(logged("different TAN", 0));
}

// A login prepared while a door open is in flight: that door open is still checked against the
// TAN its request was proved with and released, and the TANs stay in step with the cloud: the
// next door open after the login is released too.
TEST_F(ProtocolWire, LoginPreparedWhileDoorOpenInFlight) {
	ASSERT_NO_FATAL_FAILURE(doorOpenInFlight(loggedIn()));
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0), 1);
	ASSERT_EQ(command(10000), E_TASK_PROV_DATA_GET) << "the second login";
	ASSERT_TRUE(stateBecomes(5));
	ASSERT_EQ(prepare(E_TASK_DOOR_OPEN), 1);
	EXPECT_EQ(signals(2, 10000), "DWELLO_DOOR_RELEASEDWELLO_DOOR_RELEASE");
	EXPECT_FALSE(logged("different TAN", 0));
}

// --- the exception handling's reactions, through scripted answers ---------------------------

// Error answers while logged in, one after the other: each row's reaction.
TEST_F(ProtocolWire, ScriptedErrorAnswers) {
	struct Row {
		const char *what;
		const char *path;
		const char *script;
		E_TASK task;
		int command; // the task asked for through the command pipe, -1 none
		const char *message;
		int stateAfter;
		int32_t errorFile;
	} rows[] = {
		{"another code is only reported", "/confirmDeleteImage", R"([{"statuscode":-22}])", E_TASK_IMAGE_DELETE, -1,
			"REST Error: E_RESTCODE_EINVTOKEN", 5, -22},
		{"a stalled answer is a network error", "/confirmImagePosition", R"([{"stall_ms":15000}])",
			E_TASK_IMAGE_POS_CONFIRM, -1, "Network error: E_CL_CLOUD_STATE_SERVICE_UNREACHABLE", 2, -1002},
		{"no permission logs in again", "/confirmOpenDoor", R"([{"statuscode":-4}])", E_TASK_DOOR_OPEN, E_TASK_LOGIN,
			"REST Error(-4): E_RESTCODE_ENOPERM", 4, -4},
	};
	gl_LowSpeedTimeSec = 2;
	auto &e = loggedIn();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
		pbxhost::log_clear();
		ASSERT_TRUE(e.script(row.path, row.script));
		ASSERT_EQ(prepare(row.task), 1);
		EXPECT_TRUE(logged(row.message, 15000));
		if (row.command < 0)
			EXPECT_TRUE(noCommand());
		else
			EXPECT_EQ(command(), row.command);
		EXPECT_TRUE(stateBecomes(row.stateAfter));
		EXPECT_EQ(_dwlBrokerTempFileRead(0), row.errorFile);
	}
	EXPECT_TRUE(noSignal());
}

TEST_F(ProtocolWire, FifthInvalidSignatureRenewsTheNonce) {
	auto &e = loggedIn();
	ASSERT_TRUE(e.script("/getImageNonce",
		R"([{"statuscode":-7},{"statuscode":-7},{"statuscode":-7},{"statuscode":-7},{"statuscode":-7}])"));
	for (int i = 1; i <= 4; ++i) {
		ASSERT_EQ(prepare(E_TASK_NONCE_GET, ""), 1);
		ASSERT_TRUE(answered("/getImageNonce", i));
	}
	EXPECT_TRUE(noCommand());
	ASSERT_EQ(prepare(E_TASK_NONCE_GET, ""), 1);
	EXPECT_EQ(command(), E_TASK_NONCE_GET);
	EXPECT_TRUE(_imageNonceIsNone());
	EXPECT_EQ(gst_RequestState.u32_SignatureErrors.load(), 0u);

	// The renewed nonce request is answered normally: a 19-digit nonce is held.
	ASSERT_EQ(prepare(E_TASK_NONCE_GET, ""), 1);
	ASSERT_TRUE(transporttest::waitFor([] {
		char nonce[kImageNonceSize];
		_imageNonceCopy(nonce);
		return std::strlen(nonce) == 19 && !_imageNonceIsNone();
	}, 10000));
}

TEST_F(ProtocolWire, LoginAnswerWithoutCodeAsksForAnotherLogin) {
	auto &e = emulator();
	ASSERT_TRUE(e.script("/login", R"([{"omit":["statuscode"]}])"));
	startWorker();
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0), 1);
	EXPECT_EQ(command(), E_TASK_LOGIN);
	EXPECT_TRUE(logged("REST Error(-999): E_RESTCODE_INTERNAL_ERROR"));
	EXPECT_EQ(storedState(), 6);
}

TEST_F(ProtocolWire, RefusedLoginIsReportedWhileLoginPending) {
	auto &e = emulator();
	ASSERT_TRUE(e.script("/login", R"([{"statuscode":-4}])"));
	startWorker();
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0), 1);
	EXPECT_TRUE(logged("REST Error(-4): I don't know what I should do with this error :( Try to ignore it...", 10000));
	// Nothing but the backoff's retry of the login follows.
	EXPECT_TRUE(noOwnCommand());
	EXPECT_EQ(command(3000), E_TASK_LOGIN);
	EXPECT_EQ(storedState(), 6);
}

TEST_F(ProtocolWire, CertificateFailureWhileLoginPendingStartsTimeClient) {
	emulator("other-ca-server");
	startWorker();
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0), 1);
	EXPECT_TRUE(logged("E_CL_CLOUD_STATE_PEND_LOGIN: statecode E_RESTCODE_CERT_FAILED", 10000));
	EXPECT_TRUE(transporttest::waitFor([&] { return root.exists("/tmp/ntpc.ran"); }, 5000));
	EXPECT_TRUE(noOwnCommand());
	EXPECT_EQ(command(3000), E_TASK_LOGIN) << "the backoff's retry of the login";
}

TEST_F(ProtocolWire, CertificateFailureWhileLoggedInIsOnlyReported) {
	emulator("wrong-host");
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	startWorker();
	ASSERT_EQ(prepare(E_TASK_DOOR_OPEN), 1);
	EXPECT_TRUE(logged("REST Error: E_RESTCODE_CERT_FAILED", 10000));
	EXPECT_FALSE(root.exists("/tmp/ntpc.ran"));
	EXPECT_TRUE(noSignal());
	EXPECT_EQ(storedState(), 5);
}

// A console command line that hangs (here the one that moves the camera view) does not hold
// the worker once it is told to stop: unload and reload wait for the worker.
TEST_F(ProtocolWire, HangingConsoleCommandDoesNotHoldTheStop) {
	dwltest::Emulator &e = loggedIn();
	gst_CloudClient.u32_VideoPos = 5;
	std::string console = root.at("/opt/asterisk/sbin/asterisk");
	unlink(console.c_str());
	root.write("/opt/asterisk/sbin/asterisk", "#!/bin/sh\ntouch '" + root.at("/tmp/console.ran") + "'\nexec sleep 30\n", 0755);
	// The console client is found on the PATH, as the host at its start arranges it.
	std::string path = root.at("/opt/asterisk/sbin") + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
	setenv("PATH", path.c_str(), 1);
	ASSERT_TRUE(e.script("/confirmImagePosition", R"([{"statuscode":0,"set":{"imagepos":"9"}}])"));
	ASSERT_EQ(prepare(E_TASK_IMAGE_POS_CONFIRM), 1);
	ASSERT_TRUE(transporttest::waitFor([&] { return root.exists("/tmp/console.ran"); }, 5000));
	EXPECT_LT(stopWorker(), std::chrono::milliseconds(2000));
	EXPECT_TRUE(logged("stopped: the worker is stopping"));
}

} // namespace
