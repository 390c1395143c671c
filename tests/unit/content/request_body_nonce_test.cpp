// The image nonce: increment with carry, the wrap of nineteen nines, bad texts, and the
// field shared by threads.
#include "support/host_test.h"
#include "tasks/task_queue_fixture.h"

#include "content/request_body.h"
#include "state/cloud_client.h"
#include "tasks/task.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/pbx.h"

namespace {

// The nonce text as it stands.
std::string nonce() {
	char copy[kImageNonceSize];
	_imageNonceCopy(copy);
	return copy;
}

class ImageNonceTest : public dwltest::HostTest {
protected:
	void SetUp() override {
		dwltest::HostTest::SetUp();
		// The nonce is process-wide, so a value from an earlier test would carry over.
		// EmptyOrNonDecimalFails relies on this clear: its first increment must find no text.
		_imageNonceClear();
	}
};

TEST_F(ImageNonceTest, IncrementCarriesAndWraps) {
	// A nine becomes zero and carries to the digit on its left: 8999999999999999999 carries
	// through eighteen nines until the 8 turns into 9.
	struct Case {
		std::string before, after;
	} cases[] = {
		{std::string(18, '0') + "9", std::string(17, '0') + "10"},
		{std::string(17, '0') + "99", std::string(16, '0') + "100"},
		{"1234567890123456789", "1234567890123456790"},
		{"8999999999999999999", "9000000000000000000"},
		{std::string(19, '9'), std::string(19, '0')},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.before);
		ASSERT_TRUE(_imageNonceSet(c.before.c_str()));
		const char *result = _imageNonceInc();
		ASSERT_NE(result, nullptr);
		EXPECT_EQ(std::string(result), c.after);
		EXPECT_EQ(nonce(), c.after) << "the nonce is advanced in place";
	}
	// This depends on the nineteen nines being the last case, since the loop leaves its result in
	// the shared field.
	EXPECT_TRUE(_imageNonceIsNone()) << "nineteen nines wrap to the no-nonce value";
}

TEST_F(ImageNonceTest, EmptyOrNonDecimalFails) {
	EXPECT_EQ(_imageNonceInc(), nullptr);
	EXPECT_TRUE(pbxhost::log_wait("No image nonce data to be increased", 1000));

	// Setting accepts a text with a letter in it; the increment is what fails on it.
	ASSERT_TRUE(_imageNonceSet("12a9"));
	EXPECT_EQ(_imageNonceInc(), nullptr);
	EXPECT_TRUE(pbxhost::log_wait("Invalid image nonce", 1000));
	// The increment works from the right and does not undo its steps: the 9 has become 0 with a
	// carry before the letter stops it.
	EXPECT_EQ(nonce(), "12a0");
}

TEST_F(ImageNonceTest, SetRefusesOverlongAndResetMarksNone) {
	EXPECT_TRUE(_imageNonceSet(std::string(19, '7').c_str()));
	EXPECT_EQ(nonce(), std::string(19, '7'));
	// A refused set does not keep the earlier value: the nineteen sevens are gone afterwards.
	EXPECT_FALSE(_imageNonceSet(std::string(20, '7').c_str()));
	EXPECT_EQ(nonce(), "");
	EXPECT_FALSE(_imageNonceIsNone()) << "an empty nonce is not the no-nonce value";
	_imageNonceReset();
	EXPECT_EQ(nonce(), kImageNonceNone);
	EXPECT_TRUE(_imageNonceIsNone());
	EXPECT_EQ(std::strlen(gst_CloudClient.sz_ImageNonce), 19u);
}

// The video path advances the nonce while dialplan threads and the worker set and read it:
// no increment may be lost and ThreadSanitizer must stay quiet.
TEST_F(ImageNonceTest, SharedBetweenThreads) {
	// The 8000 increments change no more than the last four digits, so length and leading 1 stay
	// fixed and the reader can tell a half-written copy by them.
	ASSERT_TRUE(_imageNonceSet("1000000000000000000"));
	constexpr int kThreads = 4;
	constexpr int kSteps = 2000;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t)
		threads.emplace_back([] {
			for (int i = 0; i < kSteps; ++i)
				ASSERT_NE(_imageNonceInc(), nullptr);
		});
	std::thread reader([] {
		for (int i = 0; i < kSteps; ++i) {
			std::string seen = nonce();
			ASSERT_EQ(seen.size(), 19u);
			ASSERT_EQ(seen[0], '1');
			(void)_imageNonceIsNone();
		}
	});
	// The final value is exact only once the threads have ended: 4 threads of 2000 steps add 8000.
	for (std::thread &t : threads)
		t.join();
	reader.join();
	EXPECT_EQ(nonce(), "1000000000000008000");
}

// getnonce: refused unless logged in; one nonce request in the queue at a time.
class NonceRequestTest : public taskstest::TaskQueueTest {
protected:
	void SetUp() override {
		TaskQueueTest::SetUp();
		configured("https://127.0.0.1:1/quv", "0123456789");
		_imageNonceClear();
	}
};

TEST_F(NonceRequestTest, RefusedUnlessLoggedIn) {
	ast_db_put("mgmt", "dwlbrk_state", "6");
	_imageNonceSet("1234567890123456789");
	EXPECT_EQ(_dwlBrokerImageNonceGet(), -1);
	EXPECT_TRUE(pbxhost::log_wait("_dwlBrokerImageNonceGet - interface busy E_CL_CLOUD_STATE_PEND_LOGIN", 1000));
	// The refusal comes before the nonce is reset and before a task is queued, so both stay as
	// they were.
	EXPECT_EQ(nonce(), "1234567890123456789");
	EXPECT_EQ(gst_TaskQueue.s32_TaskNum, 0);
}

TEST_F(NonceRequestTest, OneRequestQueuedAtATime) {
	ast_db_put("mgmt", "dwlbrk_state", "5");
	_imageNonceSet("1234567890123456789");
	EXPECT_EQ(_dwlBrokerImageNonceGet(), 1);
	// Queueing the request already drops the old nonce for the no-nonce value, without waiting for
	// an answer.
	EXPECT_EQ(nonce(), kImageNonceNone);
	ASSERT_EQ(gst_TaskQueue.s32_TaskNum, 1);
	EXPECT_STREQ(gst_TaskQueue.pst_Slot[0]->psz_Body, "{\"udid\":\"0123456789\"}");
	EXPECT_STREQ(gst_TaskQueue.pst_Slot[0]->sz_Url, "https://127.0.0.1:1/quv/getImageNonce");

	// A value other than the no-nonce one makes a second reset visible. The first request is still
	// in the queue, so this call returns 0 instead of 1.
	_imageNonceSet("42");
	EXPECT_EQ(_dwlBrokerImageNonceGet(), 0);
	EXPECT_TRUE(pbxhost::log_wait("Skipping nonce get", 1000));
	EXPECT_EQ(nonce(), "42") << "a skipped request leaves the nonce alone";
	EXPECT_EQ(gst_TaskQueue.s32_TaskNum, 1);
}

} // namespace
