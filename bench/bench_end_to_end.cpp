// The whole receive path, end to end: the protocol test server streams
// 10-field updates of one subscription over loopback to a real client
// (client_factory, iclient, isession, irequest), whose host counts the
// records and values it is handed. Prints
//   - decoded fields and records per second, and the ratio of that
//     throughput to a plain socket reader of the same byte stream;
//   - the latency from the server's write to on_record at a fixed rate
//     (p50, p99, p99.9), the send time riding in a decimal field;
//   - heap allocations per record in steady state, counted process-wide by
//     this program's own malloc and operator new.
// Everything the server sends while measuring is encoded beforehand, so
// the server allocates nothing and what is counted is the library's.
//
//   bench_end_to_end [--seconds S] [--rate N] [--batch N] [--shuffle] [--trace-allocs N]
//
// --seconds: length of the throughput phase (default 3); --rate: updates per
// second of the latency phase (default 100000); --batch: records per update
// message in the throughput phase (default 1; over about 80 the messages go
// in parts); --shuffle: every record carries its values in another order, as
// a feed does whose updates carry only what changed; --trace-allocs: print
// the stacks of the first N allocations of the steady-state windows to
// stderr (resolve a frame "bench_end_to_end(+0xOFFSET)" with
// addr2line -f -C -i -e bench_end_to_end <OFFSET minus 1>).
#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "quib/quib.h"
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

