// The rolling door TAN across login, door-open bodies and their answers, with a door-open
// prepared while the previous one is in flight.
#include "protocol/protocol_fixture.h"

#include "content/request_body.h"
#include "protocol/rest_response.h"
#include "auth/tan.h"

#include <mbedtls/base64.h>

#include <atomic>
#include <thread>

using protocoltest::ProtocolTest;

namespace {

using protocoltest::TaskPtr;

class TanSequenceTest : public ProtocolTest {
protected:
	TaskPtr prepare(E_TASK type) {
		TaskPtr task = protocoltest::newTask(type);
		EXPECT_EQ(_cloudclientRequestBodyGet(task.get()), 0);
		return task;
	}
	// The worker handling the answer of task with this proof.
	int answer(st_Task *task, const std::string &proof) {
		gst_CloudClient.pst_CurTask = task;
		int result = _cloudclientTanCheck(proof.c_str(), E_TAN_DOOR);
		gst_CloudClient.pst_CurTask = nullptr;
		return result;
	}
	std::string tanOf(const st_Task *task) { return raw(task->u8_Tan); }
	std::string lightTanOf(const st_Task *login) { return raw(login->u8_Tan + 32); }
	// The worker taking a login to send it: its TANs take effect.
	static void send(const TaskPtr &login) { _cloudclientLoginTansStore(login.get()); }
	// A login prepared and sent.
	TaskPtr loggedIn() {
		TaskPtr login = prepare(E_TASK_LOGIN);
		send(login);
		return login;
	}
};

TEST_F(TanSequenceTest, BackToBackDoorOpensEachCheckedAgainstTheRightTan) {
	TaskPtr login = loggedIn();
	std::string t0 = root.read("/etc/door.tan");
	ASSERT_EQ(t0.size(), 32u);

	TaskPtr first = prepare(E_TASK_DOOR_OPEN);
	TaskPtr second = prepare(E_TASK_DOOR_OPEN); // prepared while the first is in flight
	ASSERT_NE(tanOf(first.get()), tanOf(second.get()));
	EXPECT_EQ(root.read("/etc/door.tan"), t0) << "preparing a door open must not store its TAN";

	EXPECT_EQ(answer(first.get(), proofFor(t0)), 1);
	EXPECT_EQ(root.read("/etc/door.tan"), tanOf(first.get())) << "the first request's TAN must be stored";
	EXPECT_EQ(answer(second.get(), proofFor(tanOf(first.get()))), 1);
	EXPECT_EQ(root.read("/etc/door.tan"), tanOf(second.get()));
}

TEST_F(TanSequenceTest, ErrorAnswerKeepsTheStoredTan) {
	TaskPtr login = loggedIn();
	std::string t0 = root.read("/etc/door.tan");
	TaskPtr failed = prepare(E_TASK_DOOR_OPEN); // its answer carries an error code: no check
	TaskPtr next = prepare(E_TASK_DOOR_OPEN);
	EXPECT_EQ(answer(next.get(), proofFor(t0)), 1);
	EXPECT_EQ(root.read("/etc/door.tan"), tanOf(next.get()));
}

} // namespace

namespace {

// A login prepared while a door open is in flight (the relogin timer, a local process, the
// CLI) changes no stored TAN: the door open's answer is checked against the TAN its own request
// was proved with and releases the door. The login's TANs take effect when the worker sends
// it, after that answer, and the next door open is proved with the login's TAN.
TEST_F(TanSequenceTest, LoginPreparedWhileDoorOpenInFlight) {
	TaskPtr first = loggedIn();
	std::string t0 = root.read("/etc/door.tan");
	std::string light0 = root.read("/etc/light.tan");
	TaskPtr door = prepare(E_TASK_DOOR_OPEN);
	TaskPtr relogin = prepare(E_TASK_LOGIN); // while the door open is being sent
	EXPECT_EQ(root.read("/etc/door.tan"), t0) << "preparing a login must not store its TANs";
	EXPECT_EQ(root.read("/etc/light.tan"), light0);

	EXPECT_EQ(answer(door.get(), proofFor(t0)), 1) << "the opening the cloud proved is released";
	EXPECT_EQ(root.read("/etc/door.tan"), tanOf(door.get()));

	send(relogin);
	EXPECT_EQ(root.read("/etc/door.tan"), tanOf(relogin.get()));
	EXPECT_EQ(root.read("/etc/light.tan"), lightTanOf(relogin.get()));
	TaskPtr next = prepare(E_TASK_DOOR_OPEN);
	EXPECT_EQ(answer(next.get(), proofFor(tanOf(relogin.get()))), 1);
}

// A login sent replaces both stored TANs whatever its answer: the cloud learned them from its
// body. Its answer stores nothing more, so a refused login leaves the login's TANs.
TEST_F(TanSequenceTest, SentLoginReplacesTheTansWhateverItsAnswer) {
	for (const char *answerText : {"{\"statuscode\":0}", "{\"statuscode\":-1}"}) {
		SCOPED_TRACE(answerText);
		TaskPtr first = loggedIn();
		TaskPtr relogin = prepare(E_TASK_LOGIN);
		send(relogin);
		setState("6");
		gst_CloudClient.pst_CurTask = relogin.get();
		std::string text = answerText;
		EXPECT_EQ(_cloudclientRestApiResponse(text.c_str(), static_cast<uint32_t>(text.size())), 0);
		gst_CloudClient.pst_CurTask = nullptr;
		EXPECT_EQ(root.read("/etc/door.tan"), tanOf(relogin.get()));
		EXPECT_EQ(root.read("/etc/light.tan"), lightTanOf(relogin.get()));
	}
}

} // namespace

namespace {

// Logins prepared on one thread while the worker checks door-open answers on another: the
// door TAN a login body sends is always the one its task keeps (and puts in force when it is
// sent), never a TAN that a check stored meanwhile.
TEST_F(TanSequenceTest, LoginBodySendsItsOwnTanWhileChecksRun) {
	st_Task door{};
	door.e_Task = E_TASK_DOOR_OPEN;
	std::memcpy(door.u8_Tan, protocoltest::bytes(0x05).data(), 32);
	gst_CloudClient.pst_CurTask = &door;
	std::atomic<bool> stop{false};
	std::thread worker([&] {
		while (!stop.load())
			_cloudclientTanCheck("", E_TAN_DOOR);
	});
	int mismatches = 0;
	for (int i = 0; i < 300; ++i) {
		TaskPtr login = prepare(E_TASK_LOGIN);
		char sent[45] = {};
		size_t olen = 0;
		mbedtls_base64_encode(reinterpret_cast<unsigned char *>(sent), sizeof sent, &olen, login->u8_Tan, 32);
		if (std::string(login->psz_Body).find(std::string("\"newDoorTan\":\"") + sent + "\"") == std::string::npos)
			++mismatches;
	}
	stop = true;
	worker.join();
	gst_CloudClient.pst_CurTask = nullptr;
	EXPECT_EQ(mismatches, 0);
}

} // namespace
