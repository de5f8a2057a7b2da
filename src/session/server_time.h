#ifndef QUIB_SESSION_SERVER_TIME_H
#define QUIB_SESSION_SERVER_TIME_H

#include <cstdint>
#include <string>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace zorv { namespace quib { namespace client {

// Server times are signed millisecond counts since server_epoch, read as UTC.
extern const boost::posix_time::ptime server_epoch;  // 2012-01-01 00:00:00
extern const boost::posix_time::ptime unix_epoch;    // 1970-01-01 00:00:00
// The service's zone, used only to show server times in log lines.
extern const boost::local_time::time_zone_ptr server_time_zone;

constexpr std::int64_t server_epoch_unix_seconds = 1325376000;
constexpr std::int64_t server_epoch_unix_ms = server_epoch_unix_seconds * 1000;

// Server time of 00:00:00 UTC on that calendar date; 0 for an invalid date.
std::int64_t to_server_time(int year, int month, int day);

inline std::int64_t server_time_to_unix_seconds(std::int64_t t) { return t / 1000 + server_epoch_unix_seconds; }
inline std::int64_t server_time_to_unix_ms(std::int64_t t) {
    // Wraps rather than overflows for values no real server sends.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(t) + static_cast<std::uint64_t>(server_epoch_unix_ms));
}

// server_epoch plus t milliseconds; not_a_date_time when outside the calendar.
boost::posix_time::ptime server_time_to_ptime(std::int64_t t);

struct server_local_time {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// The time in server_time_zone; false (and all zero) outside the calendar.
bool server_time_to_local(std::int64_t t, server_local_time& out);

// "%04d-%02d-%02d %02d:%02d:%02d" in server_time_zone. Never throws: a time
// outside the calendar renders as "0000-00-00 00:00:00".
std::string format_server_time(std::int64_t t);

}}}

#endif
