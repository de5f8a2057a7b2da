/*
 * Checks the value types from quib/values.h in several ways. It pins the byte layout of
 * field_info, quib_variant, proxy_settings and field_value. It runs quib_variant::to_string over
 * every type, buffer length, null value, time zone and concurrent use. It also checks that copying
 * a variant duplicates its string block, and that copies of field_info and proxy_settings keep
 * every member. Helpers build variants the way decoded values look, and render pre-fills its
 * buffer so any byte to_string leaves alone stays visible. Date tests run under zone_fixture,
 * which switches TZ and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quib/values.h"

namespace zorv { namespace quib { namespace client {
namespace {

using ft = field_info::field_type;

// Hosts read these members directly; their places are fixed.
TEST(values_layout, members_sit_at_their_fixed_offsets) {
    // index and key_index take 4 bytes each and size takes 8. flags and type take 4 each, name is
    // a 40-byte array from 24 to 63, and wire_kind begins right after it at 64.
    EXPECT_EQ(offsetof(field_info, index), 0u);
    EXPECT_EQ(offsetof(field_info, key_index), 4u);
    EXPECT_EQ(offsetof(field_info, size), 8u);
    EXPECT_EQ(offsetof(field_info, flags), 16u);
    EXPECT_EQ(offsetof(field_info, type), 20u);
    EXPECT_EQ(offsetof(field_info, name), 24u);
    EXPECT_EQ(sizeof(field_info::name), 40u);
    EXPECT_EQ(offsetof(field_info, wire_kind), 64u);
    EXPECT_EQ(sizeof(field_info), 72u);
    EXPECT_EQ(sizeof(ft), 4u);

    // value is an 8-byte union, so the int32 capacity and the milliseconds flag follow at 16 and
    // 20, giving 24 bytes in all.
    EXPECT_EQ(offsetof(quib_variant, is_null), 0u);
    EXPECT_EQ(offsetof(quib_variant, type), 4u);
    EXPECT_EQ(offsetof(quib_variant, value), 8u);
    EXPECT_EQ(sizeof(quib_variant::value), 8u);
    EXPECT_EQ(offsetof(quib_variant, capacity), 16u);
    EXPECT_EQ(offsetof(quib_variant, milliseconds), 20u);
    EXPECT_EQ(sizeof(quib_variant), 24u);

    // host spans 200 bytes (4 to 203), while user and password span 40 bytes each (208 to 247 and
    // 248 to 287).
    EXPECT_EQ(offsetof(proxy_settings, type), 0u);
    EXPECT_EQ(offsetof(proxy_settings, host), 4u);
    EXPECT_EQ(offsetof(proxy_settings, port), 204u);
    EXPECT_EQ(offsetof(proxy_settings, user), 208u);
    EXPECT_EQ(offsetof(proxy_settings, password), 248u);
    EXPECT_EQ(offsetof(proxy_settings, reserved), 288u);
    EXPECT_EQ(sizeof(proxy_settings), 292u);

    // field takes the first 8 bytes and the variant starts right after it.
    EXPECT_EQ(offsetof(field_value, field), 0u);
    EXPECT_EQ(offsetof(field_value, value), 8u);
}

// A string value the way the decoder makes one: a malloc'ed block that may be
// larger than its text.
void set_text(quib_variant& v, const char* text, std::size_t capacity = 0) {
    // set_type alone only releases the text when the type changes, so clear then drops any
    // existing string block before a new one is made.
    v.set_type(field_info::type_string);
    v.clear();
    std::size_t length = std::strlen(text);
    // The block can never be smaller than the text; a capacity of 0 means an exact fit.
    if (capacity < length) capacity = length;
    // One byte more than capacity holds the terminating NUL. For example, "second" with capacity
    // 100 gets a 101-byte block and capacity records 100.
    v.value.s = static_cast<char*>(std::malloc(capacity + 1));
    std::memcpy(v.value.s, text, length + 1);
    v.capacity = static_cast<std::int32_t>(capacity);
    v.is_null = false;
}

quib_variant make(ft type, std::int64_t raw = 0, bool ms = false) {
    quib_variant v;
    v.type = type;
    // Writing the whole 64-bit member first fills all 8 payload bytes; the narrower helpers then
    // overwrite their own member on top of that.
    v.value.i64 = raw;
    v.milliseconds = ms;
    v.is_null = false;
    return v;
}
quib_variant make_bool(bool b) {
    quib_variant v = make(field_info::type_bool);
    v.value.b = b;
    return v;
}
quib_variant make_u16(std::uint16_t u) {
    quib_variant v = make(field_info::type_int16);
    v.value.u16 = u;
    return v;
}
quib_variant make_i32(std::int32_t i) {
    quib_variant v = make(field_info::type_int32);
    v.value.i32 = i;
    return v;
}
quib_variant make_double(double d) {
    quib_variant v = make(field_info::type_double);
    v.value.d = d;
    return v;
}
quib_variant make_text(const char* text) {
    quib_variant v;
    set_text(v, text);
    return v;
}
// A default-constructed variant is null, so only the type needs setting.
quib_variant make_null(ft type) {
    quib_variant v;
    v.type = type;
    return v;
}

std::string render(const quib_variant& v, unsigned len = 1000) {
    // The buffer is pre-filled with 'x' so unwritten bytes are not NULs. The returned text stops
    // at the first NUL, so every case also checks that to_string terminated inside len.
    std::vector<char> buf(len, 'x');
    v.to_string(buf.data(), len);
    return std::string(buf.data());
}

// One table row: a label printed on failure, the value, the buffer length handed to to_string, and
// the expected text.
struct render_case {
    const char* what;
    quib_variant value;
    unsigned len;
    const char* expected;
};

TEST(values_to_string, renders_every_plain_form_and_cuts_at_len) {
    // std::to_string uses six decimals, so the largest double prints as 309 integer digits plus
    // ".000000". The assertion keeps that case well past the 100 bytes used elsewhere.
    const std::string largest = std::to_string(std::numeric_limits<double>::max());
    ASSERT_EQ(largest.size(), 316u);
    const render_case cases[] = {
        {"null bool", make_null(field_info::type_bool), 100, "<NULL>"},
        {"null int16", make_null(field_info::type_int16), 100, "<NULL>"},
        {"null int32", make_null(field_info::type_int32), 100, "<NULL>"},
        {"null double", make_null(field_info::type_double), 100, "<NULL>"},
        {"null string", make_null(field_info::type_string), 100, "<NULL>"},
        {"null datetime", make_null(field_info::type_datetime), 100, "<NULL>"},
        {"null text", make_null(field_info::type_text), 100, "<NULL>"},
        {"null time", make_null(field_info::type_time), 100, "<NULL>"},
        {"null date", make_null(field_info::type_date), 100, "<NULL>"},
        {"null of kind 4", make_null(static_cast<ft>(4)), 100, "<NULL>"},
        {"null cut", make_null(field_info::type_string), 3, "<N"},
        {"true", make_bool(true), 100, "true"},
        {"false", make_bool(false), 100, "false"},
        {"false cut", make_bool(false), 5, "fals"},
        {"int16 max", make_u16(65535), 100, "65535"},
        {"int16 zero", make_u16(0), 100, "0"},
        {"int32 -1", make_i32(-1), 100, "-1"},
        {"int32 min", make_i32(std::numeric_limits<std::int32_t>::min()), 100, "-2147483648"},
        {"int32 cut", make_i32(-123456), 5, "-123"},
        {"double", make_double(1.5), 100, "1.500000"},
        {"double negative", make_double(-0.25), 100, "-0.250000"},
        {"double largest", make_double(std::numeric_limits<double>::max()), 1000, largest.c_str()},
        {"double largest cut", make_double(std::numeric_limits<double>::max()), 20,
         "1797693134862315708"},
        {"string", make_text("hello"), 100, "hello"},
        {"empty string", make_text(""), 100, ""},
        {"string cut", make_text("0123456789"), 5, "0123"},
        {"string exactly len", make_text("abcd"), 4, "abc"},
        {"len 1", make_text("abc"), 1, ""},
    };
    // Every cut row shows that at most len-1 characters are written before the NUL: "false" at 5
    // gives "fals", "abcd" at 4 gives "abc", and len 1 gives only the terminator.
    for (const render_case& c : cases) {
        EXPECT_EQ(render(c.value, c.len), c.expected) << c.what;
    }
}

TEST(values_to_string, copied_forms_pad_with_nuls_and_formatted_forms_stay_within_len) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    // Copied text such as "true" fills the rest of len with NULs (six here), and byte 10, just
    // past len, stays 'x'.
    make_bool(true).to_string(buf, 10);
    EXPECT_EQ(std::string(buf, 10), std::string("true\0\0\0\0\0\0", 10));
    EXPECT_EQ(buf[10], 'x');

    // A short buffer: the formatted text must not spill past len.
    std::memset(buf, 'x', sizeof buf);
    // The long double text is cut to 7 characters plus NUL in 8 bytes, and nothing from 8 to 15 is
    // touched.
    make_double(std::numeric_limits<double>::max()).to_string(buf, 8);
    EXPECT_STREQ(buf, "1797693");
    for (std::size_t i = 8; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'x') << i;

    std::memset(buf, 'x', sizeof buf);
    // Formatted numbers do not pad: bytes 3 to 6 keep their 'x', yet the last byte of len is still
    // set to NUL.
    make_i32(42).to_string(buf, 8);
    EXPECT_STREQ(buf, "42");
    for (std::size_t i = 3; i < 7; ++i) EXPECT_EQ(buf[i], 'x') << i;
    EXPECT_EQ(buf[7], '\0');

    // len 0 names no byte at all.
    std::memset(buf, 'x', sizeof buf);
    // Starting at buf+1 means a stray write just before the pointer would also change a checked
    // byte.
    make_text("abc").to_string(buf + 1, 0);
    for (char c : buf) EXPECT_EQ(c, 'x');
}

TEST(values_to_string, kinds_without_text_only_terminate_the_buffer) {
    // None of these kind numbers produces text, even with a non-null payload of 12345. Only the
    // last byte of the buffer is written.
    for (int kind : {10, 4, 1, 5, 9, 13, 14, 200}) {
        quib_variant v = make(static_cast<ft>(kind), 12345);
        char buf[8];
        std::memset(buf, 'x', sizeof buf);
        v.to_string(buf, sizeof buf);
        EXPECT_EQ(std::string(buf, 7), "xxxxxxx") << kind;
        EXPECT_EQ(buf[7], '\0') << kind;
    }
}

// Runs with the process's zone set to tz, restoring the old one afterwards.
class zone_fixture : public ::testing::Test {
protected:
    // The C library caches the zone, so tzset must follow setenv for time conversions to see the
    // change.
    void use_zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // TZ is process-wide, so each test starts in UTC regardless of the environment, and TearDown
    // puts the old value back.
    void SetUp() override {
        const char* old = std::getenv("TZ");
        had_tz_ = old != nullptr;
        if (had_tz_) old_tz_ = old;
        use_zone("UTC");
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Kept apart from old_tz_ so that a TZ that was unset is unset again, rather than set to some
    // value.
    bool had_tz_ = false;
    std::string old_tz_;
};

using values_dates = zone_fixture;

TEST_F(values_dates, renders_dates_and_times_in_utc) {
    // 1325376000 seconds is 2012-01-01 00:00:00 UTC, and most rows build on it: adding 3723
    // seconds (1h 2m 3s) gives 01:02:03, and the millisecond form 1325376000123 adds ".123".
    const std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
    const render_case cases[] = {
        {"datetime s", make(field_info::type_datetime, 1325376000), 100, "2012-01-01 00:00:00"},
        {"datetime ms", make(field_info::type_datetime, 1325376000123, true), 100,
         "2012-01-01 00:00:00.123"},
        {"datetime ms zero fraction", make(field_info::type_datetime, 1325376000000, true), 100,
         "2012-01-01 00:00:00.000"},
        {"time s", make(field_info::type_time, 1325376000 + 3723), 100, "01:02:03"},
        {"time ms", make(field_info::type_time, 1325376000123, true), 100, "00:00:00.123"},
        {"date s", make(field_info::type_date, 1325376000), 100, "2012-01-01"},
        {"date ms", make(field_info::type_date, 1325376000123, true), 100, "2012-01-01"},
        {"epoch", make(field_info::type_datetime, 0), 100, "1970-01-01 00:00:00"},
        {"before 1970 s", make(field_info::type_datetime, -1), 100, "1969-12-31 23:59:59"},
        // One millisecond before 1970 is 23:59:59.999, not 00:00:00 with a negative fraction.
        {"before 1970 ms", make(field_info::type_datetime, -1, true), 100,
         "1969-12-31 23:59:59.999"},
        {"time before 1970 ms", make(field_info::type_time, -1500, true), 100, "23:59:58.500"},
        {"datetime cut", make(field_info::type_datetime, 1325376000123, true), 11, "2012-01-01"},
        {"out of range", make(field_info::type_datetime, max64), 100, "<ERR>"},
        {"far past", make(field_info::type_date, -max64 - 1), 100, "<ERR>"},
        {"out of range cut", make(field_info::type_time, max64), 3, "<E"},
    };
    // Negative milliseconds round down to the earlier second: -1500 ms is second -2 with fraction
    // 500, so it shows 23:59:58.500. Out-of-range counts give "<ERR>", which is cut to len like
    // any other text.
    for (const render_case& c : cases) EXPECT_EQ(render(c.value, c.len), c.expected) << c.what;
}

// Paris is one hour ahead in winter and two in summer. 1332637199 is the last second before the
// clocks jump from 02:00 to 03:00, so the next second shows 03:00:00.
TEST_F(values_dates, renders_in_the_process_zone) {
    use_zone("Europe/Paris");
    // Expected texts from: TZ=Europe/Paris date -d @<seconds> '+%Y-%m-%d %H:%M:%S'
    //   1325376000 -> 2012-01-01 01:00:00   1341100800 -> 2012-07-01 02:00:00
    //   1332637199 -> 2012-03-25 01:59:59   1332637200 -> 2012-03-25 03:00:00
    //   -1         -> 1970-01-01 00:59:59
    const render_case cases[] = {
        {"winter", make(field_info::type_datetime, 1325376000), 100, "2012-01-01 01:00:00"},
        {"summer", make(field_info::type_datetime, 1341100800), 100, "2012-07-01 02:00:00"},
        {"before switch", make(field_info::type_datetime, 1332637199), 100, "2012-03-25 01:59:59"},
        {"after switch", make(field_info::type_datetime, 1332637200), 100, "2012-03-25 03:00:00"},
        {"summer time ms", make(field_info::type_time, 1341100800500, true), 100, "02:00:00.500"},
        {"date", make(field_info::type_date, 1325376000), 100, "2012-01-01"},
        {"before 1970 ms", make(field_info::type_datetime, -1, true), 100,
         "1970-01-01 00:59:59.999"},
    };
    for (const render_case& c : cases) EXPECT_EQ(render(c.value, c.len), c.expected) << c.what;
}

// Eight threads render the same three values repeatedly in a non-UTC zone, checking that
// concurrent conversions never mix their results.
TEST_F(values_dates, renders_from_many_threads_at_once) {
    use_zone("Europe/Paris");
    const quib_variant winter = make(field_info::type_datetime, 1325376000123, true);
    const quib_variant summer = make(field_info::type_datetime, 1341100800);
    const quib_variant date = make(field_info::type_date, 1332637200);
    constexpr int thread_count = 8;
    constexpr int rounds = 2000;
    // Each thread counts only in its own slot, so the counters need no lock; t is captured by
    // value for that reason.
    std::vector<int> failures(thread_count, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if (render(winter, 64) != "2012-01-01 01:00:00.123") ++failures[t];
                if (render(summer, 64) != "2012-07-01 02:00:00") ++failures[t];
                if (render(date, 64) != "2012-03-25") ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < thread_count; ++t) EXPECT_EQ(failures[t], 0) << t;
}

// Checks the null and ownership rules: changing the type frees a string and leaves the value null
// under the new type, clear keeps the type, and a null value of any type stays null.
TEST(values_variant, clear_and_set_type_release_the_text_and_keep_the_type) {
    quib_variant v;
    EXPECT_TRUE(v.is_null);

    set_text(v, "abc");
    char* block = v.value.s;
    v.set_type(field_info::type_string);  // same type: nothing changes
    EXPECT_FALSE(v.is_null);
    EXPECT_EQ(v.value.s, block);
    EXPECT_STREQ(v.value.s, "abc");

    v.set_type(field_info::type_int32);  // releases the text (checked by the leak checker)
    EXPECT_TRUE(v.is_null);
    EXPECT_EQ(v.type, field_info::type_int32);

    set_text(v, "def");
    v.clear();
    EXPECT_TRUE(v.is_null);
    EXPECT_EQ(v.type, field_info::type_string);
    v.clear();  // twice is harmless

    // A cleared string copies no text and leaves the destination null.
    quib_variant dest = make_text("old");
    // Assigning a null string frees dest's "old" block and copies no text; dest ends up null and
    // of string type.
    dest = v;
    EXPECT_TRUE(dest.is_null);
    EXPECT_EQ(dest.type, field_info::type_string);
    EXPECT_EQ(render(dest), "<NULL>");

    // A null value of a new type stays null.
    quib_variant n;
    n.set_type(field_info::type_date);
    EXPECT_TRUE(n.is_null);
    EXPECT_EQ(n.type, field_info::type_date);
}

// Shows that each copy owns its own block sized to the text, so destroying the source leaves the
// copies readable.
TEST(values_variant, assignment_copies_deeply_and_releases_the_old_text) {
    quib_variant a = make_text("first");
    char* before = a.value.s;
    const quib_variant& same = a;
    // Self-assignment must keep the block; freeing it before copying would leave the value
    // pointing at released memory.
    a = same;  // self-assignment keeps the block
    EXPECT_EQ(a.value.s, before);
    EXPECT_STREQ(a.value.s, "first");

    auto source = std::make_unique<quib_variant>();
    // Giving capacity 100 makes the source's block differ from the copy's, so capacity shows which
    // block the copy owns.
    set_text(*source, "second", 100);
    a = *source;  // string over string: the old block goes
    EXPECT_NE(a.value.s, source->value.s);
    EXPECT_STREQ(a.value.s, "second");
    // The copy is sized to the text, so "second" gives 6 rather than the source's 100.
    EXPECT_EQ(a.capacity, 6);  // the copy's own block, not the source's
    EXPECT_FALSE(a.is_null);
    EXPECT_EQ(a.type, field_info::type_string);

    quib_variant copied(*source);  // copy construction duplicates too
    EXPECT_NE(copied.value.s, source->value.s);
    EXPECT_EQ(copied.capacity, 6);

    // The source lives on the heap so it can be destroyed here, before the copies are read.
    source.reset();
    EXPECT_STREQ(a.value.s, "second");
    EXPECT_STREQ(copied.value.s, "second");

    // Non-string over string, string over non-string.
    a = make_i32(7);
    EXPECT_EQ(a.type, field_info::type_int32);
    EXPECT_EQ(a.value.i32, 7);
    a = copied;
    EXPECT_STREQ(a.value.s, "second");

    // Non-string copies carry the raw 64-bit payload and the milliseconds flag unchanged.
    const quib_variant when = make(field_info::type_time, 1325376000123, true);
    quib_variant b;
    b = when;
    EXPECT_FALSE(b.is_null);
    EXPECT_EQ(b.type, field_info::type_time);
    EXPECT_EQ(b.value.i64, 1325376000123);
    EXPECT_TRUE(b.milliseconds);
}

TEST(values_variant, copies_share_no_block_inside_containers) {
    std::vector<quib_variant> values;
    // Fifty pushes make the vector grow several times, copying or moving every element; each value
    // must still read back its own number.
    for (int i = 0; i < 50; ++i) values.push_back(make_text(std::to_string(i).c_str()));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(std::string(values[i].value.s), std::to_string(i));
}

TEST(values_field_info, copies_keep_every_member) {
    field_info f;
    f.index = 3;
    f.key_index = 1;
    // 1 << 40 needs more than 32 bits, so a narrowed copy of size would show.
    f.size = 1LL << 40;
    f.flags = 3;
    f.type = field_info::type_string;
    // 39 'n' characters plus the NUL fill all 40 bytes of name, so a copy that dropped part of the
    // array would fail the comparison.
    std::memset(f.name, 'n', sizeof f.name);
    f.name[39] = '\0';
    f.wire_kind = 14;

    const field_info copy(f);
    field_info assigned;
    assigned = f;
    for (const field_info* g : {&copy, static_cast<const field_info*>(&assigned)}) {
        EXPECT_EQ(g->index, 3);
        EXPECT_EQ(g->key_index, 1);
        EXPECT_EQ(g->size, 1LL << 40);
        EXPECT_EQ(g->flags, 3);
        EXPECT_EQ(g->type, field_info::type_string);
        EXPECT_EQ(std::string(g->name), std::string(39, 'n'));
        EXPECT_EQ(g->wire_kind, 14);
    }

    // Assigning a shorter name afterwards must still produce the new text.
    std::strcpy(f.name, "BID");
    assigned = f;
    EXPECT_STREQ(assigned.name, "BID");
}

TEST(values_proxy_settings, reserved_starts_at_5_and_is_copied) {
    proxy_settings p;
    // A default-constructed proxy_settings starts reserved at 5, and a copy of a fresh one keeps
    // that 5 rather than resetting it.
    EXPECT_EQ(p.reserved, 5);

    p.type = proxy_http;
    std::strcpy(p.host, "proxy.example");
    p.port = 3128;
    std::strcpy(p.user, "alice");
    std::strcpy(p.password, "secret");
    p.reserved = 9;

    const proxy_settings copy(p);
    proxy_settings assigned;
    assigned = p;
    for (const proxy_settings* q : {&copy, static_cast<const proxy_settings*>(&assigned)}) {
        EXPECT_EQ(q->type, proxy_http);
        EXPECT_STREQ(q->host, "proxy.example");
        EXPECT_EQ(q->port, 3128);
        EXPECT_STREQ(q->user, "alice");
        EXPECT_STREQ(q->password, "secret");
        EXPECT_EQ(q->reserved, 9);
    }

    proxy_settings fresh;
    const proxy_settings fresh_copy(fresh);
    EXPECT_EQ(fresh_copy.reserved, 5);
}

}  // namespace
}}}
