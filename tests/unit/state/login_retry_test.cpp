// The course of login retries on a clock of the test's own: when a retry falls due, what a
// login that succeeds starts again, and what a failed login does to a retry already asked for.
#include "state/login_retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace {

// The ceiling of the n-th retry's wait in a row.
int64_t ceilingMs(int n) { return std::min<int64_t>(int64_t{1000} << std::min(n, 8), 120000); }

// n failed logins in a row, each retry taken when it falls due; the moment after the last.
int64_t failInARow(int n, int64_t now) {
	for (int i = 0; i < n; i++) {
		int64_t wait = _dwlBrokerLoginRetryScheduleAt(now);
		EXPECT_GE(wait, 0) << "no retry was pending";
		now += wait;
		EXPECT_TRUE(_dwlBrokerLoginRetryDueAt(now));
	}
	return now;
}

// Every case starts with no course, also when the cases share a process.
class LoginRetryCourse : public ::testing::Test {
protected:
	void SetUp() override { _dwlBrokerLoginRetryReset(); }
};

// Each retry of a course falls due exactly when its drawn wait is over, once, and not a
// millisecond before: a fleet that lost the cloud together comes back spread over the waits.
TEST_F(LoginRetryCourse, ARetryIsDueOnlyOnceItsDrawnWaitIsOver) {
	int64_t now = 1000000;
	for (int n = 1; n <= 9; n++) {
		SCOPED_TRACE(n);
		int64_t wait = _dwlBrokerLoginRetryScheduleAt(now);
		EXPECT_GE(wait, 500);
		EXPECT_LE(wait, ceilingMs(n));
		EXPECT_EQ(_dwlBrokerLoginRetryAttempts(), n);
		EXPECT_FALSE(_dwlBrokerLoginRetryDueAt(now));
		EXPECT_FALSE(_dwlBrokerLoginRetryDueAt(now + wait - 1));
		EXPECT_TRUE(_dwlBrokerLoginRetryDueAt(now + wait));
		EXPECT_FALSE(_dwlBrokerLoginRetryDueAt(now + wait + 1)) << "due once";
		now += wait + 10;
	}
	EXPECT_FALSE(_dwlBrokerLoginRetryDueAt(now + 1000000)) << "nothing asked for";
}

// A login that succeeds (or is refused) ends the course: the next failure waits at most two
// seconds again, not the ceiling the earlier course had reached.
TEST_F(LoginRetryCourse, AnEndedCourseStartsAgainFromTheFirstWait) {
	int64_t now = 1000000;
	for (int course = 0; course < 3; course++) {
		SCOPED_TRACE(course);
		now = failInARow(8, now);
		ASSERT_EQ(_dwlBrokerLoginRetryAttempts(), 8);
		_dwlBrokerLoginRetryReset();
		EXPECT_EQ(_dwlBrokerLoginRetryAttempts(), 0);
		int64_t wait = _dwlBrokerLoginRetryScheduleAt(now);
		EXPECT_GE(wait, 500);
		EXPECT_LE(wait, 2000) << "the first wait of a new course";
		EXPECT_EQ(_dwlBrokerLoginRetryAttempts(), 1);
		_dwlBrokerLoginRetryReset();
		EXPECT_FALSE(_dwlBrokerLoginRetryDueAt(now + 1000000)) << "the reset drops the pending retry";
	}
}

// Failures while a retry is pending (the exception handling and the login both report the
// same failed login, a relogin by hand fails meanwhile) keep the retry as it is: neither later
// nor a step further up the backoff.
TEST_F(LoginRetryCourse, AFailureWhileARetryIsPendingKeepsIt) {
	int64_t now = failInARow(2, 1000000);
	int64_t wait = _dwlBrokerLoginRetryScheduleAt(now);
	ASSERT_GE(wait, 500);
	for (int64_t at : {now, now + 1, now + wait / 2, now + wait - 1})
		EXPECT_EQ(_dwlBrokerLoginRetryScheduleAt(at), -1) << "kept, at +" << at - now;
	EXPECT_EQ(_dwlBrokerLoginRetryAttempts(), 3);
	EXPECT_FALSE(_dwlBrokerLoginRetryDueAt(now + wait - 1));
	EXPECT_TRUE(_dwlBrokerLoginRetryDueAt(now + wait)) << "due when its own wait is over";
	// Taken: the next failure asks for the fourth.
	EXPECT_LE(_dwlBrokerLoginRetryScheduleAt(now + wait), ceilingMs(4));
	EXPECT_EQ(_dwlBrokerLoginRetryAttempts(), 4);
}

} // namespace
