// The gateway's local time of a moment. This source must not read the PBX's headers.
#include "common/local_time.h"

namespace dwl {

namespace {

constexpr int64_t kDay = 86400;
// 28 years of 365.25 days: the weekdays and the leap years repeat after it (1901 to 2099).
constexpr int64_t kCycle = 28 * 36525 * kDay / 100;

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

} // namespace

bool localTimeBeyond32(int64_t when, struct tm &out) {
	int64_t probe = when;
	while (probe > INT32_MAX)
		probe -= kCycle;
	while (probe < INT32_MIN)
		probe += kCycle;
	time_t moment = static_cast<time_t>(probe);
	struct tm zone;
	if (!localtime_r(&moment, &zone))
		return false;
	int64_t local = when + zone.tm_gmtoff;
	int64_t days = floorDiv(local, kDay);
	int64_t seconds = local - days * kDay;
	int64_t y = 0, m = 0, d = 0;
	civilFromDays(days, y, m, d);
	out = zone; // the zone's name, summer time and offset
	out.tm_year = static_cast<int>(y - 1900);
	out.tm_mon = static_cast<int>(m - 1);
	out.tm_mday = static_cast<int>(d);
	out.tm_hour = static_cast<int>(seconds / 3600);
	out.tm_min = static_cast<int>(seconds / 60 % 60);
	out.tm_sec = static_cast<int>(seconds % 60);
	out.tm_wday = static_cast<int>(floorDiv(days + 4, 7) * -7 + days + 4); // 1970-01-01 was a Thursday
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
