// Runs arbitrary bytes through every reader of message_buffer, the readers
// chosen by the input too, the way record loops read: until at_end.
//
// Input: byte 0 says how many of the following bytes choose the readers
// (1 to 16, cycled); the rest is the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/status.h"
#include "session/message_buffer.h"
#include "session/string_dictionary.h"
#include "support.h"

using namespace zorv::quib::client;
using namespace zorv::quib::fuzz_support;

namespace {

void check_positions(const message_buffer& m, std::size_t size) {
    check(m.size() <= size);
    check(m.consumed() + m.remaining() == m.size());
    if (m.malformed()) check(m.at_end() && m.remaining() == 0);
}

// The uvarint form of v built bit by bit from the wire format's table, apart
// from the library's writer: a form holds all values of its width but the
// one of all bits set, which goes into the next form.
std::size_t reference_uvarint(std::uint64_t v, std::uint8_t (&out)[9]) {
    static const unsigned width[9] = {7, 14, 21, 28, 35, 40, 48, 56, 64};
    std::size_t n = 1;
    while (n < 9 && v >= (std::uint64_t(1) << width[n - 1]) - 1) ++n;
    std::memset(out, 0, sizeof out);
    std::size_t bit = 0;
    auto put = [&](std::uint64_t bits, unsigned count) {
        for (unsigned i = 0; i < count; ++i, ++bit)
            if ((bits >> i) & 1) out[bit / 8] = static_cast<std::uint8_t>(out[bit / 8] | (1u << (bit % 8)));
    };
    const unsigned rest = static_cast<unsigned>(8 * (n - 1));
    if (n <= 5) {
        // Low value bits, the marker bit, zeros up to the byte's end.
        const unsigned low = static_cast<unsigned>(8 - n);
        put(v, low);
        put(1, 1);
        put(0, static_cast<unsigned>(n - 1));
        put(v >> low, rest);
    } else {
        put(n - 5, 8);
        put(v, rest);
    }
    return n;
}

// The writer must give the reference form, and the reader read it back.
void check_round_trip(std::uint64_t v) {
    std::uint8_t expected[9];
    const std::size_t n = reference_uvarint(v, expected);
    fixed_message_buffer<16> out;
    out.put_uvarint(v);
    check(uvarint_size(v) == n);
    check(out.size() == n && std::memcmp(out.data(), expected, n) == 0);
    std::uint64_t again = ~v;
    bool isnull = true;
    out.get_uvarint(again, isnull);
    check(!isnull && again == v && out.at_end() && !out.malformed());
}

// Reads until at_end; every read must consume bytes or end the message.
void read_all(message_buffer& m, std::size_t size, const std::uint8_t* ops, std::size_t ops_length,
              string_dictionary& dictionary, message_buffer& out) {
    std::string text;
    for (std::size_t step = 0; !m.at_end(); ++step) {
        const std::size_t before = m.consumed();
        const std::uint8_t op = ops[step % ops_length];
        bool isnull = false;
        switch (op % 12) {
        case 0: {
            std::uint64_t v = 0;
            m.get_uvarint(v, isnull);
            if (!isnull) {
                // With its neighbours, and the all-ones value of its bit
                // length with its neighbours: where the form bounds lie.
                const std::uint64_t ones = v == 0 ? 0 : ~0ULL >> __builtin_clzll(v);
                for (std::uint64_t near : {v - 1, v, v + 1, ones - 1, ones, ones + 1}) check_round_trip(near);
            }
            break;
        }
        case 1: {
            std::int64_t v = 0;
            m.get_svarint(v, isnull);
            break;
        }
        case 2: {
            double v = 0;
            m.get_decimal(v, isnull);
            break;
        }
        case 3:
            m.get_string(text, isnull);
            if (!isnull) {
                check(text.size() < m.consumed() - before);
                // Outgoing messages built from what came in stop at their capacity.
                try {
                    out.put_string(text);
                } catch (const quib_exception& e) {
                    check(e.get_code() == 1);
                }
                check(out.size() <= 100);
            }
            break;
        case 4:
            m.get_dictionary_string(dictionary, text, isnull);
            break;
        case 5:
            m.get_hex(text, isnull);
            if (!isnull) check(text.size() % 2 == 0 && text.size() / 2 < m.consumed() - before);
            break;
        case 6: {
            bool v = false;
            m.get_bool(v, isnull);
            break;
        }
        case 7:
            m.get_byte();
            break;
        case 8: {
            std::uint64_t v = 0;
            m.get_uvarint_or_zero(v);
            break;
        }
        case 9: {
            std::uint64_t v = 0, last = 7;
            m.get_uvarint_or_last(v, last);
            check(v == last);
            break;
        }
        case 10: {
            std::int64_t v = 0;
            m.get_svarint_into(v, isnull);
            break;
        }
        default:
            m.skip(1 + (op >> 4));
            break;
        }
        check_positions(m, size);
        if (m.consumed() <= before && !m.at_end()) std::abort();  // no progress
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t ops_length = 1 + data[0] % 16;
    if (ops_length > size - 1) ops_length = size - 1;
    const std::uint8_t* ops = data + 1;
    // A heap block of exactly the message's length, so reads past it show.
    std::vector<std::uint8_t> message(data + 1 + ops_length, data + size);
    const std::size_t n = message.size();

    string_dictionary dictionary;
    fixed_message_buffer<100> out;
    message_buffer m(message.data(), n, n);
    read_all(m, n, ops, ops_length, dictionary, out);

    // Again from an offset, as a reply is continued after inflating; an
    // offset past the end makes the message malformed.
    m.assign(message.data(), n, n, data[0] >> 4);
    check_positions(m, n);
    read_all(m, n, ops, ops_length, dictionary, out);
    return 0;
}
