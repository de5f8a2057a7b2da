// Reading uvarints and svarints against protobuf's varint reader over the
// same numbers (plain varints, zigzag for the signed ones). Prints the time
// per value of both and their ratio.
#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "session/message_buffer.h"

namespace {

using zorv::quib::client::message_buffer;
using bytes = std::vector<std::uint8_t>;

// Each timed iteration decodes all 4096 values once.
constexpr std::size_t values_per_pass = 4096;

// Form lengths 1 to 9 as they occur in replies: mostly small ids, counts
// and deltas, some prices and times, a few full-width numbers.
const double form_weights[9] = {55, 28, 7, 4, 2.5, 1, 1, 0.75, 0.75};

// Every value of the unsigned form of n bytes that the writer chooses.
std::uint64_t unsigned_bound(std::size_t n) {  // first value of the next form
    // Indexed from 1 to 8 by the callers below; for n = 2 the range used is 0x7F to 0x3FFE, and
    // for n = 1 it is 0 to 0x7E.
    static const std::uint64_t bounds[] = {0, 0x7F, 0x3FFF, 0x1FFFFF, 0xFFFFFFF, 0x7FFFFFFFFULL,
                                           0xFFFFFFFFFFULL, 0xFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFULL};
    return bounds[n];
}

// Value bits each form length carries, following put_form: n = 1 has 7 bits in its first byte; n =
// 5 has 3 + 4 * 8 = 35; n = 6 has its first byte holding only the length, plus 5 * 8 = 40.
const unsigned width[10] = {0, 7, 14, 21, 28, 35, 40, 48, 56, 64};

// Writes field into the form of exactly n bytes.
void put_form(bytes& out, std::uint64_t field, std::size_t n) {
    // Short forms: a single 1 bit at position 8 - n marks the length, and the low 8 - n bits of
    // field fill the rest of the byte. For n = 2, the byte is 0x40 | (field & 0x3F), and the
    // following byte takes field >> 6.
    if (n <= 5) {
        const unsigned low = static_cast<unsigned>(8 - n);
        out.push_back(static_cast<std::uint8_t>((1u << low) | (field & ((1u << low) - 1))));
        field >>= low;
    } else {
        // Long forms: the first byte holds only n - 5 (1 to 4); all value bits follow.
        out.push_back(static_cast<std::uint8_t>(n - 5));
    }
    // The remaining n - 1 bytes, lowest byte first.
    for (std::size_t i = 1; i < n; ++i, field >>= 8) out.push_back(static_cast<std::uint8_t>(field));
}

// Protobuf's varint: 7 bits per byte, lowest group first, with the high bit set on every byte but
// the last; e.g. 300 becomes 0xAC 0x02.
void put_protobuf_varint(bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// The same 4096 numbers in four encodings, plus their sums, against which each decoder's result is
// checked.
struct data_set {
    bytes ours_unsigned, protobuf_unsigned, ours_signed, protobuf_signed;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;

    data_set() {
        // A fixed seed gives the same values, and so the same sums, on every run.
        std::mt19937_64 random(20120101);
        std::discrete_distribution<std::size_t> form(std::begin(form_weights), std::end(form_weights));
        for (std::size_t i = 0; i < values_per_pass; ++i) {
            // n runs from 1 to 9; weight 55 at index 0 belongs to n = 1.
            const std::size_t n = form(random) + 1;
            const std::uint64_t low = n == 1 ? 0 : unsigned_bound(n - 1);
            // For n = 9, the range runs up to the largest 64-bit value.
            const std::uint64_t high = n == 9 ? ~0ULL : unsigned_bound(n) - 1;
            const std::uint64_t u = std::uniform_int_distribution<std::uint64_t>(low, high)(random);
            message_buffer_put(ours_unsigned, u);
            put_protobuf_varint(protobuf_unsigned, u);
            unsigned_sum += u;

            // A signed value that needs the n-byte form.
            const unsigned w = width[n];
            // smax is the largest w-bit two's-complement value and inner the smallest magnitude
            // that does not fit the next shorter form. For n = 2, s lies in 64..8191, and -s - 1
            // turns that into -8192..-65. For n = 1, s lies in 0..63 and its negatives in -64..-1.
            const std::int64_t smax = n == 9 ? INT64_MAX : (std::int64_t(1) << (w - 1)) - 1;
            const std::int64_t inner = n == 1 ? 0 : (std::int64_t(1) << (width[n - 1] - 1));
            std::int64_t s = std::uniform_int_distribution<std::int64_t>(inner, smax)(random);
            // -s - 1 rather than -s keeps the ranges symmetric, and at s = INT64_MAX it gives
            // INT64_MIN without overflow.
            if (random() & 1) s = -s - 1;
            // Masks s to its w-bit two's-complement pattern; for n = 9 the mask is all ones, since
            // 1ULL << 64 is undefined.
            put_form(ours_signed, static_cast<std::uint64_t>(s) & (n == 9 ? ~0ULL : (1ULL << w) - 1), n);
            put_protobuf_varint(protobuf_signed, google::protobuf::internal::WireFormatLite::ZigZagEncode64(s));
            // Added as unsigned so the sum wraps modulo 2^64 instead of overflowing a signed
            // value, the same way the decoding loops add.
            signed_sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(signed_sum) + static_cast<std::uint64_t>(s));
        }
    }

    static void message_buffer_put(bytes& out, std::uint64_t v) {
        std::uint8_t storage[9];
        message_buffer m(storage, sizeof storage, 0);
        m.put_uvarint(v);
        out.insert(out.end(), storage, storage + m.size());
    }
};

// Built on first use, outside every timed loop.
const data_set& data() {
    static const data_set set;
    return set;
}

void ours_uvarint(benchmark::State& state) {
    // A mutable copy, made once, since data() is const.
    bytes in = data().ours_unsigned;
    std::uint64_t sum = 0;
    for (auto _ : state) {
        // A fresh reader each pass, starting at the first value.
        message_buffer m(in.data(), in.size(), in.size());
        sum = 0;
        for (std::size_t i = 0; i < values_per_pass; ++i) {
            std::uint64_t v = 0;
            bool isnull;
            m.get_uvarint(v, isnull);
            // Wraps modulo 2^64, as the expected sum did.
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    // Each pass resets sum, so the last pass alone must match the expected sum.
    if (sum != data().unsigned_sum) state.SkipWithError("wrong sum");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values_per_pass));
}

void protobuf_uvarint(benchmark::State& state) {
    const bytes& in = data().protobuf_unsigned;
    std::uint64_t sum = 0;
    for (auto _ : state) {
        // A fresh stream each pass over the same bytes.
        google::protobuf::io::CodedInputStream stream(in.data(), static_cast<int>(in.size()));
        sum = 0;
        for (std::size_t i = 0; i < values_per_pass; ++i) {
            std::uint64_t v = 0;
            stream.ReadVarint64(&v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    if (sum != data().unsigned_sum) state.SkipWithError("wrong sum");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values_per_pass));
}

void ours_svarint(benchmark::State& state) {
    bytes in = data().ours_signed;
    std::uint64_t sum = 0;
    for (auto _ : state) {
        message_buffer m(in.data(), in.size(), in.size());
        sum = 0;
        for (std::size_t i = 0; i < values_per_pass; ++i) {
            std::int64_t v = 0;
            bool isnull;
            m.get_svarint(v, isnull);
            // Converted to unsigned to wrap exactly as signed_sum was built.
            sum += static_cast<std::uint64_t>(v);
        }
        benchmark::DoNotOptimize(sum);
    }
    if (sum != static_cast<std::uint64_t>(data().signed_sum)) state.SkipWithError("wrong sum");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values_per_pass));
}

