// Task preparation: URLs, parameters, the video frame steps and the silent drops.
#include "task_queue_fixture.h"

#include "tasks/task_prepare.h"

#include <cstdlib>
#include <string>

namespace {

class PrepareTest : public taskstest::TaskQueueTest {
protected:
	void SetUp() override {
		TaskQueueTest::SetUp();
		configured("https://127.0.0.1:8443/quv/v1", "0123456789");
	}

	// The queued task of that type, or null.
	static st_Task *queued(uint32_t type) {
		// Empty slots are null and are skipped; with several tasks of the type, the one in the
		// lowest slot is returned.
		for (st_Task *task : gst_TaskQueue.pst_Slot)
			if (task && task->e_Task == type)
				return task;
		return nullptr;
	}
	// Works on a zeroed task of its own, so the queue stays untouched. A refusal gives "<refused>"
	// because an empty URL is a valid result, as for the connectivity check.
	static std::string urlOf(uint32_t type) {
		st_Task task{};
		if (_dwlBrokerTaskUrlSet(&task, type) < 0)
			return "<refused>";
		return task.sz_Url;
	}
};

TEST_F(PrepareTest, UnknownTypeIsRefused) {
	EXPECT_EQ(_dwlBrokerTaskPrepare(kTaskKindCount, nullptr, 0), 0);
	EXPECT_TRUE(logged("--- unknown task " + std::to_string(kTaskKindCount) + " ----"));
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
}

TEST_F(PrepareTest, UrlIsTheBaseFollowedByTheRestPath) {
	EXPECT_EQ(urlOf(E_TASK_LOGIN), "https://127.0.0.1:8443/quv/v1/login");
	EXPECT_EQ(urlOf(E_TASK_DOOR_LIST_PUSH), "https://127.0.0.1:8443/quv/v1/pushDoorList");
	// Video frames go over plain HTTP: only the scheme of the configured https base changes, while
	// host, port and path stay.
	EXPECT_EQ(urlOf(E_TASK_VIDEO_FRAME_PUSH), "http://127.0.0.1:8443/quv/v1/pushImage");
	EXPECT_EQ(urlOf(E_TASK_CONNECT_CHECK), "");
	dwl::textCopy(gst_CloudClient.sz_Url, "http://127.0.0.1:8080");
	// A base that is http already keeps its scheme, and one without a path gets the REST path
	// right after the port.
	EXPECT_EQ(urlOf(E_TASK_VIDEO_FRAME_PUSH), "http://127.0.0.1:8080/pushImage");
}

TEST_F(PrepareTest, UrlThatWouldBeCutIsRefused) {
	// The prefix has 18 characters, so the base has 18 + 487 = 505. "/getImageNonce" adds 14 and
	// gives 519, over the limit of 511; "/login" adds 6 and gives exactly 511, which still fits.
	std::string base = "https://127.0.0.1/" + std::string(487, 'a');
	ASSERT_EQ(base.size(), 505u);
	dwl::textCopy(gst_CloudClient.sz_Url, base.c_str());
	EXPECT_EQ(urlOf(E_TASK_NONCE_GET), "<refused>");
	EXPECT_TRUE(logged("request URL for getImageNonce is longer than 511 characters"));
	EXPECT_EQ(urlOf(E_TASK_LOGIN), base + "/login");
	// The refusal of the URL carries through preparation, which then returns 0.
	EXPECT_EQ(_dwlBrokerTaskPrepare(E_TASK_NONCE_GET, nullptr, 0), 0);
}

TEST_F(PrepareTest, VideoFrameStepsDropWithoutAMessage) {
	const char frame[] = "\xff\xd8 jpeg";
	pbxhost::log_clear();
	// The nineteen-zero nonce means no valid nonce: dropped silently.
	dwl::textCopy(gst_CloudClient.sz_ImageNonce, "0000000000000000000");
	EXPECT_EQ(_dwlBrokerTaskPrepare(E_TASK_VIDEO_FRAME_PUSH, frame, sizeof(frame)), 0);
	EXPECT_TRUE(pbxhost::log_lines().empty());
	// One frame already waiting: the new one is dropped, the old one stays.
	dwl::textCopy(gst_CloudClient.sz_ImageNonce, "0000000000000000001");
	// Pushed directly rather than prepared, so that its address is known and the check below can
	// tell the old frame from a new one.
	st_Task *waiting = static_cast<st_Task *>(std::calloc(1, sizeof(st_Task)));
	waiting->e_Task = E_TASK_VIDEO_FRAME_PUSH;
	ASSERT_EQ(_dwlBrokerTaskPush(waiting), 1);
	EXPECT_EQ(_dwlBrokerTaskPrepare(E_TASK_VIDEO_FRAME_PUSH, frame, sizeof(frame)), 0);
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 1);
	EXPECT_EQ(queued(E_TASK_VIDEO_FRAME_PUSH), waiting);
	EXPECT_TRUE(pbxhost::log_lines().empty());
}

