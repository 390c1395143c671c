// The gateway's local time of a moment, in the system's time zone.
//
// The PBX's headers take localtime_r away from its modules (the PBX has its own, time zone
// aware call); the module's picture times are the system's local time, so the one call lives
// in a source of its own that does not read the PBX's headers.
//
// The moment is a 64-bit count of seconds: picture numbers go up to 4294967295 (the year
// 2106), beyond the signed 32-bit time_t of the 32-bit gateway. This source alone is built
// with a 64-bit time_t where the C library has one (_TIME_BITS=64, glibc 2.34 and later;
// app_dwlbroker/CMakeLists.txt); no time_t crosses its interface, so nothing the module shares
// with the PBX changes its size. A C library without it (an older gateway's own sysroot) gets
// localTimeBeyond32 for the moments its time_t cannot hold.
#pragma once

#include <cstdint>
#include <ctime>

namespace dwl {

// Fills out with the local time of when (seconds since the epoch); false when it cannot be
// represented.
bool localTime(int64_t when, struct tm &out);

// The local time of any moment with only 32-bit moments given to the C library: the offset
// from UTC (summer time included) is read at the same moment of the year (same date, time of
// day and weekday) in the latest year from 1902 to 2037 with the same calendar (leap or not,
// the same weekday on the first of January), and the date and time are counted from the moment
// and that offset. Exact for every moment from 2038 on whose year a struct tm holds, wherever the
// zone's rules of that year are those of the twin year: summer time by weekday or by day of the
// year (the TZ rules, and the rules that a zone file gives for the years after 2037); a rule
// changed since the twin year is read as it was then, and so is any moment before 1902. false
// for a year no struct tm holds. What localTime uses when the C library's time_t has 32 bits;
// any build may call it.
bool localTimeBeyond32(int64_t when, struct tm &out);

} // namespace dwl
