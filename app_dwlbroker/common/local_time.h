// The gateway's local time of a moment, in the system's time zone.
//
// The PBX's headers take localtime_r away from its modules (the PBX has its own, time zone
// aware call); the module's picture times are the system's local time, so the one call lives
// in a source of its own that does not read the PBX's headers.
#pragma once

#include <ctime>

namespace dwl {

// Fills out with the local time of when; false when it cannot be represented.
bool localTime(time_t when, struct tm &out);

} // namespace dwl
