// Request bodies: the wire text of each task type, escaping of outside values, the TANs of
// the login and door/light bodies, and the types without a body builder here.
#include "protocol/protocol_fixture.h"

#include "content/request_body.h"
#include "state/cloud_client.h"
#include "auth/tan.h"
#include "tasks/task.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using protocoltest::newTask;
using protocoltest::TaskPtr;

class RequestBodyTest : public protocoltest::ProtocolTest {
protected:
	void SetUp() override {
		ProtocolTest::SetUp();
		// The udid stands in every body with content, so a fixed one lets the tests compare whole
		// texts.
		std::snprintf(gst_CloudClient.sz_Udid, sizeof gst_CloudClient.sz_Udid, "0123456789");
	}

	// Builds a body and returns a copy that outlives the task. A null body comes back as empty
	// text, so a test that must tell the two apart looks at the task itself. The check is an
	// EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
	std::string body(E_TASK type, const char *token = "") {
		TaskPtr task = newTask(type, token);
		EXPECT_EQ(_cloudclientRequestBodyGet(task.get()), 0);
		return task->psz_Body ? task->psz_Body : "";
	}
	// Base64 of the TAN a door-open or light-switch task keeps.
	std::string taskTan(const st_Task *task) { return base64Text(raw(task->u8_Tan)); }
};

TEST_F(RequestBodyTest, FixedBodiesAreTheWireTexts) {
	EXPECT_EQ(body(E_TASK_PROV_DATA_GET), "{\"udid\":\"0123456789\"}");
	EXPECT_EQ(body(E_TASK_NONCE_GET), "{\"udid\":\"0123456789\"}");
	// The blanks after the comma and before the closing brace are part of the expected text; the
	// login body has neither.
	EXPECT_EQ(body(E_TASK_IMAGE_DELETE, "tok-1"), "{\"udid\":\"0123456789\", \"token\":\"tok-1\" }");
	EXPECT_EQ(body(E_TASK_IMAGE_POS_CONFIRM, "tok-2"), "{\"udid\":\"0123456789\", \"token\":\"tok-2\" }");
}

TEST_F(RequestBodyTest, DoorAndLightBodiesCarryTheTaskTanAndStoreNothing) {
	struct Case {
		E_TASK type;
		const char *key;
	} cases[] = {{E_TASK_DOOR_OPEN, "newdoortan"}, {E_TASK_LIGHT_SWITCH, "newlighttan"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.key);
		TaskPtr task = newTask(c.type);
		ASSERT_EQ(_cloudclientRequestBodyGet(task.get()), 0);
		std::string tan = taskTan(task.get());
		// 32 bytes make eleven Base64 groups of four characters, the last one padded: 44.
		ASSERT_EQ(tan.size(), 44u);
		EXPECT_EQ(std::string(task->psz_Body),
			  std::string("{\"udid\":\"0123456789\", \"token\":\"\", \"") + c.key + "\":\"" + tan + "\" }");
		// Building also leaves the TAN in the shared client state, in the field for its type,
		// while the files checked below are not written.
		const uint8_t *pending = c.type == E_TASK_DOOR_OPEN ? gst_CloudClient.u8_DoorTan : gst_CloudClient.u8_LightTan;
		EXPECT_EQ(std::memcmp(pending, task->u8_Tan, 32), 0);
	}
	EXPECT_FALSE(root.exists("/etc/door.tan"));
	EXPECT_FALSE(root.exists("/etc/light.tan"));
}