TEST_F(PrepareTest, VideoFrameFailuresAreReported) {
	const char frame[] = "frame";
	// The switch to plain HTTP looks for the colon that ends the scheme; without one there is no
	// URL to build and the frame is dropped with a message.
	dwl::textCopy(gst_CloudClient.sz_Url, "no-scheme-here");
	EXPECT_EQ(_dwlBrokerTaskPrepare(E_TASK_VIDEO_FRAME_PUSH, frame, sizeof(frame)), 0);
	EXPECT_TRUE(logged("Can't find ':' in gst_CloudClient.sz_Url"));
	dwl::textCopy(gst_CloudClient.sz_Url, "https://127.0.0.1:1");
	// Either half of a missing frame is enough for a refusal: a null pointer with a length of 10,
	// then a valid pointer with length 0. Each reports once, hence the count of 2.
	EXPECT_EQ(_dwlBrokerTaskPrepare(E_TASK_VIDEO_FRAME_PUSH, nullptr, 10), 0);
	EXPECT_EQ(_dwlBrokerTaskPrepare(E_TASK_VIDEO_FRAME_PUSH, frame, 0), 0);
	EXPECT_EQ(logCount("Data for body is invalid"), 2);
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
}

TEST_F(PrepareTest, OverlongTokenIsRefused) {
	std::string token(80, 't');
	// A token is refused whole rather than cut to fit. The message gives its length and the REST
	// name, and the token itself must stay out of the log.
	EXPECT_EQ(_dwlBrokerTaskPrepare(E_TASK_DOOR_OPEN, token.data(), static_cast<uint32_t>(token.size())), 0);
	EXPECT_TRUE(logged("token of 80 characters for confirmOpenDoor is longer than 79 characters"));
	EXPECT_FALSE(logged(token));
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
}

TEST_F(PrepareTest, TokenIsStoredAndTheTaskQueued) {
	std::string token(32, 'k');
	// The parameter comes with an explicit length and is stored as a terminated string. Two
	// different task types are used here so that queued() finds each one without doubt.
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_IMAGE_DELETE, token.data(), static_cast<uint32_t>(token.size())), 1);
	st_Task *task = queued(E_TASK_IMAGE_DELETE);
	ASSERT_NE(task, nullptr);
	EXPECT_EQ(std::string(task->sz_Token), token);
	EXPECT_STREQ(task->sz_Url, "https://127.0.0.1:8443/quv/v1/confirmDeleteImage");
	ASSERT_NE(task->psz_Body, nullptr);
	// Longest token that fits.
	std::string longest(79, 'z');
	// 79 characters are the accepted side of the limit whose other side, 80, is refused above.
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_IMAGE_POS_CONFIRM, longest.data(), 79), 1);
	EXPECT_EQ(std::string(queued(E_TASK_IMAGE_POS_CONFIRM)->sz_Token), longest);
}

TEST_F(PrepareTest, NoTokenLeavesItEmpty) {
	// The length decides, not the pointer: text passed with length 0 is not stored, and the task
	// is still queued.
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_IMAGE_DELETE, "ignored", 0), 1);
	EXPECT_STREQ(queued(E_TASK_IMAGE_DELETE)->sz_Token, "");
	// Types without a parameter do not take one.
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_NONCE_GET, "tok", 3), 1);
	EXPECT_STREQ(queued(E_TASK_NONCE_GET)->sz_Token, "");
}

// A full queue drops the task with a warning, at most once a minute.
TEST_F(PrepareTest, FullQueueDropsWithAWarningOnceAMinute) {
	for (int i = 0; i < kTaskQueueSlots; i++)
		ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_NONCE_GET, nullptr, 0), 1) << i;
	pbxhost::log_clear();
	// Five drops give one line. It reports 0 more because nothing had been held back before the
	// first of them; the other four stay silent.
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(_dwlBrokerTaskPrepare(E_TASK_PROV_DATA_GET, nullptr, 0), 0);
	EXPECT_EQ(logCount("task queue full (80 tasks): E_TASK_PROV_DATA_GET dropped (0 more since the last warning)"), 1);
	EXPECT_EQ(logCount("task queue full"), 1);
	EXPECT_EQ(_dwlBrokerTaskNumGet(), kTaskQueueSlots);
}

TEST_F(PrepareTest, TypeWithoutBodyIsRefusedNamingItsPath) {
	// Image data cannot be prepared without its data, and a service reset is no REST call. The
	// second message therefore carries the fallback name in place of a path.
	EXPECT_EQ(_dwlBrokerTaskPrepare(E_TASK_IMAGE_DATA_PUSH, nullptr, 0), 0);
	EXPECT_TRUE(logged("cannot set body of request for pushImageData"));
	EXPECT_EQ(_dwlBrokerTaskPrepare(E_TASK_SERVICE_RESET, nullptr, 0), 0);
	EXPECT_TRUE(logged("cannot set body of request for Invalid rest function"));
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
}

TEST_F(PrepareTest, ConnectivityCheckHasNoUrlAndNoBody) {
	// An empty URL and a null body are refusals for other types but normal here: the task is
	// queued, and the parameter "x" is ignored.
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_CONNECT_CHECK, "x", 1), 1);
	st_Task *task = queued(E_TASK_CONNECT_CHECK);
	ASSERT_NE(task, nullptr);
	EXPECT_STREQ(task->sz_Url, "");
	EXPECT_STREQ(task->sz_Token, "");
	EXPECT_EQ(task->psz_Body, nullptr);
}

} // namespace
