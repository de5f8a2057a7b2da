// The whole receive path, end to end: the protocol test server streams
// 10-field updates of one subscription over loopback to a real client
// (client_factory, iclient, isession, irequest), whose host counts the
// records and values it is handed. Prints
//   - decoded fields and records per second, and CPU time per record (of
//     the process, and of the client side: the process less the thread
//     that writes the stream);
//   - decode-only: the same frames fed straight to the frame parser of a
//     session without a socket, in reads of the library's size, on one
//     thread; and the ratio end-to-end / decode-only, which is what the
//     socket, the wake-ups and the threads cost on top of decoding;
//   - the ratio of the end-to-end byte rate to a plain socket reader of the
//     same byte stream;
//   - the latency from the server's write to on_record at a fixed rate
//     (p50, p99, p99.9), the send time riding in a decimal field;
//   - heap allocations per record in steady state, counted process-wide by
//     this program's own malloc and operator new;
//   - a scale run: 1, 10 and 100 sessions, each with 1, 10 and 100
//     subscriptions, every cell streaming the same number of records; CPU
//     time per record on the client side in each cell and its ratio to the
//     cell of one session with one subscription.
// Everything the server sends while measuring is encoded beforehand, so
// the server allocates nothing and what is counted is the library's.
//
//   bench_end_to_end [--seconds S] [--rate N] [--batch N] [--shuffle] [--trace-allocs N]
//                    [--scale-records N] [--cells 1x1,100x100]
//
// --seconds: length of the throughput phase (default 3); --rate: updates per
// second of the latency phase (default 100000); --batch: records per update
// message in the throughput phase (default 1; over about 80 the messages go
// in parts); --shuffle: every record carries its values in another order, as
// a feed does whose updates carry only what changed; --trace-allocs: print
// the stacks of the first N allocations of the steady-state windows to
// stderr (resolve a frame "bench_end_to_end(+0xOFFSET)" with
// addr2line -f -C -i -e bench_end_to_end <OFFSET minus 1>); --scale-records:
// records streamed in each cell of the scale run (default 2000000; 0 skips
// the scale run); --cells: only these cells of the scale run, the first
// being the one the others are compared with.
#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "client/client_impl.h"
#include "quib/quib.h"
#include "request/request_impl.h"
#include "session/session_impl.h"
#include "support/session_fixture.h"
#include "support/test_server.h"

// ---- allocation counting

// Sanitizers bring allocators of their own, which must stay in charge.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUIB_BENCH_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUIB_BENCH_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef QUIB_BENCH_COUNTS_ALLOCATIONS
#define QUIB_BENCH_COUNTS_ALLOCATIONS 1
#endif

extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t alignment, std::size_t n);
void __libc_free(void* p);
}

namespace alloc_count {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
std::atomic<int> traces_left{0};
std::atomic_flag trace_lock = ATOMIC_FLAG_INIT;
thread_local bool in_trace = false;

void trace() {
    in_trace = true;
    if (traces_left.fetch_sub(1, std::memory_order_relaxed) > 0) {
        void* frames[40];
        const int n = backtrace(frames, 40);
        while (trace_lock.test_and_set(std::memory_order_acquire)) {
        }
        static const char line[] = "---- allocation\n";
        ssize_t rc = ::write(2, line, sizeof line - 1);
        (void)rc;
        backtrace_symbols_fd(frames, n, 2);
        trace_lock.clear(std::memory_order_release);
    }
    in_trace = false;
}

// What the stack walk itself allocates is not counted.
inline void note() {
    if (!counting.load(std::memory_order_relaxed) || in_trace) return;
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (traces_left.load(std::memory_order_relaxed) > 0) trace();
}

}  // namespace alloc_count

