// Runs arbitrary bytes through every reader of message_buffer, the readers
// chosen by the input too, the way record loops read: until at_end.
//
// Input: byte 0 says how many of the following bytes choose the readers
// (1 to 16, cycled); the rest is the message.
#include <cstdint>
#include <cstdlib>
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

// Values read back must survive the writer and the reader again.
void check_round_trip(std::uint64_t v) {
    fixed_message_buffer<16> out;
    out.put_uvarint(v);
    check(out.size() == uvarint_size(v));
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
            if (!isnull) check_round_trip(v);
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
