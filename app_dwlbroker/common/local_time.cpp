// The gateway's local time of a moment. This source must not read the PBX's headers.
#include "common/local_time.h"

namespace dwl {

bool localTime(time_t when, struct tm &out) { return localtime_r(&when, &out) != nullptr; }

} // namespace dwl
