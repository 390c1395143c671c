#include "common/rate_limit.h"

#include <chrono>

namespace dwl {

bool RateLimit::allow(uint32_t *suppressed) {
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
