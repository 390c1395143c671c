// The gateway's local time of a moment. This source must not read the PBX's headers.
#include "common/local_time.h"

namespace dwl {

namespace {

constexpr int64_t kDay = 86400;
// The years whose every moment a signed 32-bit time_t holds.
constexpr int64_t kFirst32BitYear = 1902;
constexpr int64_t kLast32BitYear = 2037;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back (the civil
// calendar algorithms of H. Hinnant).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
	y -= m <= 2;
	int64_t era = floorDiv(y, 400);
	int64_t yoe = y - era * 400;
	int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t &y, int64_t &m, int64_t &d) {
	z += 719468;
	int64_t era = floorDiv(z, 146097);
	int64_t doe = z - era * 146097;
	int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	int64_t mp = (5 * doy + 2) / 153;
	d = doy - (153 * mp + 2) / 5 + 1;
	m = mp < 10 ? mp + 3 : mp - 9;
	y = yoe + era * 400 + (m <= 2);
}

bool leapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// 0 Sunday to 6 Saturday, of a day counted from 1970-01-01 (a Thursday).
int64_t weekday(int64_t days) { return days + 4 - floorDiv(days + 4, 7) * 7; }

// The latest year a 32-bit time_t holds whole with the calendar of year y: leap or not, and
// the same weekday on the first of January, so every date falls on the same weekday. Any 28
// years in a row from 1901 to 2099 hold every such calendar, so there always is one.
int64_t calendarTwin(int64_t y) {
	bool leap = leapYear(y);
	int64_t first = weekday(daysFromCivil(y, 1, 1));
	for (int64_t twin = kLast32BitYear; twin >= kFirst32BitYear; twin--)
		if (leapYear(twin) == leap && weekday(daysFromCivil(twin, 1, 1)) == first)
			return twin;
	return kLast32BitYear;
}

} // namespace

bool localTimeBeyond32(int64_t when, struct tm &out) {
	// Beyond these the year, or the moment with its offset, fits no struct tm nor int64_t.
	constexpr int64_t kFar = int64_t{1} << 55;
	if (when > kFar || when < -kFar)
		return false;
	int64_t y = 0, m = 0, d = 0;
	civilFromDays(floorDiv(when, kDay), y, m, d);
	int64_t intoYear = when - daysFromCivil(y, 1, 1) * kDay;
	// The zone's offset and summer time at the same moment of the twin year (same date, same
	// time of day, same weekday): its rules give the moment the same offset.
	time_t moment = static_cast<time_t>(daysFromCivil(calendarTwin(y), 1, 1) * kDay + intoYear);
	struct tm zone;
	if (!localtime_r(&moment, &zone))
		return false;
	int64_t local = when + zone.tm_gmtoff;
	int64_t days = floorDiv(local, kDay);
	int64_t seconds = local - days * kDay;
	civilFromDays(days, y, m, d);
	if (y - 1900 > INT32_MAX || y - 1900 < INT32_MIN)
		return false;
	out = zone; // the zone's name, summer time and offset
	out.tm_year = static_cast<int>(y - 1900);
	out.tm_mon = static_cast<int>(m - 1);
	out.tm_mday = static_cast<int>(d);
	out.tm_hour = static_cast<int>(seconds / 3600);
	out.tm_min = static_cast<int>(seconds / 60 % 60);
	out.tm_sec = static_cast<int>(seconds % 60);
	out.tm_wday = static_cast<int>(weekday(days));
	out.tm_yday = static_cast<int>(days - daysFromCivil(y, 1, 1));
	return true;
}

bool localTime(int64_t when, struct tm &out) {
	if constexpr (sizeof(time_t) < sizeof(int64_t)) {
		if (when > INT32_MAX || when < INT32_MIN)
			return localTimeBeyond32(when, out);
	}
	time_t moment = static_cast<time_t>(when);
	return localtime_r(&moment, &out) != nullptr;
}

} // namespace dwl