void protobuf_svarint(benchmark::State& state) {
    const bytes& in = data().protobuf_signed;
    std::uint64_t sum = 0;
    for (auto _ : state) {
        google::protobuf::io::CodedInputStream stream(in.data(), static_cast<int>(in.size()));
        sum = 0;
        for (std::size_t i = 0; i < values_per_pass; ++i) {
            std::uint64_t v = 0;
            stream.ReadVarint64(&v);
            // Zigzag decoding restores the signed value before it is added.
            sum += static_cast<std::uint64_t>(google::protobuf::internal::WireFormatLite::ZigZagDecode64(v));
        }
        benchmark::DoNotOptimize(sum);
    }
    if (sum != static_cast<std::uint64_t>(data().signed_sum)) state.SkipWithError("wrong sum");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values_per_pass));
}

// The summary takes the fastest repetition: the machine is shared.
BENCHMARK(ours_uvarint)->Unit(benchmark::kNanosecond)->Repetitions(5);
BENCHMARK(protobuf_uvarint)->Unit(benchmark::kNanosecond)->Repetitions(5);
BENCHMARK(ours_svarint)->Unit(benchmark::kNanosecond)->Repetitions(5);
BENCHMARK(protobuf_svarint)->Unit(benchmark::kNanosecond)->Repetitions(5);

// Keeps the fastest time per value of each benchmark for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
public:
    summary_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            // CPU time of one pass, in ns for these benchmarks, divided by 4096: 8192 ns gives 2
            // ns/value.
            const double ns = run.GetAdjustedCPUTime() / values_per_pass;
            const std::string& name = run.run_name.function_name;
            auto it = ns_per_value.find(name);
            // Keeps the fastest repetition of each benchmark.
            if (it == ns_per_value.end() || ns < it->second) ns_per_value[name] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_per_value;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* kind : {"uvarint", "svarint"}) {
        const auto ours = reporter.ns_per_value.find(std::string("ours_") + kind);
        const auto theirs = reporter.ns_per_value.find(std::string("protobuf_") + kind);
        // A pair missing either side, e.g. one that failed or was filtered out, prints nothing.
        if (ours == reporter.ns_per_value.end() || theirs == reporter.ns_per_value.end()) continue;
        // The ratio is our time over protobuf's, so below 1 means ours is faster: 1.5 against 2.0
        // prints 0.75.
        std::printf("%s: ours %.3f ns/value, protobuf %.3f ns/value, ratio %.2f\n", kind, ours->second,
                    theirs->second, ours->second / theirs->second);
    }
    return 0;
}
