// The local time of picture moments: beyond a signed 32-bit time_t, and the way a C library
// without a 64-bit time_t reaches them, against the C library's own answer.
#include "common/local_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace {

std::string shown(const struct tm &t) {
	char text[64] = "";
	std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %a %j %Z", &t);
	return text;
}

// The C library's own local time of a moment, with a 64-bit time_t: its localtime_r where this
// build's time_t has 64 bits, else through localTime (built with a 64-bit time_t where the C
// library has one).
std::string library(int64_t when) {
	struct tm t = {};
	if constexpr (sizeof(time_t) == 8) {
		time_t moment = static_cast<time_t>(when);
		if (!localtime_r(&moment, &t))
			return "none";
	} else if (!dwl::localTime(when, t)) {
		return "none";
	}
	return shown(t) + (t.tm_isdst > 0 ? " summer" : "");
}

std::string counted(int64_t when) {
	struct tm t = {};
	if (!dwl::localTimeBeyond32(when, t))
		return "none";
	return shown(t) + (t.tm_isdst > 0 ? " summer" : "");
}

bool summer(int64_t when) { return library(when).ends_with(" summer"); }

// Moments from 2038 to the largest picture number, around the summer time changes of a zone
// given by rule (no zone files needed), and the ends of the years.
TEST(LocalTime, BeyondA32BitTimeEveryWayAgrees) {
	setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
	tzset();
	const int64_t moments[] = {
		2147483647, 2147483648, 2153343599, 2153343600, // 2038-03-28: to summer time
		2172092399, 2172092400,                         // 2038-10-31: back
		3000000000, 3155759999, 3155760000,             // the end of 2069
		4102444799, 4102444800,                         // the end of 2099
		4107542400, 4260000000,                         // 2100, after the 28th of February
	};
	for (int64_t when : moments) {
		SCOPED_TRACE(when);
		struct tm direct = {}, counted = {};
		ASSERT_TRUE(dwl::localTime(when, direct));
		ASSERT_TRUE(dwl::localTimeBeyond32(when, counted));
		if (sizeof(time_t) == 8) {
			time_t moment = static_cast<time_t>(when);
			struct tm library = {};
			ASSERT_TRUE(localtime_r(&moment, &library));
			EXPECT_EQ(shown(direct), shown(library));
			EXPECT_EQ(shown(counted), shown(library));
		}
	}
	struct tm last = {};
	ASSERT_TRUE(dwl::localTime(4294967295, last));
	EXPECT_EQ(shown(last), "2106-02-07 07:28:15 Sun 038 CET");
}

// Every moment the 32-bit way promises, against the C library: from 2038 to past the largest
// picture number every three hours (and a few seconds, so the moments drift through the
// day), each change of summer time to the second, and moments of far years, in zones with
// summer time in spring or autumn, by weekday or by day of the year, by rule and by zone file.
// (Before 1970 the C library reads no rule of a TZ text, so there is nothing to agree with.)
TEST(LocalTime, The32BitWayAgreesWithTheLibraryFrom2038On) {
	const struct {
		const char *tz;
		bool zoneFile; // else a rule
	} zones[] = {
		{"CET-1CEST,M3.5.0,M10.5.0/3", false},
		{"EST5EDT,M3.2.0,M11.1.0", false},
		{"AEST-10AEDT,M10.1.0,M4.1.0/3", false}, // summer over the turn of the year
		{"XST-2XDT,J60/2,J300/2", false},        // by day of the year, the 29th of February left out
		{"Europe/Berlin", true},
	};
	const int64_t from = int64_t{INT32_MAX} + 1, to = 4354000000; // to 2107-12-22
	const int64_t step = 3 * 3600 + 7;
	for (const auto &zone : zones) {
		SCOPED_TRACE(zone.tz);
		struct stat st;
		if (zone.zoneFile) {
			ASSERT_EQ(stat((std::string("/usr/share/zoneinfo/") + zone.tz).c_str(), &st), 0) << "the zone files (tzdata)";
		}
		setenv("TZ", zone.tz, 1);
		tzset();
		int wrong = 0, changes = 0;
		auto agree = [&](int64_t when) {
			std::string want = library(when), got = counted(when);
			if (want != got && ++wrong <= 10)
				ADD_FAILURE() << when << ": " << got << ", the library " << want;
		};
		bool before = summer(from);
		for (int64_t when = from; when <= to; when += step) {
			agree(when);
			bool now = summer(when);
			if (now == before)
				continue;
			before = now;
			// The change's first second, and the one before it.
			int64_t lo = when - step, hi = when;
			while (hi - lo > 1) {
				int64_t mid = lo + (hi - lo) / 2;
				(summer(mid) == now ? hi : lo) = mid;
			}
			agree(lo);
			agree(hi);
			changes++;
		}
		EXPECT_GT(changes, 2 * 69) << "summer time comes and goes every year";
		const int64_t far[] = {99999999999, 253402300799, 4102444800 + 366 * 86400, 1000000000000};
		for (int64_t when : far)
			agree(when);
		EXPECT_EQ(wrong, 0);
	}
}

} // namespace
