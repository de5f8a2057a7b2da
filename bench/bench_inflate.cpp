// Inflating a 20 MB compressed table reply into the pool's buffers against
// one plain zlib inflate of the same stream into a buffer of the right size.
// Prints both throughputs and their ratio (ours / zlib).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "client/client_impl.h"
#include "session/session_impl.h"

namespace {

using namespace zorv::quib::client;
using bytes = std::vector<std::uint8_t>;

constexpr std::size_t table_size = 20 * 1000 * 1000;

// Appends v in message_buffer's uvarint form: it is written into a 9-byte scratch, which the code
// takes to hold any one value, and then only the m.size() bytes actually written are copied out.
void put(bytes& out, std::uint64_t v) {
    std::uint8_t form[9];
    message_buffer m(form, sizeof form, 0);
    m.put_uvarint(v);
    out.insert(out.end(), form, form + m.size());
}

// Rows as a quote table sends them: a key text, a count, a price, a time.
bytes make_table() {
    bytes table = {0x80};  // reference time 0
    put(table, 1000000);
    // Writes whole rows until the table reaches table_size, so the last row usually runs past it;
    // the resize below then cuts the table to exactly 20,000,000 bytes, ending mid-row.
    for (std::uint64_t i = 0; table.size() < table_size; ++i) {
        table.insert(table.end(), {0x81, 0x84, 0x80});
        // Keys cycle through 50000 values of nine digits, so every key is 13 characters; for
        // example, i = 50001 gives "ISIN100000001", the same key as i = 1.
        const std::string key = "ISIN" + std::to_string(100000000 + i % 50000);
        put(table, key.size());
        table.insert(table.end(), key.begin(), key.end());
        table.push_back(0x81);
        // Counts fall in 0..99999; e.g. i = 20 gives 158380 % 100000 = 58380.
        put(table, (i * 7919) % 100000);
        table.push_back(0x82);
        // Prices fall in 100000..999999.
        put(table, 100000 + (i * 104729) % 900000);
        table.push_back(0xFD);  // exponent -3
        table.push_back(0x83);
        // Times rise by 37 per row.
        put(table, 30000000 + i * 37);
    }
    table.resize(table_size);
    return table;
}

// Built once: the plain table, and the same table deflated behind one leading flags byte.
struct fixture {
    fixture() : plain(make_table()) {
        // compressBound gives the worst-case deflate size; compress2 reads size as capacity and
        // overwrites it with the length it wrote, which the resize below keeps.
        uLongf size = compressBound(plain.size());
        stream.resize(1 + size);
        stream[0] = 0xC0;  // the flags byte of a compressed table
        compress2(stream.data() + 1, &size, plain.data(), plain.size(), 6);
        stream.resize(1 + size);
    }
    bytes plain;
    bytes stream;
};

// Function-local static: the table is built and compressed on the first call, before either timed
// loop starts.
const fixture& data() {
    static const fixture f;
    return f;
}

std::vector<server_entry> one_server() {
    server_entry entry;
    entry.host_text = "127.0.0.1";
    entry.port = 1;
    entry.update_pointers();
    return {entry};
}

// One client and session for every repetition, as a running client has
// them: its pool keeps the buffers that the first inflation faulted in.
struct inflating_session {
    // Members initialize in declaration order, so client exists before session's initializer takes
    // its address; swapping these two lines would hand the session an unconstructed client.
    client_impl client{nullptr, false};
    session_impl session{&client, client.get_io_service(), nullptr, nullptr, 0, 0, one_server()};
};

// One instance for every repetition of ours.
inflating_session& shared_session() {
    static inflating_session s;
    return s;
}

void ours(benchmark::State& state) {
    const fixture& f = data();
    client_impl& client = shared_session().client;
    session_impl& session = shared_session().session;
    // A mutable copy, made once outside the timed loop, since f is const.
    bytes message = f.stream;
    for (auto _ : state) {
        // Rebuilt each iteration so every inflation reads the stream from its first byte.
        message_buffer msg(message.data(), message.size(), message.size());
        // Steps over the 0xC0 flags byte the fixture put at index 0.
        msg.skip(1);
        pooled_buffer* out = nullptr;
        std::uint64_t length = 0;
        // The expected length is the plain size plus one, e.g. 20,000,001, the same layout as
        // zlib_plain's output, which starts at index 1.
        if (!session.inflate_table(msg, 1, out, length) || length != f.plain.size() + 1) {
            state.SkipWithError("inflation failed");
            break;
        }
        benchmark::DoNotOptimize(out->data);
        // Hands the buffer back to the pool before the next iteration asks for one.
        client.get_buffer_pool().release(&session, out);
    }
    // Throughput is counted on inflated bytes in both benchmarks, so the two figures measure the
    // same work.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.plain.size()));
}

void zlib_plain(benchmark::State& state) {
    const fixture& f = data();
    // Also kept across repetitions.
    static bytes out(f.plain.size() + 1);
    for (auto _ : state) {
        // Zero-initialising leaves zalloc, zfree and opaque null, so zlib uses its default
        // allocator.
        z_stream z{};
        inflateInit(&z);
        z.next_in = const_cast<Bytef*>(f.stream.data() + 1);
        z.avail_in = static_cast<uInt>(f.stream.size() - 1);
        z.next_out = out.data() + 1;
        z.avail_out = static_cast<uInt>(out.size() - 1);
        // One call with all input and an output area of exactly the plain size; Z_STREAM_END is
        // returned only when the whole stream decoded in this call.
        const int result = inflate(&z, Z_NO_FLUSH);
        // Freed before the result is checked, so a failed run does not keep zlib's state.
        inflateEnd(&z);
        if (result != Z_STREAM_END) {
            state.SkipWithError("inflation failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.plain.size()));
}

// The summary takes the fastest repetition: the machine is shared.
BENCHMARK(ours)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(zlib_plain)->Unit(benchmark::kMillisecond)->Repetitions(5);

class summary_reporter : public benchmark::ConsoleReporter {
public:
    // Tabular output when stdout is not a terminal.
    summary_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Only plain repetition runs count; aggregates and failed runs are skipped.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const double ms = run.GetAdjustedRealTime();
            const std::string& name = run.run_name.function_name;
            auto it = ms_per_table.find(name);
            // Keeps the fastest repetition: 41.2 ms then 39.8 ms leaves 39.8.
            if (it == ms_per_table.end() || ms < it->second) ms_per_table[name] = ms;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ms_per_table;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto mine = reporter.ms_per_table.find("ours");
    const auto theirs = reporter.ms_per_table.find("zlib_plain");
    if (mine != reporter.ms_per_table.end() && theirs != reporter.ms_per_table.end()) {
        // mb is 20 here.
        const double mb = table_size / 1e6;
        // MB/s is mb / ms * 1e3, e.g. 20 MB in 40 ms gives 500; the ratio is zlib's time over
        // ours, so 50 ms against 40 ms prints 1.25, and above 1 means ours is faster.
        std::printf("inflate %.0f MB: ours %.1f MB/s, zlib %.1f MB/s, ratio %.2f\n", mb, mb / mine->second * 1e3,
                    mb / theirs->second * 1e3, theirs->second / mine->second);
    }
    return 0;
}
