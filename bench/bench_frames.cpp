// Frame parsing throughput: a long stream of complete frames (16-byte and
// 4096-byte payloads) fed to the parser in 4096-byte chunks, as the read
// loop hands them over, against a memcpy of the same bytes in the same
// chunks. Every case runs several times, the cases' runs interleaved in a
// random order so that a slow spell of the shared machine falls on both
// sides; prints the median MB/s of both and their ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/client_impl.h"
#include "session/session_impl.h"

namespace {

using namespace zorv::quib::client;
using bytes = std::vector<std::uint8_t>;

constexpr std::size_t stream_size = 8 << 20;
constexpr std::size_t chunk_size = 4096;

std::vector<server_entry> one_server() {
    server_entry entry;
    entry.host_text = "127.0.0.1";
    entry.port = 1;
    entry.update_pointers();
    return {entry};
}

class bench_session : public session_impl {
public:
    explicit bench_session(client_impl& client)
        : session_impl(&client, client.get_io_service(), nullptr, nullptr, 0, 0, one_server()) {}
    void dispatch_message(unsigned, message_buffer& m) override {
        ++messages;
        payload_bytes += m.size();
    }
    void disconnect(const char*) override { ++disconnects; }

    std::uint64_t messages = 0;
    std::uint64_t payload_bytes = 0;
    int disconnects = 0;
};

// Complete frames of the given payload size, as many as fit the stream.
const bytes& stream_of(std::size_t payload) {
    static std::map<std::size_t, bytes> streams;
    bytes& s = streams[payload];
    if (s.empty()) {
        for (std::size_t n = 0; s.size() + payload + 3 <= stream_size; ++n) {
            if (payload >= 256) {
                s.insert(s.end(), {0xE2, static_cast<std::uint8_t>(payload), static_cast<std::uint8_t>(payload >> 8)});
            } else {
                s.insert(s.end(), {0xC2, static_cast<std::uint8_t>(payload)});
            }
            for (std::size_t i = 0; i < payload; ++i) s.push_back(static_cast<std::uint8_t>(n + i));
        }
    }
    return s;
}

client_impl& shared_client() {
    static client_impl client(nullptr, false);
    return client;
}

void parse(benchmark::State& state) {
    const std::size_t payload = static_cast<std::size_t>(state.range(0));
    const bytes& s = stream_of(payload);
    auto session = std::make_unique<bench_session>(shared_client());
    for (auto _ : state) {
        for (std::size_t at = 0; at < s.size(); at += chunk_size)
            session->parse_frames(s.data() + at, std::min(chunk_size, s.size() - at));
        session->received_count.store(0, std::memory_order_relaxed);
    }
    if (session->disconnects) state.SkipWithError("protocol error");
    const std::uint64_t frames = session->messages / state.iterations();
    if (frames * payload != session->payload_bytes / state.iterations()) state.SkipWithError("lost frames");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

// The same bytes copied chunk by chunk into one 4096-byte buffer, as the
// parser copies payloads into its frame buffer.
void copy(benchmark::State& state) {
    const bytes& s = stream_of(static_cast<std::size_t>(state.range(0)));
    std::uint8_t target[chunk_size];
    for (auto _ : state) {
        for (std::size_t at = 0; at < s.size(); at += chunk_size) {
            std::memcpy(target, s.data() + at, std::min(chunk_size, s.size() - at));
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(target);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

BENCHMARK(parse)->Arg(16)->Arg(4096);
BENCHMARK(copy)->Arg(16)->Arg(4096);

// Keeps the bytes per second of every run to print the ratios afterwards.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) rates[run.benchmark_name()] = rate->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    // Defaults first: the command line's own flags come later and win.
    std::vector<char*> args = {argv[0]};
    char repetitions[] = "--benchmark_repetitions=9";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    args.push_back(repetitions);
    args.push_back(interleaving);
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The medians are compared (a single run's figure when repetitions are
    // turned down to 1).
    auto rate = [&](const std::string& name) {
        auto median = reporter.rates.find(name + "_median");
        return median != reporter.rates.end() ? median->second : reporter.rates[name];
    };
    for (const char* size : {"16", "4096"}) {
        const double parsed = rate("parse/" + std::string(size));
        const double copied = rate("copy/" + std::string(size));
        if (parsed > 0 && copied > 0)
            std::printf("%s-byte frames: parse %.0f MB/s, memcpy %.0f MB/s, ratio %.2f (medians)\n", size, parsed / 1e6,
                        copied / 1e6, parsed / copied);
    }
    benchmark::Shutdown();
    return 0;
}
