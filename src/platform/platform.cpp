/*
 * Answers the library's questions to a POSIX host: processor count from the affinity mask, program
 * path, host name, locale text converted to UTF-8 through iconv, wall clock, local time, socket
 * shutdown and write polling. The processor count and the clock check atomic overrides first,
 * which tests set; a zero count or a null clock falls through to the real call.
 */
#include "platform/platform.h"

#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zorv { namespace quib { namespace client { namespace platform {

namespace {
std::atomic<int> processor_count_override{0};
std::atomic<clock_function> clock_override{nullptr};
}

int processors_in_mask(std::uint64_t mask) {
    // Bits 32 and up are masked off before counting: a mask of 0x10000000F counts 4.
    return static_cast<int>(std::bitset<32>(static_cast<std::uint32_t>(mask & 0xFFFFFFFFu)).count());
}

int processor_count() {
    int forced = processor_count_override.load(std::memory_order_relaxed);
    if (forced > 0) return forced;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Reads the affinity of the calling process (pid 0); when it cannot be read, the count is 4.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 4;
    std::uint64_t mask = 0;
    // Only the first 64 processors are moved into the mask, and processors_in_mask then counts the
    // low 32 of those.
    for (int cpu = 0; cpu < 64; ++cpu)
        if (CPU_ISSET(cpu, &set)) mask |= std::uint64_t(1) << cpu;
    return processors_in_mask(mask);
}

std::string executable_path() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so n alone gives the string's length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string computer_name() {
    char buf[256];
    if (gethostname(buf, sizeof(buf)) != 0) return std::string();
    // gethostname may leave a cut name unterminated, so the last byte is forced to end it.
    buf[sizeof(buf) - 1] = '\0';
    return std::string(buf);
}

std::string ansi_to_utf8(const std::string& text) {
    if (text.empty()) return text;
    const char* codeset = nl_langinfo(CODESET);
    // The "C" locale's ASCII: the host's bytes go as they are.
    if (codeset == nullptr || *codeset == '\0' || std::strcmp(codeset, "ANSI_X3.4-1968") == 0) return text;
    // Also from UTF-8, which checks the text: what goes out is UTF-8 or "".
    iconv_t cd = iconv_open("UTF-8", codeset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
    std::string out;
    // Allows four output bytes per input byte plus slack. If a chunk still fills, E2BIG makes the
    // loop keep what was written and call again.
    std::vector<char> chunk(text.size() * 4 + 16);
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    bool failed = false;
    for (bool flushing = false;;) {
        char* dst = chunk.data();
        std::size_t dst_left = chunk.size();
        // The last call ends a stateful encoding's shift sequence.
        const std::size_t r = flushing ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                                       : iconv(cd, &in, &in_left, &dst, &dst_left);
        // Whatever a call converted is kept before its result is checked, including the part
        // written before an E2BIG.
        out.append(chunk.data(), chunk.size() - dst_left);
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // An unconvertible or cut sequence fails the whole text.
            failed = true;
            break;
        }
        // On E2BIG the full chunk has already been appended, so the same call repeats with an
        // empty chunk.
        if (r == static_cast<std::size_t>(-1)) continue;
        if (flushing) break;
        // Once all input is consumed, one more pass flushes; the flush's success ends the loop.
        if (in_left == 0) flushing = true;
    }
    iconv_close(cd);
    return failed ? std::string() : out;
}

std::time_t wall_clock() {
    clock_function forced = clock_override.load(std::memory_order_acquire);
    if (forced) return forced();
    return std::time(nullptr);
}

bool local_time(std::time_t t, std::tm& out) {
    return localtime_r(&t, &out) != nullptr;
}

void set_processor_count_for_tests(int count) {
    processor_count_override.store(count, std::memory_order_relaxed);
}

void set_clock_for_tests(clock_function clock) {
    clock_override.store(clock, std::memory_order_release);
}

void shutdown_socket(int fd) { ::shutdown(fd, SHUT_RDWR); }

bool wait_writable(int fd, int timeout_ms) {
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLOUT;
    for (;;) {
        // A negative timeout_ms waits without limit, as poll does.
        const int ready = ::poll(&entry, 1, timeout_ms);
        if (ready > 0) return true;
        if (ready == 0) return false;
        // EINTR restarts the wait with the full timeout_ms, not the time left.
        if (errno != EINTR) return true;  // the write itself reports the failure
    }
}

}}}}
