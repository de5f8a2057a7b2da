/*
 * Tests conversions of server time, a millisecond count from 2012-01-01 00:00 UTC, to Unix time,
 * to boost ptime and to text and fields in the service's zone. That zone is one hour ahead of UTC
 * in winter and two in summer. Values beyond the supported calendar must render as zeros, fail
 * local conversion and map to a special ptime, all without throwing. The last test sets TZ to
 * Europe/Paris through scoped_tz and compares each result with localtime_r across 2012 to 2037.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "session/server_time.h"

namespace zorv { namespace quib { namespace client {
namespace {

// 24 × 3600 × 1000 milliseconds.
constexpr std::int64_t day_ms = 86400000;

// Runs the body with the process's zone set to tz, then restores it.
class scoped_tz {
public:
    // Whether TZ was set is recorded apart from its value, so the destructor can unset it instead
    // of setting it empty. tzset makes localtime_r read the new zone.
    explicit scoped_tz(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~scoped_tz() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Copying is refused so the saved zone can't be restored twice.
    scoped_tz(const scoped_tz&) = delete;
    scoped_tz& operator=(const scoped_tz&) = delete;

private:
    bool had_ = false;
    std::string saved_;
};

TEST(server_time_test, conversions_count_from_2012) {
    // Server time 0 is midnight UTC, which is 01:00 in winter; in July the zone is two hours
    // ahead.
    EXPECT_EQ(format_server_time(0), "2012-01-01 01:00:00");
    EXPECT_EQ(format_server_time(to_server_time(2012, 7, 1)), "2012-07-01 02:00:00");

    EXPECT_EQ(to_server_time(2012, 1, 1), 0);
    EXPECT_EQ(to_server_time(2012, 1, 2), day_ms);
    // 15340 days × 86400000 ms before the 2012 epoch.
    EXPECT_EQ(to_server_time(1970, 1, 1), -1325376000000);
    // Invalid dates return 0, the same value as the epoch itself.
    EXPECT_EQ(to_server_time(2013, 2, 29), 0);  // no such date
    EXPECT_EQ(to_server_time(2012, 13, 1), 0);
    EXPECT_EQ(to_server_time(0, 1, 1), 0);

    EXPECT_EQ(server_time_to_unix_ms(1500), 1325376001500);
    EXPECT_EQ(server_time_to_unix_seconds(1500), 1325376001);
    // The server millisecond count is truncated before the epoch's seconds are added: -1500 / 1000
    // = -1, giving 1325376000 - 1 = 1325375999. Likewise -999 truncates to 0 and gives 1325376000.
    EXPECT_EQ(server_time_to_unix_seconds(-1500), 1325375999);  // truncated toward zero
    EXPECT_EQ(server_time_to_unix_seconds(-999), 1325376000);

    EXPECT_EQ(server_time_to_ptime(1500) - server_epoch, boost::posix_time::milliseconds(1500));
    EXPECT_EQ(server_epoch - unix_epoch, boost::posix_time::seconds(1325376000));

    server_local_time local;
    // 2020-10-25 is a change day: at 01:59:59.999 UTC the offset is already +1, so the local hour
    // is 2.
    ASSERT_TRUE(server_time_to_local(to_server_time(2020, 10, 25) + 7200000 - 1, local));  // 01:59:59.999 UTC
    EXPECT_EQ(local.year, 2020);
    EXPECT_EQ(local.month, 10);
    EXPECT_EQ(local.day, 25);
    EXPECT_EQ(local.hour, 2);  // back on winter time since 01:00 UTC
    EXPECT_EQ(local.minute, 59);
    EXPECT_EQ(local.second, 59);
    EXPECT_EQ(local.millisecond, 999);
}

TEST(server_time_test, times_outside_the_calendar_render_without_failing) {
    // The day multiples pin the edges of the range: -223528 days and 2917556 days fall outside it,
    // while -223527 days and 2917556 days minus 1 ms, checked below, still render.
    const std::int64_t values[] = {std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(),
                                   -1000000000000000,
                                   1000000000000000,
                                   -223528 * day_ms,  // 1400-01-01, the calendar's first day
                                   2917556 * day_ms};
    for (std::int64_t t : values) {
        SCOPED_TRACE(t);
        std::string text;
        // The assignment sits inside the macro so a throw is reported rather than ending the test.
        EXPECT_NO_THROW(text = format_server_time(t));
        EXPECT_EQ(text, "0000-00-00 00:00:00");
        server_local_time local;
        EXPECT_FALSE(server_time_to_local(t, local));
        EXPECT_TRUE(server_time_to_ptime(t).is_special());
    }
    // Just inside the range, both ends.
    EXPECT_EQ(format_server_time(-223527 * day_ms), "1400-01-02 01:00:00");
    EXPECT_EQ(format_server_time(2917556 * day_ms - 1), "9999-12-31 00:59:59");
}

// The service's zone follows the same rule as Europe/Paris: compare with the
// system's zone data around the changes of every year up to 2037.
TEST(server_time_test, the_service_zone_agrees_with_the_system_zone_data) {
    // The file is opened only to check that the zone data exists; without it the test is skipped,
    // not failed.
    std::FILE* zone = std::fopen("/usr/share/zoneinfo/Europe/Paris", "rb");
    if (zone == nullptr) GTEST_SKIP() << "no zone data for Europe/Paris";
    std::fclose(zone);
    scoped_tz paris("Europe/Paris");

    // Every day at times that straddle 01:00 UTC, when both changes happen.
    const std::int64_t offsets_ms[] = {0, 3599000, 3599999, 3600000, 3601000, 7200000, 43200000, 86399000};
    int compared = 0;
    int changes_seen = 0;
    int last_hour = -1;
    // One step per day over 26 years, 2012 through 2037.
    for (std::int64_t day = to_server_time(2012, 1, 1); day < to_server_time(2038, 1, 1); day += day_ms) {
        for (std::int64_t offset : offsets_ms) {
            const std::int64_t t = day + offset;
            // Truncating the milliseconds is fine here: at offset 3599999 both sides show 00:59:59
            // UTC shifted by the offset, since the formatted text has no milliseconds.
            const std::time_t unix_seconds = static_cast<std::time_t>(server_time_to_unix_seconds(t));
            std::tm tm{};
            ASSERT_TRUE(localtime_r(&unix_seconds, &tm));
            char expected[64];
            // Matches format_server_time's layout, so the two strings compare directly.
            std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            ASSERT_EQ(format_server_time(t), expected) << "server time " << t;
            server_local_time local;
            ASSERT_TRUE(server_time_to_local(t, local));
            ASSERT_EQ(local.hour, tm.tm_hour);
            ++compared;
            // The noon sample of each day is compared with the previous day's; a changed hour
            // counts as one zone change.
            if (offset == 43200000) {
                if (last_hour != -1 && tm.tm_hour != last_hour) ++changes_seen;
                last_hour = tm.tm_hour;
            }
        }
    }
    // 26 years × 2 changes = 52; a missed or extra change would show here.
    EXPECT_EQ(changes_seen, 2 * 26);  // two changes a year, each seen
    // Leap days make the real count larger than 26 × 365 days × 8 samples.
    EXPECT_GT(compared, 26 * 365 * 8);
}

}  // namespace
}}}