// The login body carries the two TANs drawn for it and kept with its task; building it stores
// neither (they take effect when the worker sends the login).
TEST_F(RequestBodyTest, LoginBodyCarriesTwoFreshTansAndStoresNothing) {
	TaskPtr first = newTask(E_TASK_LOGIN);
	ASSERT_EQ(_cloudclientRequestBodyGet(first.get()), 0);
	std::string door = base64Text(raw(first->u8_Tan));
	// A login task keeps both TANs in one array: the door's in the first 32 bytes, the light's in
	// the 32 after them.
	std::string light = base64Text(raw(first->u8_Tan + 32));
	EXPECT_EQ(door.size(), 44u);
	EXPECT_NE(door, light);
	EXPECT_EQ(std::string(first->psz_Body),
		  "{\"udid\":\"0123456789\",\"newDoorTan\":\"" + door + "\",\"newLightTan\":\"" + light + "\"}");
	EXPECT_FALSE(root.exists("/etc/door.tan"));
	EXPECT_FALSE(root.exists("/etc/light.tan"));

	// Sent, they are the stored TANs; a second login draws two others.
	_cloudclientLoginTansStore(first.get());
	EXPECT_EQ(base64Of("/etc/door.tan"), door);
	EXPECT_EQ(base64Of("/etc/light.tan"), light);
	TaskPtr second = newTask(E_TASK_LOGIN);
	ASSERT_EQ(_cloudclientRequestBodyGet(second.get()), 0);
	EXPECT_NE(base64Text(raw(second->u8_Tan)), door);
	EXPECT_NE(base64Text(raw(second->u8_Tan + 32)), light);
	// The second login was built but not stored, so the file still holds the first one's TAN.
	EXPECT_EQ(base64Of("/etc/door.tan"), door);
}

TEST_F(RequestBodyTest, OutsideValuesAreEscaped) {
	std::string allControls;
	// Starts at 1 because a zero byte would end the token, which is passed as a C string.
	for (char c = 1; c < 0x20; ++c)
		allControls += c;
	// Each control byte without a short escape grows to six characters, so 79 of them give 474.
	std::string manyControls;
	for (int i = 0; i < 79; ++i)
		manyControls += "\\u0001";
	// The token with the forged key would, unescaped, close its own string and add a second
	// newdoortan member; escaped, it stays one value. Bytes of UTF-8 characters pass unchanged.
	struct Case {
		std::string token;
		std::string escaped;
	} cases[] = {
		{"plain", "plain"},
		{"quote\" inside", "quote\\\" inside"},
		{"back\\slash\\", "back\\\\slash\\\\"},
		{"\",\"newdoortan\":\"forged", "\\\",\\\"newdoortan\\\":\\\"forged"},
		{allControls, "\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
			      "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b"
			      "\\u001c\\u001d\\u001e\\u001f"},
		// Escapes to 474 characters: with the rest more than the 512-byte block.
		{std::string(79, '\x01'), manyControls},
		{"utf8 \xC3\xBC \xE2\x82\xAC", "utf8 \xC3\xBC \xE2\x82\xAC"},
	};
	// Each token goes through two builders, one that adds a TAN and one that does not, so both
	// must escape it alike.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.token);
		TaskPtr door = newTask(E_TASK_DOOR_OPEN, c.token.c_str());
		ASSERT_EQ(_cloudclientRequestBodyGet(door.get()), 0);
		EXPECT_EQ(std::string(door->psz_Body), "{\"udid\":\"0123456789\", \"token\":\"" + c.escaped +
							      "\", \"newdoortan\":\"" + taskTan(door.get()) + "\" }");
		EXPECT_EQ(body(E_TASK_IMAGE_DELETE, c.token.c_str()),
			  "{\"udid\":\"0123456789\", \"token\":\"" + c.escaped + "\" }");
	}

	// Set only after the loop, whose expected texts hold the plain udid. Quote, backslash and
	// newline must be escaped in the login, light and nonce bodies too.
	std::snprintf(gst_CloudClient.sz_Udid, sizeof gst_CloudClient.sz_Udid, "ab\"c\\d\n");
	const std::string udid = "ab\\\"c\\\\d\\n";
	EXPECT_EQ(body(E_TASK_NONCE_GET), "{\"udid\":\"" + udid + "\"}");
	TaskPtr login = newTask(E_TASK_LOGIN);
	ASSERT_EQ(_cloudclientRequestBodyGet(login.get()), 0);
	EXPECT_EQ(std::string(login->psz_Body), "{\"udid\":\"" + udid + "\",\"newDoorTan\":\"" +
							 base64Text(raw(login->u8_Tan)) + "\",\"newLightTan\":\"" +
							 base64Text(raw(login->u8_Tan + 32)) + "\"}");
	TaskPtr light = newTask(E_TASK_LIGHT_SWITCH, "t");
	ASSERT_EQ(_cloudclientRequestBodyGet(light.get()), 0);
	EXPECT_EQ(std::string(light->psz_Body),
		  "{\"udid\":\"" + udid + "\", \"token\":\"t\", \"newlighttan\":\"" + taskTan(light.get()) + "\" }");
}

