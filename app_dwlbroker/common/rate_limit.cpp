#include "common/rate_limit.h"

#include <chrono>

namespace dwl {

namespace {

std::atomic<uint32_t> g_Restarts{0};

} // namespace

void RateLimit::restartAll() { g_Restarts.fetch_add(1); }

bool RateLimit::allow(uint32_t *suppressed) {
	uint32_t restarts = g_Restarts.load();
	if (restart_.exchange(restarts) != restarts) {
		nextMs_.store(0);
		suppressed_.store(0);
	}
	int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now().time_since_epoch())
			      .count();
	int64_t next = nextMs_.load();
	// One caller wins the period; the others count.
	if (now < next || !nextMs_.compare_exchange_strong(next, now + periodMs_)) {
		suppressed_.fetch_add(1);
		return false;
	}
	uint32_t left = suppressed_.exchange(0);
	if (suppressed)
		*suppressed = left;
	return true;
}

} // namespace dwl
