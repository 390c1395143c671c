// The gateway's local time of a moment, in the system's time zone.
//
// The PBX's headers take localtime_r away from its modules (the PBX has its own, time zone
// aware call); the module's picture times are the system's local time, so the one call lives
// in a source of its own that does not read the PBX's headers.
//
// The moment is a 64-bit count of seconds: picture numbers go up to 4294967295 (the year
// 2106), beyond the signed 32-bit time_t of the 32-bit gateway. This source alone is built
// with a 64-bit time_t (_TIME_BITS=64, app_dwlbroker/CMakeLists.txt); no time_t crosses its
// interface, so nothing the module shares with the PBX changes its size.
#pragma once

#include <cstdint>
#include <ctime>

namespace dwl {

// Fills out with the local time of when (seconds since the epoch); false when it cannot be
// represented.
bool localTime(int64_t when, struct tm &out);

} // namespace dwl