#if QUIB_BENCH_COUNTS_ALLOCATIONS
extern "C" {
void* malloc(std::size_t n) noexcept {
    alloc_count::note();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
    alloc_count::note();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) noexcept {
    alloc_count::note();
    return __libc_realloc(p, n);
}
void free(void* p) noexcept { __libc_free(p); }
void* memalign(std::size_t alignment, std::size_t n) noexcept {
    alloc_count::note();
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept {
    alloc_count::note();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
    alloc_count::note();
    void* p = __libc_memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = memalign(static_cast<std::size_t>(a), n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif

namespace {

namespace qc = zorv::quib::client;
namespace ts = zorv::quib::test_support;
using clock_type = std::chrono::steady_clock;

// Stamps are nanoseconds since this origin: server and host share the process.
const clock_type::time_point origin = clock_type::now();
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - origin).count();
}

double seconds_between(std::int64_t from_ns, std::int64_t to_ns) { return double(to_ns - from_ns) / 1e9; }

// ---- the data

constexpr std::size_t field_count = 10;
enum field_id : std::uint64_t { f_symbol, f_exchange, f_bid, f_ask, f_last, f_bid_size, f_ask_size, f_volume,
                                f_updated, f_stamp };

std::vector<ts::field_desc> fields() {
    return {
        {"SYMBOL", ts::wire_kind::dictionary, true, false, 12, false},
        {"EXCHANGE", ts::wire_kind::dictionary, false, false, 8, false},
        {"BID", ts::wire_kind::decimal, false, false, 8, false},
        {"ASK", ts::wire_kind::decimal, false, false, 8, false},
        {"LAST", ts::wire_kind::decimal, false, false, 8, false},
        {"BIDSIZE", ts::wire_kind::int32, false, false, 4, false},
        {"ASKSIZE", ts::wire_kind::int32, false, false, 4, false},
        {"VOLUME", ts::wire_kind::int32, false, false, 4, false},
        {"UPDATED", ts::wire_kind::datetime, false, false, 8, false},
        {"STAMP", ts::wire_kind::decimal, false, false, 8, false},
    };
}

// Instruments of the main run's subscription; the scale run gives each of
// its many subscriptions fewer, to keep its tables and keys in memory.
constexpr std::size_t instrument_count = 500;
constexpr std::size_t scale_instrument_count = 50;
constexpr std::size_t exchange_count = 8;
const char* const exchanges[exchange_count] = {"XA", "XB", "XC", "XD", "XE", "XF", "XG", "XH"};
// Dictionary keys: instruments from 1, exchanges after them.
std::uint64_t symbol_key(std::size_t i) { return i + 1; }
std::uint64_t exchange_key(std::size_t e) { return instrument_count + 1 + e; }
std::size_t exchange_of(std::size_t i) { return (i * 7) % exchange_count; }
std::string symbol_of(std::size_t i) {
    char text[16];
    std::snprintf(text, sizeof text, "SYM%04zu", i);
    return text;
}

// The stamp is a decimal whose mantissa goes out in the 8-byte form, so
// that the paced sender can write each send time into a frame in place.
constexpr std::int64_t stamp_marker = 0x11223344556677;
constexpr std::size_t stamp_bytes = 7;
ts::bytes stamp_encoding(std::int64_t ns) {
    ts::wire_writer w;
    w.svarint_form(ns, 8).svarint(0);
    return w.take();
}

// Small deterministic generator: the same stream on every run.
struct generator {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    }
};

// Per-instrument market state that the updates walk.
struct instrument {
    std::int64_t price = 10000;  // hundredths
    std::uint32_t volume = 0;
};

struct update_stream {
    explicit update_stream(std::size_t instruments_count = instrument_count) : instruments(instruments_count) {}

    std::vector<instrument> instruments;
    generator g;
    std::int64_t updated_ms = 0;
    bool shuffle = false;  // values in a different order in every record

    ts::update_record next() {
        const std::size_t i = static_cast<std::size_t>(g.next() % instruments.size());
        instrument& in = instruments[i];
        in.price = std::max<std::int64_t>(100, in.price + static_cast<std::int64_t>(g.next() % 21) - 10);
        const std::int64_t spread = 1 + static_cast<std::int64_t>(g.next() % 5);
        in.volume += static_cast<std::uint32_t>(1 + g.next() % 5000);
        updated_ms += static_cast<std::int64_t>(g.next() % 3);
        ts::update_record r;
        r.record_id = i + 1;
        r.action = 1;
        r.values = {ts::wire_value::dictionary_ref(f_symbol, symbol_key(i)),
                    ts::wire_value::dictionary_ref(f_exchange, exchange_key(exchange_of(i))),
                    ts::wire_value::decimal(f_bid, in.price - spread, -2),
                    ts::wire_value::decimal(f_ask, in.price + spread, -2),
                    ts::wire_value::decimal(f_last, in.price, -2),
                    ts::wire_value::integer(f_bid_size, 100 * (1 + g.next() % 200)),
                    ts::wire_value::integer(f_ask_size, 100 * (1 + g.next() % 200)),
                    ts::wire_value::integer(f_volume, in.volume),
                    ts::wire_value::time_value(f_updated, updated_ms),
                    ts::wire_value::raw(f_stamp, stamp_encoding(stamp_marker))};
        if (shuffle)
            std::rotate(r.values.begin(), r.values.begin() + std::ptrdiff_t(g.next() % field_count), r.values.end());
        return r;
    }
};

// The table that answers the subscription: every instrument once, with the
// dictionary definitions that the updates then refer to.
ts::table initial_table(std::int64_t reference, std::size_t instruments) {
    ts::table t;
    t.reference_time = reference;
    std::vector<bool> exchange_defined(exchange_count, false);
    for (std::size_t i = 0; i < instruments; ++i) {
        const std::size_t e = exchange_of(i);
        ts::wire_value exchange = exchange_defined[e]
                                      ? ts::wire_value::dictionary_ref(f_exchange, exchange_key(e))
                                      : ts::wire_value::dictionary_define(f_exchange, exchange_key(e), exchanges[e]);
        exchange_defined[e] = true;
        t.rows.push_back({std::int64_t(i + 1),
                          {ts::wire_value::dictionary_define(f_symbol, symbol_key(i), symbol_of(i)), exchange,
                           ts::wire_value::decimal(f_bid, 9999, -2), ts::wire_value::decimal(f_ask, 10001, -2),
                           ts::wire_value::decimal(f_last, 10000, -2), ts::wire_value::integer(f_bid_size, 100),
                           ts::wire_value::integer(f_ask_size, 100), ts::wire_value::integer(f_volume, 0),
                           ts::wire_value::time_value(f_updated, 0), ts::wire_value::decimal(f_stamp, 0, 0)}});
    }
    return t;
}

std::int64_t server_now_ms() {
    const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_1970).count() - ts::server_epoch_unix_ms;
}

// ---- the host

enum class phase { setup, throughput, latency };

class host : public qc::ilogger, public qc::isession_events, public qc::irequest_events {
public:
    // ilogger: errors only; nothing else is expected while measuring.
    void log(int level, const char* text) override {
        if (level >= qc::log_level_error) std::fprintf(stderr, "library: %s\n", text);
    }
    bool is_debug_enabled() override { return false; }

    // isession_events
    void on_error(qc::isession*, const qc::server_entry*, int code, const char* text) override {
        std::fprintf(stderr, "session error %d: %s\n", code, text);
        errors.fetch_add(1);
    }
    void on_connecting(qc::isession*, const qc::server_entry*, bool) override {}
    void on_logged_on(qc::isession*, const qc::server_entry*, bool) override { logged_on.store(true); }
    void on_disconnected(qc::isession*) override { disconnected.store(true); }
    void on_terminated(qc::isession*, int code, const char* reason) override {
        std::fprintf(stderr, "session terminated %d: %s\n", code, reason);
        errors.fetch_add(1);
    }
    void on_ping(qc::isession*, std::int64_t, std::int64_t, std::int64_t) override {}

    // irequest_events
    void on_closed(qc::irequest*) override {}
    void on_error(qc::irequest*, int status, const char* text) override {
        std::fprintf(stderr, "request error %d: %s\n", status, text);
        errors.fetch_add(1);
    }
    void on_table_begin(qc::irequest*, std::int64_t, bool) override {}
    void on_table_end(qc::irequest*) override { tables_done.fetch_add(1); }
    void on_subscription_notice(qc::irequest*) override {}
    void on_field_set(qc::irequest*, const qc::field_set_definition_impl*) override {}

    void on_record(qc::irequest*, std::uint64_t recid, const char* key, const qc::field_value* values,
                   std::uint64_t count, int) override {
        const phase p = current.load(std::memory_order_relaxed);
        if (p == phase::setup) return;
        // One thread at a time (the session's strand): plain read-modify-writes.
        std::int64_t volume = 0;
        double stamp = -1;
        bool sound = count == field_count && recid >= 1 && recid <= instrument_count && key != nullptr &&
                     key[0] == 'S';
        for (std::uint64_t i = 0; i < count && sound; ++i) {
            const qc::quib_variant& v = values[i].value;
            if (v.is_null) {
                sound = false;
                break;
            }
            switch (values[i].field->index) {
            case f_volume: volume = v.value.i32; break;
            case f_stamp: stamp = v.value.d; break;
            case f_symbol:
            case f_exchange: sound = v.type == qc::field_info::type_string && v.value.s[0] != '\0'; break;
            default: break;
            }
        }
        if (!sound) faults.fetch_add(1, std::memory_order_relaxed);
        volume_sum.store(volume_sum.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(volume),
                         std::memory_order_relaxed);
        value_count.store(value_count.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
        const std::uint64_t n = records.load(std::memory_order_relaxed) + 1;

        if (p == phase::latency) {
            const std::int64_t now = now_ns();
            if (n <= latencies.size()) latencies[n - 1] = now - static_cast<std::int64_t>(stamp);
        }
        if (n == target.load(std::memory_order_relaxed)) {
            // The end of the measured window: stop counting here, on the
            // library's thread, before anything else runs.
            if (ends_window) {
                alloc_count::counting.store(false, std::memory_order_relaxed);
                window_allocations = alloc_count::allocations.load(std::memory_order_relaxed);
            }
            last_record_ns.store(now_ns(), std::memory_order_relaxed);
        }
        records.store(n, std::memory_order_release);
    }
    void on_text(qc::irequest*, const char*) override {}

    // Starts a measured window of `expected` records.
    void begin(phase p, std::uint64_t expected) {
        records.store(0);
        value_count.store(0);
        volume_sum.store(0);
        faults.store(0);
        last_record_ns.store(0);
        window_allocations = 0;
        target.store(expected);
        current.store(p);
    }

    // Waits (polling, which allocates nothing) until n records have arrived.
    bool wait_records(std::uint64_t n, double seconds) {
        const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(seconds * 1e9);
        while (records.load(std::memory_order_acquire) < n) {
            if (now_ns() > deadline || disconnected.load()) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    // Whether every record of the window came as sent; volumes is the sum
    // of the volumes the window's records carry.
    bool window_sound(std::uint64_t expected, std::uint64_t volumes) const {
        return faults.load() == 0 && volume_sum.load() == volumes && value_count.load() == expected * field_count;
    }

    std::atomic<bool> logged_on{false};
    std::atomic<bool> disconnected{false};
    std::atomic<int> tables_done{0};
    std::atomic<int> errors{0};
    // Whether the window's last record ends the allocation count: not
    // where many sessions share one window.
    bool ends_window = true;

    std::atomic<phase> current{phase::setup};
    std::atomic<std::uint64_t> target{~std::uint64_t(0)};
    std::atomic<std::uint64_t> records{0};
    std::atomic<std::uint64_t> value_count{0};
    std::atomic<std::uint64_t> volume_sum{0};
    std::atomic<std::uint64_t> faults{0};
    std::atomic<std::int64_t> last_record_ns{0};
    std::uint64_t window_allocations = 0;  // written by the last record, read after it
    std::vector<std::int64_t> latencies;   // sized before the latency phase
};

template <class Done>
bool wait_until(Done done, double seconds) {
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(seconds * 1e9);
    while (!done()) {
        if (now_ns() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- the plain reader

// A frame of one update whose stamp the sender fills in at send time.
struct stamped_frame {
    ts::bytes frame;
    std::size_t stamp_at = 0;
};

// A plain POSIX socket client of the server: reads in reads of the size the
// library uses and discards the bytes; for the latency baseline it follows
// the stamped frames through the stream and takes each one's stamp.
class plain_reader {
public:
    explicit plain_reader(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~plain_reader() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

    void read_bytes(std::uint64_t expected) {
        thread_ = std::thread([this, expected] {
            std::uint8_t buffer[4096];
            std::uint64_t total = 0;
            while (total < expected) {
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                total += static_cast<std::uint64_t>(n);
            }
            received_ = total;
            end_ns_ = now_ns();
        });
    }

    // Frames arrive in the order of `frames`, cyclically; latencies[i] is the
    // delay of the i-th.
    void read_stamped(const std::vector<stamped_frame>& frames, std::vector<std::int64_t>& latencies) {
        thread_ = std::thread([this, &frames, &latencies] {
            std::uint8_t buffer[4096];
            std::uint8_t stamp[stamp_bytes];
            std::size_t index = 0;
            std::size_t at = 0;  // position in the current frame
            while (index < latencies.size()) {
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n && index < latencies.size(); ++i) {
                    const stamped_frame& f = frames[index % frames.size()];
                    if (at >= f.stamp_at && at < f.stamp_at + stamp_bytes) stamp[at - f.stamp_at] = buffer[i];
                    if (++at < f.frame.size()) continue;
                    std::uint64_t sent = 0;
                    for (std::size_t k = 0; k < stamp_bytes; ++k) sent |= std::uint64_t(stamp[k]) << (8 * k);
                    latencies[index++] = now_ns() - static_cast<std::int64_t>(sent);
                    at = 0;
                }
            }
            received_ = index;
        });
    }
    void join() { thread_.join(); }
    std::uint64_t received() const { return received_; }
    std::int64_t end_ns() const { return end_ns_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::thread thread_;
    std::uint64_t received_ = 0;
    std::int64_t end_ns_ = 0;
};

void write_stamp(stamped_frame& f, std::int64_t ns) {
    for (std::size_t i = 0; i < stamp_bytes; ++i)
        f.frame[f.stamp_at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ns) >> (8 * i));
}

// Sends count stamped updates at rate per second, paced by spinning on the
// clock; a late send goes out at once and is stamped when it really leaves,
// so lateness shows as a lower achieved rate. Counting of allocations starts
// with update `warm` when asked. Returns the achieved rate from `warm` on
// (0: failed).
double paced_send(ts::connection& c, std::vector<stamped_frame>& frames, std::size_t count, double rate,
                  std::size_t warm, bool count_allocations, int trace_allocs) {
    const double interval_ns = 1e9 / rate;
    const std::int64_t start = now_ns();
    std::int64_t measured_start = start;
    std::int64_t last_send = start;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t due = start + static_cast<std::int64_t>(double(i) * interval_ns);
        std::int64_t now = now_ns();
        while (now < due) now = now_ns();
        if (i == warm) {
            if (count_allocations) {
                alloc_count::allocations.store(0);
                alloc_count::traces_left.store(trace_allocs);
                alloc_count::counting.store(true);
            }
            measured_start = now;
        }
        stamped_frame& f = frames[i % frames.size()];
        write_stamp(f, now);
        if (!c.send_raw(f.frame)) {
            alloc_count::counting.store(false);
            return 0;
        }
        last_send = now;
    }
    return double(count - warm - 1) / seconds_between(measured_start, last_send);
}

struct latency_figures {
    double p50 = 0, p99 = 0, p999 = 0, max = 0;  // microseconds
    bool sound = false;                          // every sample positive
};

latency_figures summarise(const std::vector<std::int64_t>& samples, std::size_t warm) {
    std::vector<std::int64_t> sorted(samples.begin() + std::ptrdiff_t(warm), samples.end());
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double p) {
        std::size_t rank = static_cast<std::size_t>(p / 100.0 * double(sorted.size()));
        return double(sorted[std::min(rank, sorted.size() - 1)]) / 1000;
    };
    latency_figures f;
    if (sorted.empty()) return f;
    f.p50 = at(50);
    f.p99 = at(99);
    f.p999 = at(99.9);
    f.max = double(sorted.back()) / 1000;
    f.sound = sorted.front() > 0;
    return f;
}

// ---- the run

struct options {
    double seconds = 3;
    double rate = 100000;
    std::size_t batch = 1;
    bool shuffle = false;
    int trace_allocs = 0;
    std::uint64_t scale_records = 2000000;
    // Cells of the scale run as sessions * 1000 + subscriptions; empty: all.
    std::vector<std::size_t> cells;
};

// "1x1,100x100" to sessions * 1000 + subscriptions each.
bool parse_cells(const char* v, std::vector<std::size_t>& cells) {
    std::string text(v);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        unsigned sessions = 0, subscriptions = 0;
        if (std::sscanf(text.substr(at, end - at).c_str(), "%ux%u", &sessions, &subscriptions) != 2) return false;
        if ((sessions != 1 && sessions != 10 && sessions != 100) ||
            (subscriptions != 1 && subscriptions != 10 && subscriptions != 100))
            return false;
        cells.push_back(sessions * 1000 + subscriptions);
        at = end + 1;
    }
    return !cells.empty();
}

constexpr double latency_seconds = 2.0;

bool parse_options(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--shuffle") {
            o.shuffle = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        if (a == "--seconds")
            o.seconds = std::atof(v);
        else if (a == "--rate")
            o.rate = std::atof(v);
        else if (a == "--batch")
            o.batch = static_cast<std::size_t>(std::atoi(v));
        else if (a == "--trace-allocs")
            o.trace_allocs = std::atoi(v);
        else if (a == "--scale-records")
            o.scale_records = std::strtoull(v, nullptr, 10);
        else if (a == "--cells") {
            if (!parse_cells(v, o.cells)) return false;
        } else
            return false;
    }
    return o.seconds > 0 && o.rate > 0 && o.batch >= 1 && o.batch <= 2048;
}

// One pre-encoded block of update frames and what it should decode to.
struct block {
    ts::bytes frames;
    std::uint64_t records = 0;
    std::uint64_t volume_sum = 0;
};

// Message m goes to subscription subscrids[m % subscrids.size()].
block make_block(update_stream& s, const std::vector<std::uint64_t>& subscrids, std::size_t messages,
                 std::size_t batch) {
    block b;
    for (std::size_t m = 0; m < messages; ++m) {
        std::vector<ts::update_record> records;
        for (std::size_t r = 0; r < batch; ++r) {
            records.push_back(s.next());
            b.volume_sum += s.instruments[static_cast<std::size_t>(*records.back().record_id - 1)].volume;
        }
        const ts::bytes frame = ts::encode(ts::update(subscrids[m % subscrids.size()], records));
        b.frames.insert(b.frames.end(), frame.begin(), frame.end());
        b.records += batch;
    }
    return b;
}

bool make_stamped(update_stream& s, std::uint64_t subscrid, stamped_frame& out) {
    out.frame = ts::encode(ts::update(subscrid, {s.next()}));
    const ts::bytes marker = stamp_encoding(stamp_marker);
    auto at = std::search(out.frame.begin(), out.frame.end(), marker.begin(), marker.end());
    if (at == out.frame.end()) return false;
    out.stamp_at = static_cast<std::size_t>(at - out.frame.begin()) + 1;
    return true;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// The counter must see allocations made inside the C and C++ runtimes too.
bool counter_works() {
    alloc_count::allocations.store(0);
    alloc_count::counting.store(true);
    std::vector<char>* volatile v = new std::vector<char>(100);
    delete v;
    char* volatile d = strdup("counted");
    std::free(d);
    alloc_count::counting.store(false);
    return alloc_count::allocations.load() == 3;
}

std::int64_t cpu_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// System time and context switches, of the process or of this thread.
struct usage {
    std::int64_t system_ns = 0;
    long switches = 0;

    usage operator-(const usage& o) const { return {system_ns - o.system_ns, switches - o.switches}; }
};

usage usage_of(int who) {
    rusage u{};
    getrusage(who, &u);
    return {std::int64_t(u.ru_stime.tv_sec) * 1000000000 + std::int64_t(u.ru_stime.tv_usec) * 1000,
            u.ru_nvcsw + u.ru_nivcsw};
}

// ---- the server's side

// What the server answers: the reference time at log-on, the field set,
// and one table to every subscription; the subscriptions each connection
// made are kept for the streams.
struct server_feed {
    const std::int64_t reference = server_now_ms();
    std::mutex lock;
    const ts::table* table = nullptr;
    std::map<std::size_t, std::vector<std::uint64_t>> subscriptions;  // by connection index

    void serve(ts::test_server& server) {
        server.on_message([this](ts::connection& c, const ts::client_message& m) {
            switch (m.kind) {
            case ts::client_kind::logon: c.send(ts::reset(reference)); break;
            case ts::client_kind::request:
                if (m.is_field_set_request()) c.send(ts::field_set_reply(m.request.reqid, fields()));
                break;
            case ts::client_kind::subscribe: {
                const ts::table* answer;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    subscriptions[c.index()].push_back(m.request.reqid);
                    answer = table;
                }
                c.send(ts::table_reply(m.request.reqid, *answer, true));
                break;
            }
            case ts::client_kind::unsubscribe: c.send(ts::unsubscribed(m.request.reqid)); break;
            default: break;
            }
        });
    }
    std::vector<std::uint64_t> subscriptions_of(std::size_t connection) {
        std::lock_guard<std::mutex> guard(lock);
        return subscriptions[connection];
    }
};

// ---- decode-only

struct decode_figures {
    double records_per_s = 0;
    double cpu_ns_per_record = 0;
    std::uint64_t allocations = 0;
    bool sound = false;
};

// A session without a socket, in the state a log-on and the subscription
// leave it (reference time, field set, table), whose frame parser is handed
// the stream in reads of the size the library reads, on this thread: the
// decoding and delivery of the end-to-end run without the socket, the
// wake-ups and the hops between threads.
class decoder {
public:
    decoder(std::int64_t reference, const ts::table& table) : session_(client_, &host_) {
        const ts::bytes reset = ts::encode(ts::reset(reference));
        feed(reset);
        qc::irequest* created = nullptr;
        if (session_.create_request(&created, "quib:BenchQuotes", qc::format_table, true, &host_) != 0) return;
        request_ = dynamic_cast<qc::request_impl*>(created);
        // The field set as the session reads it from its reply; the reply
        // itself would go on to send the subscription, and there is no socket.
        ts::bytes body = ts::field_set_body(fields());
        qc::message_buffer reply(body.data(), body.size(), body.size());
        request_->field_set_owner = session_.parse_field_set(reply);
        request_->field_set = request_->field_set_owner.get();
        const ts::bytes answer = ts::encode(ts::table_reply(request_->id, table, true));
        feed(answer);
    }

    bool ready() const {
        return request_ != nullptr && request_->field_set != nullptr && host_.tables_done.load() == 1 &&
               session_.disconnects.empty();
    }
    std::uint64_t subscription() const { return request_->id; }

    decode_figures run(const block& b, std::size_t blocks) {
        const std::uint64_t expected = blocks * b.records;
        host_.begin(phase::throughput, expected);
        alloc_count::allocations.store(0);
        alloc_count::counting.store(true);
        const std::int64_t start = now_ns();
        const std::int64_t cpu_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        for (std::size_t i = 0; i < blocks; ++i) feed(b.frames);
        const std::int64_t cpu_end = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        const std::int64_t end = now_ns();
        alloc_count::counting.store(false);
        decode_figures f;
        f.records_per_s = double(expected) / seconds_between(start, end);
        f.cpu_ns_per_record = double(cpu_end - cpu_start) / double(expected);
        f.allocations = host_.window_allocations;
        f.sound = host_.window_sound(expected, blocks * b.volume_sum) && session_.disconnects.empty() &&
                  host_.errors.load() == 0;
        return f;
    }

private:
    void feed(const ts::bytes& stream) {
        constexpr std::size_t read_size = sizeof(qc::session_impl::read_buffer);
        for (std::size_t at = 0; at < stream.size(); at += read_size)
            session_.parse_frames(stream.data() + at, std::min(read_size, stream.size() - at));
    }

    qc::client_impl client_{nullptr, false};
    host host_;
    ts::offline_session session_;
    qc::request_impl* request_ = nullptr;
};

// ---- the scale run

struct cell_figures {
    std::size_t sessions = 0;
    std::size_t subscriptions = 0;
    double records_per_s = 0;
    double cpu_ns_per_record = 0;  // client side
    double allocations_per_record = 0;
    bool sound = false;
};

// Messages of a block in the scale run: a multiple of every subscription count.
constexpr std::size_t cell_block_messages = 1000;

// One cell: `sessions` sessions of a new client, each with `subscriptions`
// subscriptions of scale_instrument_count instruments, and about `records`
// one-record updates spread evenly over the sessions and, within each
// session, over its subscriptions in turn. Every session is fed by a thread
// of its own; what those threads spend is taken from the process's CPU
// time. False when the cell could not be run.
bool run_cell(ts::test_server& server, server_feed& feed, std::size_t sessions, std::size_t subscriptions,
              std::uint64_t records, cell_figures& out) {
    out = cell_figures();
    out.sessions = sessions;
    out.subscriptions = subscriptions;
    const ts::table table = initial_table(feed.reference, scale_instrument_count);
    const ts::table* const previous_table = feed.table;
    {
        std::lock_guard<std::mutex> guard(feed.lock);
        feed.table = &table;
    }
    const std::size_t first_connection = server.connection_count();
    const std::size_t logons = server.logon_count();

    qc::client_factory factory;
    qc::iclient* client = factory.create_client();
    std::vector<std::unique_ptr<host>> hosts;
    std::vector<qc::isession*> opened;
    std::vector<std::pair<qc::isession*, qc::irequest*>> requests;
    std::vector<std::thread> senders;
    std::mutex start_lock;
    std::condition_variable start;
    bool go = false;
    auto finish = [&](bool ok) {
        for (auto& r : requests) r.first->destroy_request(r.second);
        for (qc::isession* s : opened) client->destroy_session(s);
        factory.destroy_client(client);
        // A sender still writing stops once its connection has closed.
        {
            std::lock_guard<std::mutex> guard(start_lock);
            go = true;
        }
        start.notify_all();
        for (std::thread& t : senders) t.join();
        std::lock_guard<std::mutex> guard(feed.lock);
        feed.table = previous_table;
        return ok;
    };
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "scale run, %zu x %zu: %s\n", sessions, subscriptions, what);
        return finish(false);
    };

    for (std::size_t i = 0; i < sessions; ++i) {
        hosts.push_back(std::make_unique<host>());
        hosts.back()->ends_window = false;
        qc::isession* s = nullptr;
        if (client->create_session(&s, hosts.back().get(), server.address().c_str(), "bench", "bench", nullptr) != 0)
            return fail("create_session failed");
        opened.push_back(s);
        s->connect();
    }
    client->set_logger(hosts.front().get());
    auto all_hosts = [&](auto done) {
        return [&hosts, done] {
            for (const auto& h : hosts)
                if (!done(*h)) return false;
            return true;
        };
    };
    if (!wait_until(all_hosts([](const host& h) { return h.logged_on.load(); }), 30) ||
        !server.wait_logons(logons + sessions))
        return fail("no log-on");
    for (std::size_t i = 0; i < sessions; ++i) {
        for (std::size_t k = 0; k < subscriptions; ++k) {
            const std::string text = "quib:BenchQuotes" + std::to_string(k);
            qc::irequest* r = nullptr;
            if (opened[i]->create_request(&r, text.c_str(), qc::format_table, true, hosts[i].get()) != 0)
                return fail("create_request failed");
            requests.emplace_back(opened[i], r);
            if (r->execute() != 0) return fail("execute failed");
        }
    }
    const int tables = static_cast<int>(subscriptions);
    if (!wait_until(all_hosts([tables](const host& h) { return h.tables_done.load() == tables; }), 120))
        return fail("no subscription");

    // Every connection gets the same records, under its own subscriptions'
    // ids, so that every host expects the same.
    const std::size_t blocks = std::max<std::size_t>(1, records / sessions / cell_block_messages);
    std::vector<std::shared_ptr<ts::connection>> connections;
    std::vector<block> streams;
    for (std::size_t c = first_connection; c < first_connection + sessions; ++c) {
        const std::vector<std::uint64_t> ids = feed.subscriptions_of(c);
        if (ids.size() != subscriptions) return fail("a connection other than the sessions' own");
        update_stream stream(scale_instrument_count);
        streams.push_back(make_block(stream, ids, cell_block_messages, 1));
        connections.push_back(server.connection_at(c));
    }
    // A block each first, unmeasured: the first records meet cold caches
    // and fresh pages.
    const std::uint64_t per_block = streams.front().records;
    for (auto& h : hosts) h->begin(phase::throughput, per_block);
    for (std::size_t i = 0; i < sessions; ++i)
        if (!connections[i]->stream(streams[i].frames, 1)) return fail("warm-up not sent");
    for (auto& h : hosts)
        if (!h->wait_records(per_block, 30)) return fail("warm-up did not complete");
    const std::uint64_t per_session = blocks * per_block;
    for (auto& h : hosts) h->begin(phase::throughput, per_session);

    std::vector<std::int64_t> sender_cpu(sessions, 0);
    std::atomic<int> send_failures{0};
    for (std::size_t i = 0; i < sessions; ++i) {
        senders.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> guard(start_lock);
                start.wait(guard, [&] { return go; });
            }
            const std::int64_t cpu_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
            if (!connections[i]->stream(streams[i].frames, blocks)) send_failures.fetch_add(1);
            sender_cpu[i] = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
        });
    }
    alloc_count::allocations.store(0);
    alloc_count::counting.store(true);
    const std::int64_t started = now_ns();
    const std::int64_t process_start = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    const std::int64_t main_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    {
        std::lock_guard<std::mutex> guard(start_lock);
        go = true;
    }
    start.notify_all();
    bool complete = true;
    for (auto& h : hosts) complete = complete && h->wait_records(per_session, 60);
    const std::int64_t process_used = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    const std::int64_t main_used = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - main_start;
    alloc_count::counting.store(false);
    const std::uint64_t allocations = alloc_count::allocations.load();
    if (!complete) return fail("not every record arrived");
    for (std::thread& t : senders) t.join();
    senders.clear();

    std::int64_t senders_used = 0;
    for (std::int64_t used : sender_cpu) senders_used += used;
    std::int64_t last = started;
    bool sound = send_failures.load() == 0;
    for (auto& h : hosts) {
        last = std::max(last, h->last_record_ns.load());
        sound = sound && h->window_sound(per_session, blocks * streams.front().volume_sum) && h->errors.load() == 0;
    }
    const double total = double(per_session) * double(sessions);
    out.records_per_s = total / seconds_between(started, last);
    out.cpu_ns_per_record = double(process_used - senders_used - main_used) / total;
    out.allocations_per_record = double(allocations) / total;
    out.sound = sound;
    return finish(true);
}

