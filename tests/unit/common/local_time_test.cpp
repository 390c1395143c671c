// The local time of picture moments: beyond a signed 32-bit time_t, and the way a C library
// without a 64-bit time_t reaches them, against the C library's own answer.
#include "common/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

std::string shown(const struct tm &t) {
	char text[64] = "";
	std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %a %j %Z", &t);
	return text;
}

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

} // namespace