TEST_F(RequestBodyTest, ConnectCheckHasNoBody) {
	TaskPtr task = newTask(E_TASK_CONNECT_CHECK);
	EXPECT_EQ(_cloudclientRequestBodyGet(task.get()), 0);
	// Success with a null pointer, not an empty string: a task without a body is no error.
	EXPECT_EQ(task->psz_Body, nullptr);
}

TEST_F(RequestBodyTest, TypesWithoutBuilderFail) {
	struct Case {
		uint32_t type;
		std::string message;
	} cases[] = {
		{E_TASK_IMAGE_DATA_PUSH, "not implemented task to get body(5): E_TASK_IMAGE_DATA_PUSH"},
		{kTaskKindCount, "not implemented task to get body(" + std::to_string(kTaskKindCount) + "): E_TASK_NONE"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.type);
		TaskPtr task = newTask(static_cast<E_TASK>(c.type));
		EXPECT_LT(_cloudclientRequestBodyGet(task.get()), 0);
		EXPECT_TRUE(pbxhost::log_wait(c.message, 1000));
	}
	EXPECT_LT(_cloudclientRequestBodyGet(nullptr), 0);
}

TEST_F(RequestBodyTest, EarlierBodyIsFreedAndReplaced) {
	TaskPtr task = newTask(E_TASK_NONCE_GET);
	// The old body must be a heap block, since the builder frees it before it puts its own in
	// place.
	task->psz_Body = static_cast<char *>(std::calloc(1, 16));
	ASSERT_EQ(_cloudclientRequestBodyGet(task.get()), 0);
	EXPECT_TRUE(pbxhost::log_wait("Point was not freed: now do it!", 1000));
	EXPECT_STREQ(task->psz_Body, "{\"udid\":\"0123456789\"}");
}

// With no descriptor left, /dev/urandom cannot be opened: the bodies that need a TAN fail
// and nothing is stored.
TEST_F(RequestBodyTest, NoRandomSourceDropsTanBodies) {
	// Known contents make a replaced file visible: 32 bytes of one letter, the length of a TAN.
	root.write("/etc/door.tan", std::string(32, 'd'), 0600);
	root.write("/etc/light.tan", std::string(32, 'l'), 0600);
	TaskPtr login = newTask(E_TASK_LOGIN);
	TaskPtr door = newTask(E_TASK_DOOR_OPEN);
	TaskPtr light = newTask(E_TASK_LIGHT_SWITCH);
	TaskPtr nonce = newTask(E_TASK_NONCE_GET);

	// Each result starts at a value the checks below would reject, so a call that did not run
	// cannot pass.
	int rLogin = 0, rDoor = 0, rLight = 0, rNonce = -1;
	// Only the four builder calls run without descriptors. The results are checked afterwards,
	// because reading the TAN files back needs descriptors again.
	ASSERT_NO_FATAL_FAILURE(protocoltest::withoutDescriptors([&] {
		rLogin = _cloudclientRequestBodyGet(login.get());
		rDoor = _cloudclientRequestBodyGet(door.get());
		rLight = _cloudclientRequestBodyGet(light.get());
		rNonce = _cloudclientRequestBodyGet(nonce.get());
	}));

	EXPECT_EQ(rLogin, -1);
	EXPECT_EQ(rDoor, -1);
	EXPECT_EQ(rLight, -1);
	EXPECT_EQ(rNonce, 0) << "a body without TAN does not need the random source";
	EXPECT_EQ(root.read("/etc/door.tan"), std::string(32, 'd')) << "a dropped login must not replace the stored TANs";
	EXPECT_EQ(root.read("/etc/light.tan"), std::string(32, 'l'));
	EXPECT_TRUE(pbxhost::log_wait("no TAN for the login: request dropped", 1000));
	EXPECT_TRUE(pbxhost::log_wait("no TAN for the door open request: request dropped", 1000));
}

} // namespace
