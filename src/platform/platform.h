#ifndef QUIB_PLATFORM_PLATFORM_H
#define QUIB_PLATFORM_PLATFORM_H

// The only place where the library asks the operating system directly.

#include <cstdint>
#include <ctime>
#include <string>

namespace zorv { namespace quib { namespace client { namespace platform {

// Number of processors this process may run on, counted among the first 32
// of its affinity mask (so at most 32, and 0 for a process bound to later
// ones only); 4 when the mask cannot be read.
int processor_count();
// The processors of an affinity mask that count: the set bits of its low 32.
int processors_in_mask(std::uint64_t mask);

// Full path of the running program, or an empty text when unknown.
std::string executable_path();

// This machine's host name, or an empty text when unknown.
std::string computer_name();

// Converts a text in the process locale's character set to UTF-8; a text
// that cannot be converted gives "". In the "C" locale (ASCII) the bytes
// are passed through unchanged.
std::string ansi_to_utf8(const std::string& text);

// Seconds since 1970-01-01 00:00:00 UTC.
std::time_t wall_clock();

// Broken-down local time of the process's zone; false when the conversion
// fails. Safe to call from many threads at once.
bool local_time(std::time_t t, std::tm& out);

// Waits until the socket can take more bytes (or has failed), at most
// timeout_ms; false when the time passed first.
bool wait_writable(int fd, int timeout_ms);

// Shuts down both directions of a connected socket; errors are ignored.
void shutdown_socket(int fd);

// Seams for tests: substitute the processor count or the wall clock.
// A count of 0 and a null clock restore the real ones.
using clock_function = std::time_t (*)();
void set_processor_count_for_tests(int count);
void set_clock_for_tests(clock_function clock);

}}}}

#endif
