// Request bodies: the wire text of each task type, escaping of outside values, the TANs of
// the login and door/light bodies, and the types without a body builder here.
#include "request_body_json_parse.h"
#include "support/temp_root.h"

#include "content/request_body.h"
#include "lifecycle/cloud_client.h"
#include "protocol/tan.h"
#include "tasks/task.h"

#include <pbxhost/embed.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::string opensslBase64(const std::string &path) {
	std::string out;
	FILE *pipe = popen(("openssl base64 -A < '" + path + "'").c_str(), "r");
	if (!pipe)
		return out;
	char buf[256];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
		out.append(buf, n);
	pclose(pipe);
	return out;
}

struct TaskDeleter {
	void operator()(st_Task *task) const {
		if (task)
			std::free(task->psz_Body);
		std::free(task);
	}
};
using TaskPtr = std::unique_ptr<st_Task, TaskDeleter>;

TaskPtr newTask(E_TASK type, const char *token = "") {
	TaskPtr task(static_cast<st_Task *>(std::calloc(1, sizeof(st_Task))));
	task->e_Task = type;
	std::snprintf(task->sz_Token, sizeof task->sz_Token, "%s", token);
	return task;
}

class RequestBodyTest : public ::testing::Test {
protected:
	dwltest::TempRoot root;

	void SetUp() override {
		ASSERT_EQ(pbxhost::start(root.path()), 0);
		std::memset(&gst_CloudClient, 0, sizeof gst_CloudClient);
		std::snprintf(gst_CloudClient.sz_Udid, sizeof gst_CloudClient.sz_Udid, "0123456789");
	}
	void TearDown() override { pbxhost::stop(); }

	std::string body(E_TASK type, const char *token = "") {
		TaskPtr task = newTask(type, token);
		EXPECT_EQ(_cloudclientRequestBodyGet(task.get()), 0);
		return task->psz_Body ? task->psz_Body : "";
	}
	std::string base64Text(const std::string &raw) {
		root.write("/tmp/b64.in", raw);
		return opensslBase64(root.at("/tmp/b64.in"));
	}
};

TEST_F(RequestBodyTest, FixedBodiesAreTheWireTexts) {
	EXPECT_EQ(body(E_TASK_PROV_DATA_GET), "{\"udid\":\"0123456789\"}");
	EXPECT_EQ(body(E_TASK_NONCE_GET), "{\"udid\":\"0123456789\"}");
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
		std::string tan = base64Text(std::string(reinterpret_cast<char *>(task->u8_Tan), 32));
		ASSERT_EQ(tan.size(), 44u);
		EXPECT_EQ(std::string(task->psz_Body),
			  std::string("{\"udid\":\"0123456789\", \"token\":\"\", \"") + c.key + "\":\"" + tan + "\" }");
		const uint8_t *pending = c.type == E_TASK_DOOR_OPEN ? gst_CloudClient.u8_DoorTan : gst_CloudClient.u8_LightTan;
		EXPECT_EQ(std::memcmp(pending, task->u8_Tan, 32), 0);
	}
	EXPECT_FALSE(root.exists("/etc/door.tan"));
	EXPECT_FALSE(root.exists("/etc/light.tan"));
}

TEST_F(RequestBodyTest, LoginBodyCarriesTwoFreshStoredTans) {
	std::string text = body(E_TASK_LOGIN);
	bodytest::JsonObject json;
	ASSERT_TRUE(json.parse(text)) << text;
	EXPECT_EQ(text.rfind("{\"udid\":\"0123456789\",\"newDoorTan\":\"", 0), 0u) << text;
	const auto &m = json.strings();
	ASSERT_EQ(m.size(), 3u);
	EXPECT_EQ(m.at("newDoorTan").size(), 44u);
	EXPECT_EQ(m.at("newLightTan").size(), 44u);
	EXPECT_NE(m.at("newDoorTan"), m.at("newLightTan"));
	EXPECT_EQ(m.at("newDoorTan"), opensslBase64(root.at("/etc/door.tan")));
	EXPECT_EQ(m.at("newLightTan"), opensslBase64(root.at("/etc/light.tan")));
	EXPECT_EQ(root.read("/etc/door.tan").size(), 32u);

	// A second login replaces both stored TANs.
	std::string doorBefore = root.read("/etc/door.tan");
	body(E_TASK_LOGIN);
	EXPECT_NE(root.read("/etc/door.tan"), doorBefore);
}

