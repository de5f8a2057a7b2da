/*
 * Tests the message buffer's variable-length wire forms: integers, signed integers, decimals,
 * strings, byte strings, booleans and dictionary strings. Values are read from heap copies of
 * hand-built bytes, and put_uvarint output is compared with hand-worked bytes and read back.
 * form_of builds any integer form straight from the length rule, including forms the writer never
 * emits. read_one dispatches to a reader and catches readers that write their output on null. The
 * untrusted-input tests check that cut, overlong or formless values read null, mark the buffer
 * malformed with nothing remaining, and leave dictionaries and memory past the capacity untouched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "client/status.h"
#include "session/message_buffer.h"
#include "session/string_dictionary.h"
#include "support/wire.h"

namespace zorv { namespace quib { namespace client {
namespace {

using bytes = std::vector<std::uint8_t>;
using test_support::to_hex;

// An incoming message over a heap block of exactly its length, so that the
// sanitizers catch any read past its end.
struct incoming {
    // storage is declared before buffer, so it is built first and buffer gets the address of the
    // finished copy, with capacity equal to size so nothing lies beyond the value.
    explicit incoming(const bytes& b) : storage(b), buffer(storage.data(), storage.size(), storage.size()) {}
    bytes storage;
    message_buffer buffer;
};

// An integer form of exactly n bytes holding field, written straight from the
// form table; lets the tests build forms the writer never chooses.
bytes form_of(std::uint64_t field, std::size_t n) {
    bytes b(n);
    // Up to 5 bytes, the first byte holds a marker bit at position 8−n with the field's low 8−n
    // bits below it: n=2 and field 127 give 0x40|0x3F = 0x7F, then 0x01.
    if (n <= 5) {
        const unsigned low = static_cast<unsigned>(8 - n);
        b[0] = static_cast<std::uint8_t>((1u << low) | (field & ((1u << low) - 1)));
        field >>= low;
    } else {
        // From 6 bytes on, the first byte is just n−5 (1 to 4) and the whole field follows in the
        // n−1 bytes after it.
        b[0] = static_cast<std::uint8_t>(n - 5);
    }
    // The rest of the field goes low byte first; bits beyond the form's width are dropped, so
    // callers mask values that must read back whole.
    for (std::size_t i = 1; i < n; ++i, field >>= 8) b[i] = static_cast<std::uint8_t>(field);
    return b;
}

// Payload bits of each form length, index 0 unused: 8−n in the first byte plus 8 per later byte up
// to n=5 (5 gives 3+32=35), then 8(n−1).
const unsigned form_width[10] = {0, 7, 14, 21, 28, 35, 40, 48, 56, 64};

// Selects the get_ method that read_one calls.
enum class reader { uvarint, svarint, decimal, string, hex, boolean };

using value = std::variant<std::monostate, std::uint64_t, std::int64_t, double, std::string, bool>;

// One reader applied to one input; consumed is the position after the read, null reads included.
struct read_case {
    reader what;
    bytes in;
    value expected;  // monostate: null
    std::size_t consumed;
};

// Reads one value with the chosen reader; monostate for null. The result
// variable starts with a marker so that a null read that wrote it shows.
value read_one(message_buffer& m, reader what) {
    bool isnull = false;
    switch (what) {
    case reader::uvarint: {
        // 0xDEAD, -0.5 and "untouched" are markers: any other value after a null read becomes the
        // text "touched", which never equals an expected null.
        std::uint64_t v = 0xDEAD;
        m.get_uvarint(v, isnull);
        if (isnull) return v == 0xDEAD ? value() : value(std::string("touched"));
        return v;
    }
    case reader::svarint: {
        std::int64_t v = 0xDEAD;
        m.get_svarint(v, isnull);
        if (isnull) return v == 0xDEAD ? value() : value(std::string("touched"));
        return v;
    }
    case reader::decimal: {
        double v = -0.5;
        m.get_decimal(v, isnull);
        if (isnull) return v == -0.5 ? value() : value(std::string("touched"));
        return v;
    }
    case reader::string:
    case reader::hex: {
        std::string v = "untouched";
        if (what == reader::string)
            m.get_string(v, isnull);
        else
            m.get_hex(v, isnull);
        if (isnull) return v == "untouched" ? value() : value(std::string("touched"));
        return v;
    }
    case reader::boolean: {
        // v has no marker here, so the boolean case only checks that null is reported as null.
        bool v = false;
        m.get_bool(v, isnull);
        if (isnull) return value();
        return v;
    }
    }
    // Only reached with a reader value outside the enum.
    return value();
}

// Renders a value with its type so failures show both sides readably and an unsigned 1 never
// matches a signed 1.
std::string describe(const value& v) {
    switch (v.index()) {
    case 0: return "null";
    case 1: return "u " + std::to_string(std::get<1>(v));
    case 2: return "s " + std::to_string(std::get<2>(v));
    case 3: {
        char text[64];
        // 17 significant digits name every double exactly, so a decimal must match its expected
        // double bit for bit, e.g. the very result of 12345.0 / 100.0.
        std::snprintf(text, sizeof text, "d %.17g", std::get<3>(v));
        return text;
    }
    case 4: return "text '" + std::get<4>(v) + "'";
    default: return std::get<5>(v) ? "true" : "false";
    }
}

// A decimal is a signed mantissa then a signed power of ten: 39 81 01 FE is the 3-byte mantissa 25
// + (0x0181 << 5) = 12345 and the one-byte exponent 0x7E, negative in 7 bits, −2, giving 123.45.
// Exponents ±18 read, ±19 read null. Strings and byte strings carry a uvarint length; the hex
// reader writes the bytes last first, 01 02 0A as "0a0201". Booleans read true for 1 and 2.
TEST(message_buffer, reads_every_listed_form) {
    // The empty text, as opposed to the null an empty brace gives.
    const std::string nothing;
    // 00 and 05 read null and consume their byte; 06 and 07 have no form and consume nothing. FF
    // is 127 in one byte, a form the writer never uses. Signed values take their sign from the top
    // payload bit: C0 carries 0x40 in 7 bits, −64, and 40 FF carries 0x3FC0 in 14 bits, −64 again.
    const read_case cases[] = {
        {reader::uvarint, {0x00}, {}, 1},
        {reader::uvarint, {0x05}, {}, 1},
        {reader::uvarint, {0x06}, {}, 0},
        {reader::uvarint, {0x07}, {}, 0},
        {reader::uvarint, {0xFF}, std::uint64_t(127), 1},
        {reader::uvarint, {0x7F, 0x01}, std::uint64_t(127), 2},
        {reader::uvarint, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}, std::uint64_t(0x7FFFFFFFFULL), 6},
        {reader::uvarint, {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         std::numeric_limits<std::uint64_t>::max(), 9},
        {reader::svarint, {0xC0}, std::int64_t(-64), 1},
        {reader::svarint, {0xFF}, std::int64_t(-1), 1},
        {reader::svarint, {0xBF}, std::int64_t(63), 1},
        {reader::svarint, {0x80}, std::int64_t(0), 1},
        {reader::svarint, {0x40, 0xFF}, std::int64_t(-64), 2},
        {reader::svarint, {0x7F, 0x01}, std::int64_t(127), 2},
        {reader::svarint, {0x04, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
         std::int64_t((1LL << 56) + 128), 9},
        {reader::svarint, {0x00}, {}, 1},
        {reader::svarint, {0x07}, {}, 0},
        {reader::decimal, {0x39, 0x81, 0x01, 0xFE}, 12345.0 / 100.0, 4},
        {reader::decimal, {0x00, 0x81}, {}, 1},  // the exponent stays unread
        {reader::decimal, {0x81, 0x00}, {}, 2},
        {reader::decimal, {0xB9, 0x80}, 57.0, 2},
        {reader::decimal, {0xFF, 0x92}, -1e18, 2},
        {reader::decimal, {0x83, 0xEE}, 3e-18, 2},
        {reader::decimal, {0x81, 0x93}, {}, 2},  // exponent 19
        {reader::decimal, {0x81, 0xED}, {}, 2},  // exponent -19
        {reader::string, {0x80}, nothing, 1},
        {reader::string, {0x00}, {}, 1},
        {reader::string, {0x83, 0x41, 0x42, 0x43}, std::string("ABC"), 4},
        {reader::hex, {0x83, 0x01, 0x02, 0x0A}, std::string("0a0201"), 4},
        {reader::hex, {0x82, 0xFF, 0x10}, std::string("10ff"), 3},
        {reader::hex, {0x80}, nothing, 1},
        {reader::hex, {0x00}, {}, 1},
        {reader::boolean, {0x80}, false, 1},
        {reader::boolean, {0x81}, true, 1},
        {reader::boolean, {0x82}, true, 1},
        {reader::boolean, {0x00}, {}, 1},
    };
    for (const read_case& c : cases) {
        // The trace names the input in hex and the reader by its enum number, 0 for uvarint to 5
        // for boolean.
        SCOPED_TRACE(to_hex(c.in) + " reader " + std::to_string(static_cast<int>(c.what)));
        incoming msg(c.in);
        EXPECT_EQ(describe(read_one(msg.buffer, c.what)), describe(c.expected));
        // Checked for nulls too, so a reader that stops short or reads on shows here.
        EXPECT_EQ(msg.buffer.consumed(), c.consumed);
    }
}

TEST(message_buffer, writes_the_shortest_form_with_strict_bounds) {
    // Each length bound with its neighbours, the bytes worked out by hand
    // from the form table: the bound itself is the first value of the
    // longer form.
    const struct {
        std::uint64_t v;
        bytes out;
    } cases[] = {
        {0, {0x80}},
        {1, {0x81}},
        {0x7E, {0xFE}},
        {0x7F, {0x7F, 0x01}},
        {0x80, {0x40, 0x02}},
        {0x3FFE, {0x7E, 0xFF}},
        {0x3FFF, {0x3F, 0xFF, 0x01}},
        {0x4000, {0x20, 0x00, 0x02}},
        {0x1FFFFE, {0x3E, 0xFF, 0xFF}},
        {0x1FFFFF, {0x1F, 0xFF, 0xFF, 0x01}},
        {0x200000, {0x10, 0x00, 0x00, 0x02}},
        {0xFFFFFFE, {0x1E, 0xFF, 0xFF, 0xFF}},
        {0xFFFFFFF, {0x0F, 0xFF, 0xFF, 0xFF, 0x01}},
        {0x10000000, {0x08, 0x00, 0x00, 0x00, 0x02}},
        {0x7FFFFFFFEULL, {0x0E, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x7FFFFFFFFULL, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
        {0x800000000ULL, {0x01, 0x00, 0x00, 0x00, 0x00, 0x08}},
        {0xFFFFFFFFFEULL, {0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0xFFFFFFFFFFULL, {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {0x10000000000ULL, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {0xFFFFFFFFFFFEULL, {0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0xFFFFFFFFFFFFULL, {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {0x1000000000000ULL, {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {0xFFFFFFFFFFFFFEULL, {0x03, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0xFFFFFFFFFFFFFFULL, {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {0x100000000000000ULL, {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {~0ULL - 1, {0x04, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {~0ULL, {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        // 100 bytes, more than any single value needs.
        fixed_message_buffer<100> m;
        m.put_uvarint(c.v);
        EXPECT_EQ(to_hex(m.data(), m.size()), to_hex(c.out));
        // put_string reserves room by it.
        EXPECT_EQ(uvarint_size(c.v), c.out.size());
    }
}

TEST(message_buffer, uvarint_round_trips_at_every_form_boundary) {
    // The largest value of each form's width and of the form the writer
    // chooses, with neighbours.
    const std::uint64_t bounds[] = {0x7F, 0x3FFF, 0x1FFFFF, 0xFFFFFFF, 0x7FFFFFFFFULL,
                                    0xFFFFFFFFFFULL, 0xFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFULL};
    // 1 << 63 sets only the top bit, which only the 9-byte form carries.
    std::vector<std::uint64_t> values = {0, 1, ~0ULL, ~0ULL - 1, 1ULL << 63};
    // Around each bound: b−1 is the last value of the shorter form the writer uses, b the first of
    // the longer one, b+1 the next.
    for (std::uint64_t b : bounds) values.insert(values.end(), {b - 1, b, b + 1});
    for (std::uint64_t v : values) {
        SCOPED_TRACE(v);
        fixed_message_buffer<100> m;
        m.put_uvarint(v);
        // The writer's length and uvarint_size agree before anything is read.
        ASSERT_EQ(m.size(), uvarint_size(v));
        // Alone, and followed by more bytes as inside a longer message.
        for (std::size_t padding : {std::size_t(0), std::size_t(9)}) {
            bytes in(m.data(), m.data() + m.size());
            // Each padding byte 0x80 is a whole one-byte zero, so the reader must stop at the
            // value's own end rather than at the message's.
            in.resize(in.size() + padding, 0x80);
            incoming msg(in);
            std::uint64_t read = 0;
            bool isnull = true;
            msg.buffer.get_uvarint(read, isnull);
            EXPECT_FALSE(isnull);
            EXPECT_EQ(read, v);
            EXPECT_EQ(msg.buffer.consumed(), uvarint_size(v));
            EXPECT_FALSE(msg.buffer.malformed());
        }
    }
}

TEST(message_buffer, svarint_sign_by_form) {
    for (std::size_t n = 1; n <= 9; ++n) {
        const unsigned w = form_width[n];
        // Masking v to w bits gives its two's-complement pattern in that width: n=1 and −64 give
        // 0x40 in 7 bits, byte 0xC0. The reader must extend the sign from bit w−1.
        const std::uint64_t mask = w == 64 ? ~0ULL : (1ULL << w) - 1;
        // The 64-bit width is taken apart, since 1LL << 63 does not fit an int64_t.
        const std::int64_t low = w == 64 ? std::numeric_limits<std::int64_t>::min() : -(1LL << (w - 1));
        const std::int64_t high = w == 64 ? std::numeric_limits<std::int64_t>::max() : (1LL << (w - 1)) - 1;
        for (std::int64_t v : {low, low + 1, std::int64_t(-1), std::int64_t(0), std::int64_t(1), high}) {
            SCOPED_TRACE("form " + std::to_string(n) + " value " + std::to_string(v));
            // Also near the end of a message, where the reader cannot load 9 bytes.
            for (std::size_t padding : {std::size_t(0), std::size_t(9)}) {
                bytes in = form_of(static_cast<std::uint64_t>(v) & mask, n);
                in.resize(n + padding, 0x80);
                incoming msg(in);
                std::int64_t read = 0;
                bool isnull = true;
                msg.buffer.get_svarint(read, isnull);
                EXPECT_FALSE(isnull);
                EXPECT_EQ(read, v);
                EXPECT_EQ(msg.buffer.consumed(), n);
            }
        }
    }
}

TEST(message_buffer, dictionary_strings_define_and_look_up) {
    string_dictionary dictionary;
    // A first uvarint of 0 defines: a key and a text follow, and the text is returned. Any other
    // value is the key to look up. So 80 85 83 45 55 52 sets key 5 to EUR and a lone 85 returns
    // it; an undefined key gives the empty text, not null.
    const struct {
        bytes in;
        value expected;
        std::size_t consumed;
    } steps[] = {
        {{0x80, 0x85, 0x83, 0x45, 0x55, 0x52}, std::string("EUR"), 6},
        {{0x85}, std::string("EUR"), 1},
        {{0x87}, std::string(), 1},  // never defined
        {{0x80, 0x85, 0x83, 0x55, 0x53, 0x44}, std::string("USD"), 6},
        {{0x85}, std::string("USD"), 1},
        {{0x00}, {}, 1},
        {{0x80, 0x89, 0x00}, {}, 3},  // a null text defines the empty text
        {{0x80, 0x00, 0x81, 0x5A}, std::string("Z"), 4},  // a null key defines key 0
    };
    // The one dictionary lives across all steps, so each step sees what earlier ones defined or
    // redefined.
    for (const auto& s : steps) {
        SCOPED_TRACE(to_hex(s.in));
        incoming msg(s.in);
        std::string text = "untouched";
        bool isnull = false;
        const std::string& got = msg.buffer.get_dictionary_string(dictionary, text, isnull);
        EXPECT_EQ(describe(isnull ? value() : value(got)), describe(s.expected));
        // On null the caller's string is left as it was.
        if (isnull) {
            EXPECT_EQ(text, "untouched");
        }
        EXPECT_EQ(msg.buffer.consumed(), s.consumed);
        EXPECT_FALSE(msg.buffer.malformed());
    }
    // Key 9 was defined with a null text, which stored the empty text.
    EXPECT_EQ(dictionary.lookup(9), "");
    EXPECT_EQ(dictionary.lookup(0), "Z");
}

TEST(message_buffer, wrappers_fill_in_for_null) {
    // Seven one-byte values in order: null, 9, null, −1, the null 05, null, 63.
    incoming msg({0x00, 0x89, 0x00, 0xFF, 0x05, 0x00, 0xBF});
    message_buffer& m = msg.buffer;
    std::uint64_t last = 5, value = 0;
    // Null: value takes last, 5, and last keeps it.
    m.get_uvarint_or_last(value, last);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(last, 5u);
    // 9 arrives, so both value and last become 9.
    m.get_uvarint_or_last(value, last);
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(last, 9u);
    value = 7;
    // The null becomes 0, replacing the 7.
    m.get_uvarint_or_zero(value);
    EXPECT_EQ(value, 0u);
    std::int64_t s = 7;
    m.get_svarint_or_zero(s);
    EXPECT_EQ(s, -1);
    bool isnull = false;
    s = 42;
    // On null get_svarint_into leaves s as it was.
    m.get_svarint_into(s, isnull);
    EXPECT_TRUE(isnull);
    EXPECT_EQ(s, 42);
    m.get_svarint_into(s, isnull);
    EXPECT_TRUE(isnull);
    m.get_svarint_into(s, isnull);
    EXPECT_FALSE(isnull);
    EXPECT_EQ(s, 63);
    // Seven reads took the seven bytes.
    EXPECT_TRUE(m.at_end());
}

TEST(message_buffer, positions) {
    std::uint8_t storage[16] = {0x81, 0x82, 0x83, 0x84};
    // Arguments are data, capacity and size: four written bytes out of sixteen, read position at
    // 0.
    message_buffer m(storage, sizeof storage, 4);
    EXPECT_EQ(m.size(), 4u);
    m.skip(2);
    EXPECT_EQ(m.consumed(), 2u);
    EXPECT_EQ(m.remaining(), 2u);
    EXPECT_EQ(m.get_byte(), 0x83);
    // advance adds 3 to the written size, 4 to 7. The read position stays at 3, so 4 bytes remain.
    m.advance(3);
    EXPECT_EQ(m.size(), 7u);
    EXPECT_EQ(m.remaining(), 4u);
    // assign takes data, capacity, size and position: position 1 of storage + 1 is storage[2],
    // 0x83, leaving 1 of 3.
    m.assign(storage + 1, 15, 3, 1);
    EXPECT_EQ(m.get_byte(), 0x83);
    EXPECT_EQ(m.remaining(), 1u);
    m.clear();
    EXPECT_EQ(m.size(), 0u);
    EXPECT_TRUE(m.at_end());
    m.put_bytes("ab", 2);
    m.put_string("xyz");
    // put_string writes the length 3 as the one-byte form 83 before the text.
    EXPECT_EQ(to_hex(m.data(), m.size()), "61 62 83 78 79 7A");
}

// --- Untrusted input -------------------------------------------------------

void expect_malformed_at(const message_buffer& m, std::size_t consumed) {
    // The state a broken read leaves: flagged, at the end with nothing remaining, and consumed
    // equal to the count given.
    EXPECT_TRUE(m.malformed());
    EXPECT_TRUE(m.at_end());
    EXPECT_EQ(m.remaining(), 0u);
    EXPECT_EQ(m.consumed(), consumed);
}

TEST(message_buffer_untrusted, truncated_integer_forms_read_null) {
    for (std::size_t n = 2; n <= 9; ++n) {
        // Masking to the form's width lets form_of write every byte of the pattern.
        const std::uint64_t mask = form_width[n] == 64 ? ~0ULL : (1ULL << form_width[n]) - 1;
        const bytes whole = form_of(0x0123456789ABCDEFULL & mask, n);
        // Every cut keeps at least the first byte, which sets the form's length, and drops at
        // least one byte of the rest.
        for (std::size_t cut = 1; cut < n; ++cut) {
            SCOPED_TRACE("form " + std::to_string(n) + " cut to " + std::to_string(cut));
            const struct {
                reader what;
                value one;
            } readers[] = {{reader::uvarint, std::uint64_t(1)},
                           {reader::svarint, std::int64_t(1)},
                           {reader::boolean, true}};
            for (const auto& r : readers) {
                // After a complete value, so the failure leaves that one consumed.
                bytes in = {0x81};
                in.insert(in.end(), whole.begin(), whole.begin() + cut);
                incoming msg(in);
                EXPECT_EQ(describe(read_one(msg.buffer, r.what)), describe(r.one));
                // The cut form reads null and marks the buffer, while consumed stays just after
                // the complete 81.
                EXPECT_EQ(describe(read_one(msg.buffer, r.what)), "null");
                expect_malformed_at(msg.buffer, 1);
                // Every later read is null too.
                EXPECT_EQ(describe(read_one(msg.buffer, reader::uvarint)), "null");
                // get_byte has no null and gives 0 once the buffer is malformed.
                EXPECT_EQ(msg.buffer.get_byte(), 0);
                expect_malformed_at(msg.buffer, 1);
            }
        }
    }
}

TEST(message_buffer_untrusted, values_that_run_past_the_end_read_null) {
    // The lengths run from one byte short (84 with three bytes after it) to 16384 (20 00 02) and
    // the 9-byte all-ones length. The hex case announces 0x7FFFFFFFFFFFFFFF bytes with nine
    // present. Decimals fail whether the mantissa or exponent is cut, missing or without form.
    const struct {
        reader what;
        bytes in;
    } cases[] = {
        {reader::string, {0x84, 0x41, 0x42, 0x43}},
        {reader::string, {0x20, 0x00, 0x02, 0x41}},
        {reader::string, {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x41}},
        {reader::hex, {0x83, 0x01, 0x02}},
        {reader::hex, {0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {reader::decimal, {0x39, 0x81}},        // mantissa cut
        {reader::decimal, {0x39, 0x81, 0x01}},  // exponent missing
        {reader::decimal, {0x81, 0x40}},        // exponent cut
        {reader::decimal, {0x81, 0x06}},        // exponent no form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_hex(c.in));
        incoming msg(c.in);
        EXPECT_EQ(describe(read_one(msg.buffer, c.what)), "null");
        // consumed is 0 in every case, even where a decimal's mantissa was complete: a failed
        // value is not partly consumed.
        expect_malformed_at(msg.buffer, 0);
    }
}

TEST(message_buffer_untrusted, broken_definition_leaves_the_dictionary_alone) {
    string_dictionary dictionary;
    // Defined before the broken inputs, so any partial definition would show as a change to key 5.
    dictionary.define(5, "OLD");
    const bytes cases[] = {
        {0x80, 0x85, 0x83, 0x45},  // text cut
        {0x80, 0x85},              // text missing
        {0x80, 0x40},              // key cut
        {0x80, 0x07, 0x81, 0x41},  // key no form
    };
    for (const bytes& in : cases) {
        SCOPED_TRACE(to_hex(in));
        incoming msg(in);
        std::string text = "untouched";
        bool isnull = false;
        msg.buffer.get_dictionary_string(dictionary, text, isnull);
        EXPECT_TRUE(isnull);
        EXPECT_EQ(text, "untouched");
        // A definition with a cut or formless part stores nothing and, like a plain value,
        // consumes none of itself.
        expect_malformed_at(msg.buffer, 0);
    }
    EXPECT_EQ(dictionary.lookup(5), "OLD");
}

// A handler's record loop: reads until at_end with no check of its own.
TEST(message_buffer_untrusted, loops_until_at_end_stop_on_a_byte_without_form) {
    // 06 and 07 are the bytes with no form.
    for (std::uint8_t bad : {0x06, 0x07}) {
        for (reader r : {reader::uvarint, reader::svarint, reader::decimal, reader::string, reader::hex,
                         reader::boolean}) {
            SCOPED_TRACE(std::to_string(bad) + " reader " + std::to_string(static_cast<int>(r)));
            incoming msg({0x81, 0x81, bad, 0x81, 0x81});
            int reads = 0;
            // The cap of 100 ends the test should at_end never turn true.
            while (!msg.buffer.at_end() && reads < 100) {
                read_one(msg.buffer, r);
                ++reads;
            }
            EXPECT_LT(reads, 100);
            // 81 81 is one decimal, string or byte string; two integers.
            const bool integer = r == reader::uvarint || r == reader::svarint || r == reader::boolean;
            // The failing read is counted too, so reads is one more than the values read.
            EXPECT_EQ(reads, integer ? 3 : 2);
            // Either way the loop stops with consumed at 2, where the formless byte sits.
            expect_malformed_at(msg.buffer, 2);
        }
    }
}

TEST(message_buffer_untrusted, end_of_message) {
    incoming msg({0x81});
    message_buffer& m = msg.buffer;
    EXPECT_EQ(m.get_byte(), 0x81);
    // An absent trailing value reads as null and leaves the message sound.
    EXPECT_EQ(describe(read_one(m, reader::uvarint)), "null");
    EXPECT_EQ(describe(read_one(m, reader::string)), "null");
    EXPECT_FALSE(m.malformed());
    // get_byte has no null: a byte past the end is malformed.
    EXPECT_EQ(m.get_byte(), 0);
    expect_malformed_at(m, 1);

    incoming skipped({0x81, 0x82});
    // Skipping past the end marks the buffer and leaves consumed at 0.
    skipped.buffer.skip(3);
    expect_malformed_at(skipped.buffer, 0);

    std::uint8_t storage[4] = {};
    message_buffer laid(storage, 4, 4);
    // A position of 3 beyond a size of 2 is malformed, and consumed is held to the size.
    laid.assign(storage, 4, 2, 3);
    expect_malformed_at(laid, 2);
    // assign clears the flag, so a sound layout after a malformed one reads as sound.
    laid.assign(storage, 4, 4, 1);
    EXPECT_FALSE(laid.malformed());
    EXPECT_EQ(laid.remaining(), 3u);
}

// Writers stop at the capacity: the bytes after the buffer stay as they were.
TEST(message_buffer_untrusted, writers_throw_instead_of_overrunning) {
    // The canary right behind the 16-byte buffer catches any write past its capacity.
    struct guarded {
        fixed_message_buffer<16> buffer;
        std::uint8_t canary[32];
    };
    const struct {
        const char* name;
        std::size_t filled;  // bytes written before the failing write
        void (*write)(message_buffer&);
    } cases[] = {
        {"uvarint", 8, [](message_buffer& m) { m.put_uvarint(~0ULL); }},
        {"uvarint at the brim", 16, [](message_buffer& m) { m.put_uvarint(0); }},
        {"string whose length fits", 8, [](message_buffer& m) { m.put_string(std::string(8, 'x')); }},
        {"long string", 0, [](message_buffer& m) { m.put_string(std::string(300, 'x')); }},
        {"bytes", 9, [](message_buffer& m) { m.put_bytes("12345678", 8); }},
        {"advance", 9, [](message_buffer& m) { m.advance(8); }},
    };
    // Each write needs more than is left. ~0 needs 9 of 8 bytes, the 8-byte string needs 9 with
    // its length, and 300 bytes need 302. bytes and advance need 8 of 7.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guarded g;
        message_buffer& m = g.buffer;
        // Everything from the storage to the end of the canary, padding included.
        std::uint8_t* const stop = reinterpret_cast<std::uint8_t*>(&g) + sizeof g;
        // 0xA5 marks every byte from the storage on, so any byte a failed write touched, even
        // within the capacity, differs.
        std::memset(m.data(), 0xA5, static_cast<std::size_t>(stop - m.data()));
        // Each put_uvarint(1) writes the one byte 81.
        for (std::size_t i = 0; i < c.filled; ++i) m.put_uvarint(1);
        try {
            c.write(m);
            ADD_FAILURE() << "no exception";
        } catch (const quib_exception& e) {
            // Code 1 with "Message too long" in its text is what every overrun here throws.
            EXPECT_EQ(e.get_code(), 1);
            EXPECT_NE(std::string(e.get_message()).find("Message too long"), std::string::npos);
        }
        // A throwing write leaves the size and every byte after the filled ones as before: nothing
        // is written in part.
        EXPECT_EQ(m.size(), c.filled);
        for (std::uint8_t* p = m.data() + c.filled; p < stop; ++p)
            ASSERT_EQ(*p, 0xA5) << "byte " << (p - m.data());
    }
    // A message that fits exactly is written whole.
    fixed_message_buffer<16> m;
    // One length byte and 15 bytes of text fill the 16 exactly.
    m.put_string(std::string(15, 'y'));
    EXPECT_EQ(m.size(), 16u);
}

}  // namespace
}}}