constexpr std::size_t instrument_count = 500;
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
    std::vector<instrument> instruments = std::vector<instrument>(instrument_count);
    generator g;
    std::int64_t updated_ms = 0;
    bool shuffle = false;  // values in a different order in every record

    ts::update_record next() {
        const std::size_t i = static_cast<std::size_t>(g.next() % instrument_count);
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
ts::table initial_table(std::int64_t reference) {
    ts::table t;
    t.reference_time = reference;
    std::vector<bool> exchange_defined(exchange_count, false);
    for (std::size_t i = 0; i < instrument_count; ++i) {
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
    void on_table_end(qc::irequest*) override { table_done.store(true); }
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
            alloc_count::counting.store(false, std::memory_order_relaxed);
            window_allocations = alloc_count::allocations.load(std::memory_order_relaxed);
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

    std::atomic<bool> logged_on{false};
    std::atomic<bool> disconnected{false};
    std::atomic<bool> table_done{false};
    std::atomic<int> errors{0};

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

bool wait_for(const std::atomic<bool>& flag, double seconds) {
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(seconds * 1e9);
    while (!flag.load()) {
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
};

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
        else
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

block make_block(update_stream& s, std::uint64_t subscrid, std::size_t messages, std::size_t batch) {
    block b;
    for (std::size_t m = 0; m < messages; ++m) {
        std::vector<ts::update_record> records;
        for (std::size_t r = 0; r < batch; ++r) {
            records.push_back(s.next());
            b.volume_sum += s.instruments[static_cast<std::size_t>(*records.back().record_id - 1)].volume;
        }
        const ts::bytes frame = ts::encode(ts::update(subscrid, records));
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
    std::atomic<std::uint64_t> subscription{0};
    std::atomic<bool> subscribed{false};
    const std::int64_t reference = server_now_ms();
    const ts::table table = initial_table(reference);
    server.on_message([&](ts::connection& c, const ts::client_message& m) {
        switch (m.kind) {
        case ts::client_kind::logon: c.send(ts::reset(reference)); break;
        case ts::client_kind::request:
            if (m.is_field_set_request()) c.send(ts::field_set_reply(m.request.reqid, fields()));
            break;
        case ts::client_kind::subscribe:
            subscription.store(m.request.reqid);
            c.send(ts::table_reply(m.request.reqid, table, true));
            subscribed.store(true);
            break;
        case ts::client_kind::unsubscribe: c.send(ts::unsubscribed(m.request.reqid)); break;
        default: break;
        }
    });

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
    if (!wait_for(h.logged_on, 10) || !server.wait_logons(1)) {
        std::fprintf(stderr, "no log-on\n");
        return finish();
    }
    if (session->create_request(&request, "quib:BenchQuotes", qc::format_table, true, &h) != 0 ||
        request->execute() != 0 || !wait_for(h.table_done, 10) || !subscribed.load()) {
        std::fprintf(stderr, "no subscription: %s\n", session->get_last_error());
        return finish();
    }
    const std::shared_ptr<ts::connection> feed = server.last_connection();
    const std::uint64_t subscrid = subscription.load();

    // ---- throughput: blocks of pre-encoded updates, as fast as the socket takes them
    update_stream stream;
    stream.shuffle = o.shuffle;
    constexpr std::size_t block_messages = 2048;
    const block b = make_block(stream, subscrid, block_messages / o.batch, o.batch);
    const double bytes_per_record = double(b.frames.size()) / double(b.records);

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

    h.begin(phase::throughput, expected);
    alloc_count::allocations.store(0);
    alloc_count::traces_left.store(o.trace_allocs);
    alloc_count::counting.store(true);
    const std::int64_t start = now_ns();
    const bool sent = feed->stream(b.frames, blocks);
    if (!sent || !h.wait_records(expected, 10 + 10 * o.seconds)) {
        alloc_count::counting.store(false);
        std::fprintf(stderr, "throughput run did not complete (%" PRIu64 " of %" PRIu64 " records)\n",
                     h.records.load(), expected);
        return finish();
    }
    const double elapsed = seconds_between(start, h.last_record_ns.load());
    const std::uint64_t throughput_allocations = h.window_allocations;
    const std::uint64_t fields_seen = h.value_count.load();
    const bool throughput_sound = h.faults.load() == 0 && h.volume_sum.load() == blocks * b.volume_sum &&
                                  fields_seen == expected * field_count;
    const double records_per_s = double(expected) / elapsed;
    const double fields_per_s = double(fields_seen) / elapsed;
    const double library_bytes_per_s = double(expected) * bytes_per_record / elapsed;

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

    // ---- report
    // Per update message as well: a message of many records must not cost
    // an allocation either.
    const double throughput_messages = double(expected) / double(o.batch);
    const double throughput_allocs_per_message = double(throughput_allocations) / throughput_messages;
    const double latency_allocs_per_record = double(latency_allocations) / double(latency_records);
    std::printf("end-to-end data path: %zu-field updates (2 dictionary strings, 4 decimals, 3 int32, 1 date-time)\n"
                "  of %zu instruments, one subscription, loopback; %zu record(s) per update message in the\n"
                "  throughput run, values %s, %.1f bytes per record on the wire (frames included)\n",
                field_count, instrument_count, o.batch, o.shuffle ? "in a different order in every record"
                                                                  : "in the same order in every record",
                bytes_per_record);
    std::printf("throughput:   %.0f records/s, %.0f fields/s (%.1f MB/s) over %.2f s, %" PRIu64 " records%s\n",
                records_per_s, fields_per_s, library_bytes_per_s / 1e6, elapsed, expected,
                throughput_sound ? "" : "  [DECODED VALUES WRONG]");
    std::printf("plain read:   %.1f MB/s (same stream, same server, 4096-byte reads)\n", plain_bytes_per_s / 1e6);
    std::printf("ratio:        library / plain read = %.3f\n", library_bytes_per_s / plain_bytes_per_s);
    std::printf("latency:      server write -> on_record at %.0f updates/s (achieved %.0f/s), %" PRIu64 " samples\n"
                "  library:    p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us%s\n"
                "  plain read: p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us (achieved %.0f/s)\n",
                o.rate, achieved_rate, latency_records, library_latency.p50, library_latency.p99,
                library_latency.p999, library_latency.max, latency_sound ? "" : "  [DECODED VALUES WRONG]",
                plain_latency.p50, plain_latency.p99, plain_latency.p999, plain_latency.max, plain_rate);
    if (QUIB_BENCH_COUNTS_ALLOCATIONS)
        std::printf("allocations:  throughput window %" PRIu64 " (%.6f per record, %.6f per update message),\n"
                    "              latency window %" PRIu64 " (%.6f per record and update message)\n"
                    "              (process-wide, timers and housekeeping included; the server allocates nothing)\n",
                    throughput_allocations, double(throughput_allocations) / double(expected),
                    throughput_allocs_per_message, latency_allocations, latency_allocs_per_record);
    else
        std::printf("allocations:  not counted in a sanitizer build\n");
    // Below one allocation per thousand messages nothing is paid per record,
    // message or read: what is left is periodic (timers, housekeeping).
    const bool fields_met = fields_per_s >= 10e6;
    const bool latency_met = library_latency.p99 <= 50;
    const bool allocations_met = throughput_allocs_per_message < 1e-3 && latency_allocs_per_record < 1e-3;
    std::printf("goals:\n  >= 10 million fields/s:            %s\n  p99 <= 50 us at %.0f updates/s: %s%s\n"
                "  0 allocations per record/message:  %s\n",
                verdict(fields_met), o.rate, verdict(latency_met),
                !latency_met && plain_latency.p99 > 50 ? " (the plain reader misses it too)" : "",
                QUIB_BENCH_COUNTS_ALLOCATIONS ? verdict(allocations_met) : "not measured");
    if (h.errors.load() != 0 || !server.errors().empty()) {
        for (const std::string& e : server.errors()) std::fprintf(stderr, "server: %s\n", e.c_str());
        std::fprintf(stderr, "errors were reported during the run\n");
    }
    rc = throughput_sound && latency_sound && h.errors.load() == 0 ? 0 : 1;
    return finish();
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--seconds S] [--rate N] [--batch N] [--shuffle] [--trace-allocs N]\n",
                     argv[0]);
        return 2;
    }
    return run(o);
}