TEST_F(RequestBodyTest, OutsideValuesAreEscaped) {
	std::string allControls;
	for (char c = 1; c < 0x20; ++c)
		allControls += c;
	const std::string tokens[] = {
		"plain",
		"quote\" inside",
		"back\\slash\\",
		"\",\"newdoortan\":\"forged",
		allControls,
		std::string(79, '\x01'), // escapes to 474 characters: more than the 512-byte block
		"utf8 \xC3\xBC \xE2\x82\xAC",
	};
	for (const std::string &token : tokens) {
		SCOPED_TRACE(token);
		for (E_TASK type : {E_TASK_DOOR_OPEN, E_TASK_IMAGE_DELETE}) {
			TaskPtr task = newTask(type, token.c_str());
			ASSERT_EQ(_cloudclientRequestBodyGet(task.get()), 0);
			bodytest::JsonObject json;
			ASSERT_TRUE(json.parse(task->psz_Body)) << task->psz_Body;
			EXPECT_EQ(json.strings().at("token"), token);
			EXPECT_EQ(json.strings().at("udid"), "0123456789");
			EXPECT_EQ(json.strings().size(), type == E_TASK_DOOR_OPEN ? 3u : 2u);
		}
	}

	std::snprintf(gst_CloudClient.sz_Udid, sizeof gst_CloudClient.sz_Udid, "ab\"c\\d\n");
	for (E_TASK type : {E_TASK_LOGIN, E_TASK_NONCE_GET, E_TASK_LIGHT_SWITCH}) {
		TaskPtr task = newTask(type, "t");
		ASSERT_EQ(_cloudclientRequestBodyGet(task.get()), 0);
		bodytest::JsonObject json;
		ASSERT_TRUE(json.parse(task->psz_Body)) << task->psz_Body;
		EXPECT_EQ(json.strings().at("udid"), "ab\"c\\d\n");
	}
}

TEST_F(RequestBodyTest, ConnectCheckHasNoBody) {
	TaskPtr task = newTask(E_TASK_CONNECT_CHECK);
	EXPECT_EQ(_cloudclientRequestBodyGet(task.get()), 0);
	EXPECT_EQ(task->psz_Body, nullptr);
}

TEST_F(RequestBodyTest, TypesWithoutBuilderFail) {
	struct Case {
		uint32_t type;
		const char *message;
	} cases[] = {
		{E_TASK_IMAGE_DATA_PUSH, "not implemented task to get body(5): E_TASK_IMAGE_DATA_PUSH"},
		{13, "not implemented task to get body(13): E_TASK_NONE"},
		{E_TASK_IMAGE_LIST_PUSH, "not implemented task to get body(4): E_TASK_IMAGE_LIST_PUSH"},
		{E_TASK_VIDEO_FRAME_PUSH, "not implemented task to get body(8): E_TASK_VIDEO_FRAME_PUSH"},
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
	task->psz_Body = static_cast<char *>(std::calloc(1, 16));
	ASSERT_EQ(_cloudclientRequestBodyGet(task.get()), 0);
	EXPECT_TRUE(pbxhost::log_wait("Point was not freed: now do it!", 1000));
	EXPECT_STREQ(task->psz_Body, "{\"udid\":\"0123456789\"}");
}

// With no descriptor left, /dev/urandom cannot be opened: the bodies that need a TAN fail
// and nothing is stored.
TEST_F(RequestBodyTest, NoRandomSourceDropsTanBodies) {
	root.write("/etc/door.tan", std::string(32, 'd'), 0600);
	root.write("/etc/light.tan", std::string(32, 'l'), 0600);
	TaskPtr login = newTask(E_TASK_LOGIN);
	TaskPtr door = newTask(E_TASK_DOOR_OPEN);
	TaskPtr light = newTask(E_TASK_LIGHT_SWITCH);
	TaskPtr nonce = newTask(E_TASK_NONCE_GET);

	struct rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	int probe = dup(0);
	ASSERT_GE(probe, 0);
	close(probe);
	struct rlimit tight = saved;
	tight.rlim_cur = static_cast<rlim_t>(probe);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
	int rLogin = _cloudclientRequestBodyGet(login.get());
	int rDoor = _cloudclientRequestBodyGet(door.get());
	int rLight = _cloudclientRequestBodyGet(light.get());
	int rNonce = _cloudclientRequestBodyGet(nonce.get());
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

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
