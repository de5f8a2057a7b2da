/*
 * Converts between server times (signed millisecond counts from server_epoch, read as UTC) and
 * calendar dates, UTC ptimes and wall-clock fields in server_time_zone. server_time_to_ptime is
 * the bounds check the other conversions build on. server_time_to_local and format_server_time
 * fall back to zeros instead of throwing.
 */
#include "session/server_time.h"

#include <cstdio>
#include <exception>

namespace zorv { namespace quib { namespace client {

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;
namespace lt = boost::local_time;

const pt::ptime server_epoch(gr::date(2012, 1, 1));
const pt::ptime unix_epoch(gr::date(1970, 1, 1));
const lt::time_zone_ptr server_time_zone(new lt::posix_time_zone("CET+01CEST+01,M3.5.0/02:00,M10.5.0/03:00"));

namespace {

// The calendar covers 1400 to 9999; a day is kept free at either end so the
// zone's offset never leaves it. Times beyond are refused before any
// arithmetic, which would overflow in the microsecond ticks.
constexpr std::int64_t ms_per_day = 86400000;
constexpr std::int64_t first_day = -223528;  // 1400-01-01 from 2012-01-01
constexpr std::int64_t last_day = 2917556;   // 9999-12-31
constexpr std::int64_t min_ms = (first_day + 1) * ms_per_day;
constexpr std::int64_t max_ms = last_day * ms_per_day;

}  // namespace

std::int64_t to_server_time(int year, int month, int day) {
    try {
        const pt::ptime midnight{gr::date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                          static_cast<unsigned short>(day))};
        // Counts whole days and more from the epoch, e.g. 2012-01-02 gives 86400000 and 2011-12-31
        // gives -86400000.
        return (midnight - server_epoch).total_milliseconds();
    } catch (const std::exception&) {
        // The gregorian date constructor throws on a bad year, month or day, so such dates
        // collapse to 0, the same value as the epoch itself.
        return 0;
    }
}

pt::ptime server_time_to_ptime(std::int64_t t) {
    // Half-open range: min_ms is accepted and max_ms is refused.
    if (t < min_ms || t >= max_ms) return pt::ptime(pt::not_a_date_time);
    return server_epoch + pt::milliseconds(t);
}

bool server_time_to_local(std::int64_t t, server_local_time& out) {
    // Reset first so every early return leaves all fields zero.
    out = server_local_time();
    const pt::ptime utc = server_time_to_ptime(t);
    if (utc.is_special()) return false;
    try {
        const pt::ptime local = lt::local_date_time(utc, server_time_zone).local_time();
        const gr::date day = local.date();
        const pt::time_duration clock = local.time_of_day();
        out.year = day.year();
        out.month = day.month();
        out.day = day.day();
        out.hour = static_cast<int>(clock.hours());
        out.minute = static_cast<int>(clock.minutes());
        out.second = static_cast<int>(clock.seconds());
        // fractional_seconds is in ticks; at microsecond resolution, 250000 ticks give 250 ms.
        out.millisecond = static_cast<int>(clock.fractional_seconds() * 1000 / pt::time_duration::ticks_per_second());
        return true;
    } catch (const std::exception&) {
        out = server_local_time();
        return false;
    }
}

std::string format_server_time(std::int64_t t) {
    server_local_time local;
    // The result is ignored: on failure local stays all zero.
    server_time_to_local(t, local);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.year, local.month, local.day, local.hour,
                  local.minute, local.second);
    return text;
}

}}}
