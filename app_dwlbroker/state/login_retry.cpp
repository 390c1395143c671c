// The retry of a failed login: bounded exponential backoff with jitter.
//
// A login that fails for any reason but a refused account (the cloud gone, a broken or
// dripping answer, an answer without a usable code) would otherwise leave the gateway without
// its doors until the next relogin period, up to an hour. The n-th retry in a row comes after
// a time drawn evenly from the whole of min(2^n, 120) seconds ("full jitter"), though never
// less than half a second (a failure that comes back at once, such as a refused connection,
// is not tried again at once): the first within two seconds, later ones at most two minutes
// apart. Gateways that lost the cloud at
// the same moment must not come back at the same moment: a wait drawn only from the upper
// half of its ceiling keeps the first retries of a fleet within a second or two of each other,
// and after a short outage half a fleet logged in again within one second; drawn from the
// whole ceiling the same fleet comes back at half that peak, and each gateway still within
// the ceiling of the cloud's return. The command watcher asks for the login when the retry is
// due; a login that succeeds (or is refused) ends the course.
#include "state/login_retry.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

#include "common/pbx.h"

namespace {

constexpr int64_t kFirstCeilingMs = 2000;
constexpr int64_t kLastCeilingMs = 120000;
constexpr int64_t kLeastWaitMs = 500;

std::mutex g_RetryLock;
bool g_Pending = false;
int g_Attempts = 0;
int64_t g_DueMs = 0;

int64_t nowMs() {
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

} // namespace

int64_t _dwlBrokerLoginRetryDelayMs(int n) {
	static std::mutex drawLock;
	static std::minstd_rand draw([] {
		try {
			return static_cast<std::minstd_rand::result_type>(std::random_device{}());
		} catch (...) {
			// No random device: the clock still spreads gateways apart.
			return static_cast<std::minstd_rand::result_type>(nowMs());
		}
	}());
	int64_t ceiling = kFirstCeilingMs;
	for (int i = 1; i < n && ceiling < kLastCeilingMs; i++)
		ceiling *= 2;
	ceiling = std::min(ceiling, kLastCeilingMs);
	std::uniform_int_distribution<int64_t> fullJitter(kLeastWaitMs, ceiling);
	std::lock_guard<std::mutex> lock(drawLock);
	return fullJitter(draw);
}

int64_t _dwlBrokerLoginRetryScheduleAt(int64_t nowMs) {
	std::lock_guard<std::mutex> lock(g_RetryLock);
	if (g_Pending)
		return -1;
	g_Attempts = std::min(g_Attempts + 1, 64);
	int64_t delay = _dwlBrokerLoginRetryDelayMs(g_Attempts);
	g_DueMs = nowMs + delay;
	g_Pending = true;
	return delay;
}

void _dwlBrokerLoginRetrySchedule() {
	int64_t delay = _dwlBrokerLoginRetryScheduleAt(nowMs());
	if (delay >= 0)
		ast_log(LOG_NOTICE, "login failed: next try in %d ms\n", static_cast<int>(delay));
}

void _dwlBrokerLoginRetryReset() {
	std::lock_guard<std::mutex> lock(g_RetryLock);
	g_Pending = false;
	g_Attempts = 0;
}

int _dwlBrokerLoginRetryAttempts() {
	std::lock_guard<std::mutex> lock(g_RetryLock);
	return g_Attempts;
}

bool _dwlBrokerLoginRetryDueAt(int64_t nowMs) {
	std::lock_guard<std::mutex> lock(g_RetryLock);
	if (!g_Pending || nowMs < g_DueMs)
		return false;
	g_Pending = false;
	return true;
}

bool _dwlBrokerLoginRetryDue() { return _dwlBrokerLoginRetryDueAt(nowMs()); }
