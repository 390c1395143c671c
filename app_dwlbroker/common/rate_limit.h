// A warning that may be logged at most once per period, however often its cause repeats.
//
// A flood (a full queue, a pipe filled from outside, a planted file) must not turn the host
// log into a flood as well: the first occurrence is reported at once, the rest of the period
// is counted and the count goes with the next report. Any thread; no lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace dwl {

class RateLimit {
public:
	explicit constexpr RateLimit(int periodSeconds) : periodMs_(static_cast<int64_t>(periodSeconds) * 1000) {}

	// True when the caller may log now; then *suppressed (if given) is the number of
	// occurrences left unreported since the last report.
	bool allow(uint32_t *suppressed = nullptr);

	// Starts every limit of the process afresh, as a process just started has them: the next
	// occurrence of each is reported at once. For test programs, whose cases share the
	// process and must not depend on what an earlier case reported.
	static void restartAll();

private:
	const int64_t periodMs_;
	std::atomic<int64_t> nextMs_{0};
	std::atomic<uint32_t> suppressed_{0};
	// The restart that this limit's period and count belong to.
	std::atomic<uint32_t> restart_{0};
};

} // namespace dwl
