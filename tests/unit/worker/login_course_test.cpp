// The login's part in the course of retries: a login against the emulator after three failed
// ones in a row, and what it leaves of the course.
#include "worker_fixture.h"

#include "state/login_retry.h"

#include <climits>

using namespace transporttest;

namespace {

class LoginCourse : public WorkerTest {};

TEST_F(LoginCourse, SuccessAndRefusalEndTheCourseAFailureGoesOneStepUp) {
	const struct {
		const char *what;
		const char *answer; // the emulator's next login answer; null: its usual one
		int attempts;
		bool pending;
	} rows[] = {
		{"succeeds", nullptr, 0, false},
		{"refused", R"([{"statuscode":-1}])", 0, false},
		// Reported twice (the exception handling and the login): one retry, one step.
		{"answer without a code", R"([{"body":"{}"}])", 4, true},
		{"connection dropped", R"([{"drop":true}])", 4, true},
	};
	dwltest::Emulator &e = emulator();
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		pbxhost::log_clear();
		_dwlBrokerLoginRetryReset();
		// Three failed logins in a row, each retry taken (on a clock of the test's own).
		for (int64_t now = 0, i = 0; i < 3; i++) {
			now += _dwlBrokerLoginRetryScheduleAt(now);
			ASSERT_TRUE(_dwlBrokerLoginRetryDueAt(now));
		}
		ASSERT_EQ(_dwlBrokerLoginRetryAttempts(), 3);
		if (row.answer) {
			ASSERT_TRUE(e.script("/login", row.answer));
		}
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_REGISTERED);
		// The login task as the worker takes it, run on this thread: its course has ended
		// when the call returns.
		ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0), 1);
		_cloudclientTaskPop();
		TaskPtr task(gst_CloudClient.pst_CurTask);
		ASSERT_TRUE(task);
		EXPECT_EQ(_dwlBrokerLogin(task.get()), row.pending || row.answer ? -1 : 0);
		gst_CloudClient.pst_CurTask = nullptr;
		EXPECT_EQ(_dwlBrokerLoginRetryAttempts(), row.attempts);
		EXPECT_EQ(_dwlBrokerLoginRetryDueAt(INT64_MAX), row.pending);
		while (_dwlBrokerOwnCommandTake() >= 0) {
		}
	}
}

} // namespace
