// The gateway's local time of a moment. This source must not read the PBX's headers.
#include "common/local_time.h"

static_assert(sizeof(time_t) == 8, "build this source with a 64-bit time_t (_TIME_BITS=64)");

namespace dwl {

bool localTime(int64_t when, struct tm &out) {
	time_t moment = static_cast<time_t>(when);
	return localtime_r(&moment, &out) != nullptr;
}

} // namespace dwl