// ---- the run

int run(const options& o) {
    if (QUIB_BENCH_COUNTS_ALLOCATIONS && !counter_works()) {
        std::fprintf(stderr, "the allocation counter does not see every allocation\n");
        return 1;
    }
    // The first stack walk loads its unwinder (and allocates): do it now.
    {
        void* frames[4];
        backtrace(frames, 4);
    }

    ts::test_server server;
    server.set_keep_messages(false);
    server_feed serving;
    const ts::table table = initial_table(serving.reference, instrument_count);
    serving.table = &table;
    serving.serve(server);

    qc::client_factory factory;
    qc::iclient* client = factory.create_client();
    host h;
    client->set_logger(&h);
    qc::isession* session = nullptr;
    if (client->create_session(&session, &h, server.address().c_str(), "bench", "bench", nullptr) != 0) {
        std::fprintf(stderr, "create_session failed: %s\n", client->get_last_error());
        factory.destroy_client(client);
        return 1;
    }
    int rc = 1;
    qc::irequest* request = nullptr;
    auto finish = [&] {
        if (request != nullptr) session->destroy_request(request);
        client->destroy_session(session);
        factory.destroy_client(client);
        return rc;
    };

    session->connect();
    if (!wait_until([&] { return h.logged_on.load(); }, 10) || !server.wait_logons(1)) {
        std::fprintf(stderr, "no log-on\n");
        return finish();
    }
    if (session->create_request(&request, "quib:BenchQuotes", qc::format_table, true, &h) != 0 ||
        request->execute() != 0 || !wait_until([&] { return h.tables_done.load() == 1; }, 10)) {
        std::fprintf(stderr, "no subscription: %s\n", session->get_last_error());
        return finish();
    }
    const std::shared_ptr<ts::connection> feed = server.last_connection();
    const std::vector<std::uint64_t> subscrids = serving.subscriptions_of(feed->index());
    if (subscrids.size() != 1) {
        std::fprintf(stderr, "no subscription at the server\n");
        return finish();
    }
    const std::uint64_t subscrid = subscrids.front();

    // ---- throughput: blocks of pre-encoded updates, as fast as the socket takes them
    update_stream stream;
    stream.shuffle = o.shuffle;
    const update_stream stream_start = stream;
    constexpr std::size_t block_messages = 2048;
    const block b = make_block(stream, {subscrid}, block_messages / o.batch, o.batch);
    const double bytes_per_record = double(b.frames.size()) / double(b.records);

    // The decode-only session, fed the same updates (under its own
    // subscription's id, should that differ).
    decoder decode(serving.reference, table);
    if (!decode.ready()) {
        std::fprintf(stderr, "the decode-only session could not subscribe\n");
        return finish();
    }
    block decode_block;
    if (decode.subscription() != subscrid) {
        update_stream again = stream_start;
        decode_block = make_block(again, {decode.subscription()}, block_messages / o.batch, o.batch);
    }
    const block& decoded = decode.subscription() == subscrid ? b : decode_block;

    // Warm-up, which also sizes the measured run to about o.seconds.
    const std::size_t warm_blocks = 100;
    h.begin(phase::throughput, warm_blocks * b.records);
    const std::int64_t warm_start = now_ns();
    if (!feed->stream(b.frames, warm_blocks) || !h.wait_records(warm_blocks * b.records, 60)) {
        std::fprintf(stderr, "warm-up did not complete\n");
        return finish();
    }
    const double warm_rate = double(warm_blocks * b.records) / seconds_between(warm_start, now_ns());
    const std::size_t blocks =
        std::max<std::size_t>(10, static_cast<std::size_t>(warm_rate * o.seconds / double(b.records)));
    const std::uint64_t expected = blocks * b.records;

    // Decode-only before and after the end-to-end run; the faster counts.
    decode.run(decoded, warm_blocks);
    decode_figures decode_only = decode.run(decoded, blocks);

    h.begin(phase::throughput, expected);
    alloc_count::allocations.store(0);
    alloc_count::traces_left.store(o.trace_allocs);
    alloc_count::counting.store(true);
    const std::int64_t start = now_ns();
    const std::int64_t process_start = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    const std::int64_t sender_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    const usage process_usage_start = usage_of(RUSAGE_SELF);
    const usage sender_usage_start = usage_of(RUSAGE_THREAD);
    const bool sent = feed->stream(b.frames, blocks);
    if (!sent || !h.wait_records(expected, 10 + 10 * o.seconds)) {
        alloc_count::counting.store(false);
        std::fprintf(stderr, "throughput run did not complete (%" PRIu64 " of %" PRIu64 " records)\n",
                     h.records.load(), expected);
        return finish();
    }
    // This thread wrote the stream and waited: the rest is the client's.
    const std::int64_t process_used = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    const std::int64_t sender_used = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - sender_start;
    const usage client_usage =
        (usage_of(RUSAGE_SELF) - process_usage_start) - (usage_of(RUSAGE_THREAD) - sender_usage_start);
    const double elapsed = seconds_between(start, h.last_record_ns.load());
    const std::uint64_t throughput_allocations = h.window_allocations;
    const std::uint64_t fields_seen = h.value_count.load();
    const bool throughput_sound = h.window_sound(expected, blocks * b.volume_sum);
    const double records_per_s = double(expected) / elapsed;
    const double fields_per_s = double(fields_seen) / elapsed;
    const double library_bytes_per_s = double(expected) * bytes_per_record / elapsed;
    const double process_ns_per_record = double(process_used) / double(expected);
    const double client_ns_per_record = double(process_used - sender_used) / double(expected);
    const double client_system_ns_per_record = double(client_usage.system_ns) / double(expected);
    const double switches_per_page = double(client_usage.switches) / (double(expected) * bytes_per_record / 4096);

    const decode_figures decode_again = decode.run(decoded, blocks);
    if (decode_again.records_per_s > decode_only.records_per_s) decode_only = decode_again;
    const bool decode_sound = decode_only.sound && decode_again.sound;

    // ---- plain reader of the same stream, through the same server path
    const std::size_t before = server.connection_count();
    plain_reader reader(server.port());
    if (!reader.ok() || !server.wait_connections(before + 1)) {
        std::fprintf(stderr, "plain reader could not connect\n");
        return finish();
    }
    const std::shared_ptr<ts::connection> plain = server.connection_at(before);
    double plain_bytes_per_s = 0;
    // Short runs time badly: at least as many blocks as a second takes (a
    // first small run tells how many that is).
    std::size_t plain_blocks = 50;
    for (int round = 0; round < 2; ++round) {
        const std::uint64_t bytes = std::uint64_t(plain_blocks) * b.frames.size();
        reader.read_bytes(bytes);
        const std::int64_t plain_start = now_ns();
        const bool ok = plain->stream(b.frames, plain_blocks);
        reader.join();
        if (!ok || reader.received() != bytes) {
            std::fprintf(stderr, "plain reader did not complete\n");
            return finish();
        }
        plain_bytes_per_s = double(bytes) / seconds_between(plain_start, reader.end_ns());
        plain_blocks =
            std::max<std::size_t>(blocks, static_cast<std::size_t>(plain_bytes_per_s / double(b.frames.size())));
    }

    // ---- latency at a fixed rate, one update per message: the library,
    // then the plain reader as the baseline of what loopback and this
    // machine's scheduling cost alone
    constexpr std::size_t stamped_count = 1024;
    std::vector<stamped_frame> stamped(stamped_count);
    for (stamped_frame& f : stamped) {
        if (!make_stamped(stream, subscrid, f)) {
            std::fprintf(stderr, "stamp not found in the update frame\n");
            return finish();
        }
    }
    {
        // The sender writes the stamp by hand: check it against the wire code.
        stamped_frame probe = stamped[0];
        write_stamp(probe, 0x0123456789ABCD);
        const ts::bytes expect = stamp_encoding(0x0123456789ABCD);
        if (!std::equal(expect.begin(), expect.end(), probe.frame.begin() + std::ptrdiff_t(probe.stamp_at - 1))) {
            std::fprintf(stderr, "stamp encoding mismatch\n");
            return finish();
        }
    }
    const std::size_t latency_updates = static_cast<std::size_t>(o.rate * latency_seconds);
    const std::size_t latency_warm = latency_updates / 10;
    const std::uint64_t latency_records = latency_updates - latency_warm;
    h.latencies.assign(latency_updates, 0);
    h.begin(phase::latency, latency_updates);
    const double achieved_rate =
        paced_send(*feed, stamped, latency_updates, o.rate, latency_warm, true, o.trace_allocs);
    if (achieved_rate == 0 || !h.wait_records(latency_updates, 30)) {
        alloc_count::counting.store(false);
        std::fprintf(stderr, "latency run did not complete (%" PRIu64 " of %zu records)\n", h.records.load(),
                     latency_updates);
        return finish();
    }
    const std::uint64_t latency_allocations = h.window_allocations;
    const latency_figures library_latency = summarise(h.latencies, latency_warm);
    const bool latency_sound = h.faults.load() == 0 && library_latency.sound;

    std::vector<std::int64_t> plain_samples(latency_updates, 0);
    reader.read_stamped(stamped, plain_samples);
    const double plain_rate = paced_send(*plain, stamped, latency_updates, o.rate, latency_warm, false, 0);
    reader.join();
    if (plain_rate == 0 || reader.received() != latency_updates) {
        std::fprintf(stderr, "plain latency run did not complete\n");
        return finish();
    }
    const latency_figures plain_latency = summarise(plain_samples, latency_warm);

    // ---- scale run: 1, 10, 100 sessions x 1, 10, 100 subscriptions
    std::vector<cell_figures> cells;
    bool scale_sound = true;
    if (o.scale_records > 0) {
        for (std::size_t sessions : {1, 10, 100}) {
            for (std::size_t subscriptions : {1, 10, 100}) {
                if (!o.cells.empty() &&
                    std::find(o.cells.begin(), o.cells.end(), sessions * 1000 + subscriptions) == o.cells.end())
                    continue;
                cell_figures cell;
                if (!run_cell(server, serving, sessions, subscriptions, o.scale_records, cell)) {
                    scale_sound = false;
                    break;
                }
                scale_sound = scale_sound && cell.sound;
                cells.push_back(cell);
            }
            if (!scale_sound) break;
        }
    }

    // ---- report
    // Per update message as well: a message of many records must not cost
    // an allocation either.
    const double throughput_messages = double(expected) / double(o.batch);
    const double throughput_allocs_per_message = double(throughput_allocations) / throughput_messages;
    const double latency_allocs_per_record = double(latency_allocations) / double(latency_records);
    const double decode_ratio = records_per_s / decode_only.records_per_s;
    std::printf("end-to-end data path: %zu-field updates (2 dictionary strings, 4 decimals, 3 int32, 1 date-time)\n"
                "  of %zu instruments, one subscription, loopback; %zu record(s) per update message in the\n"
                "  throughput run, values %s, %.1f bytes per record on the wire (frames included)\n",
                field_count, instrument_count, o.batch, o.shuffle ? "in a different order in every record"
                                                                  : "in the same order in every record",
                bytes_per_record);
    std::printf("throughput:   %.0f records/s, %.0f fields/s (%.1f MB/s) over %.2f s, %" PRIu64 " records%s\n"
                "  CPU:        %.0f ns per record in the process, %.0f ns on the client side (the process\n"
                "              less the thread that writes the stream), of which %.0f ns in the system;\n"
                "              %.2f context switches on the client side per 4096 bytes of stream\n",
                records_per_s, fields_per_s, library_bytes_per_s / 1e6, elapsed, expected,
                throughput_sound ? "" : "  [DECODED VALUES WRONG]", process_ns_per_record, client_ns_per_record,
                client_system_ns_per_record, switches_per_page);
    std::printf("decode-only:  %.0f records/s, %.0f fields/s, %.0f ns CPU per record (the same frames to the\n"
                "              frame parser of a session without a socket, %zu-byte reads, one thread;\n"
                "              faster of two runs)%s\n",
                decode_only.records_per_s, decode_only.records_per_s * field_count, decode_only.cpu_ns_per_record,
                sizeof(qc::session_impl::read_buffer), decode_sound ? "" : "  [DECODED VALUES WRONG]");
    std::printf("ratio:        end-to-end / decode-only = %.3f (records/s)\n", decode_ratio);
    std::printf("plain read:   %.1f MB/s (same stream, same server, 4096-byte reads)\n", plain_bytes_per_s / 1e6);
    std::printf("ratio:        end-to-end / plain read = %.3f (bytes/s)\n", library_bytes_per_s / plain_bytes_per_s);
    std::printf("latency:      server write -> on_record at %.0f updates/s (achieved %.0f/s), %" PRIu64 " samples\n"
                "  library:    p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us%s\n"
                "  plain read: p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us (achieved %.0f/s)\n",
                o.rate, achieved_rate, latency_records, library_latency.p50, library_latency.p99,
                library_latency.p999, library_latency.max, latency_sound ? "" : "  [DECODED VALUES WRONG]",
                plain_latency.p50, plain_latency.p99, plain_latency.p999, plain_latency.max, plain_rate);
    if (QUIB_BENCH_COUNTS_ALLOCATIONS)
        std::printf("allocations:  throughput window %" PRIu64 " (%.6f per record, %.6f per update message),\n"
                    "              latency window %" PRIu64 " (%.6f per record and update message),\n"
                    "              decode-only %" PRIu64 " (%.6f per record)\n"
                    "              (process-wide, timers and housekeeping included; the server allocates nothing)\n",
                    throughput_allocations, double(throughput_allocations) / double(expected),
                    throughput_allocs_per_message, latency_allocations, latency_allocs_per_record,
                    decode_only.allocations, double(decode_only.allocations) / double(expected));
    else
        std::printf("allocations:  not counted in a sanitizer build\n");
    double scale_growth = 0;
    if (!cells.empty()) {
        std::printf("scale:        about %" PRIu64 " records a cell, %zu instruments a subscription, one record per\n"
                    "              update message, a writing thread per session; CPU ns per record on the client\n"
                    "              side (the process less the writing threads), and its ratio to 1 x 1\n"
                    "  sessions x subscriptions    records/s   CPU ns/record   vs 1 x 1   allocations/record\n",
                    o.scale_records, scale_instrument_count);
        for (const cell_figures& c : cells) {
            const double growth = c.cpu_ns_per_record / cells.front().cpu_ns_per_record;
            std::printf("  %8zu x %-13zu %11.0f %15.0f %10.2f %20.6f%s\n", c.sessions, c.subscriptions,
                        c.records_per_s, c.cpu_ns_per_record, growth, c.allocations_per_record,
                        c.sound ? "" : "  [DECODED VALUES WRONG]");
            if (c.sessions == 100 && c.subscriptions == 100 && cells.front().sessions == 1 &&
                cells.front().subscriptions == 1)
                scale_growth = growth;
        }
    } else if (o.scale_records > 0) {
        std::printf("scale:        did not complete\n");
    }
    // Below one allocation per thousand messages nothing is paid per record,
    // message or read: what is left is periodic (timers, housekeeping).
    const bool fields_met = fields_per_s >= 10e6;
    const bool latency_met = library_latency.p99 <= 50;
    const bool allocations_met = throughput_allocs_per_message < 1e-3 && latency_allocs_per_record < 1e-3 &&
                                 double(decode_only.allocations) / double(expected) < 1e-3;
    std::printf("goals:\n  >= 10 million fields/s:            %s\n  p99 <= 50 us at %.0f updates/s: %s%s\n"
                "  0 allocations per record/message:  %s\n",
                verdict(fields_met), o.rate, verdict(latency_met),
                !latency_met && plain_latency.p99 > 50 ? " (the plain reader misses it too)" : "",
                QUIB_BENCH_COUNTS_ALLOCATIONS ? verdict(allocations_met) : "not measured");
    std::printf("  >= 30 million fields/s:            %s\n  end-to-end >= 0.7 of decode-only:  %s\n",
                verdict(fields_per_s >= 30e6), verdict(decode_ratio >= 0.7));
    if (scale_growth > 0)
        std::printf("  100 x 100 within 1.3 x of 1 x 1:   %s\n", verdict(scale_growth <= 1.3));
    if (h.errors.load() != 0 || !server.errors().empty()) {
        for (const std::string& e : server.errors()) std::fprintf(stderr, "server: %s\n", e.c_str());
        std::fprintf(stderr, "errors were reported during the run\n");
    }
    rc = throughput_sound && decode_sound && latency_sound && scale_sound && h.errors.load() == 0 ? 0 : 1;
    return finish();
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse_options(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--seconds S] [--rate N] [--batch N] [--shuffle] [--trace-allocs N]"
                     " [--scale-records N] [--cells SxN,...]\n",
                     argv[0]);
        return 2;
    }
    return run(o);
}
