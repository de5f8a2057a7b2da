/*
 * Drives the session's field-set parser and value decoder directly on byte strings, with no
 * connection. `parse` and `decode`/`decode_as` copy the bytes into a message_buffer and call
 * parse_field_set or decode_field. `decode_as` returns how many bytes the decoder consumed and
 * records whether the buffer ended up marked malformed. The fixture's string_dictionary lasts for
 * a whole test, so a text defined by one decode can be named by a later one. Tests that depend on
 * the clock or TZ change them through set_clock_for_tests and set_tz, and TearDown restores both.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "client/client_impl.h"
#include "platform/platform.h"
#include "request/field_set_definition.h"
#include "request/request_impl.h"
#include "session/limits.h"
#include "session/server_time.h"
#include "session/session_impl.h"
#include "support/recording_host.h"
#include "support/session_fixture.h"
#include "support/wire.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using t::from_hex;
using bytes = std::vector<std::uint8_t>;

// A value as the host would print it, with "null" for a null value.
std::string shown(const quib_variant& v) {
    // A null value prints as "null" without calling to_string. Otherwise to_string writes into a
    // 1000-character buffer.
    if (v.is_null) return "null";
    char text[1000];
    v.to_string(text, sizeof text);
    return text;
}

class fields_test : public ::testing::Test {
protected:
    // The test clock is always removed. TZ is restored only if set_tz ran. An empty saved text
    // means TZ had no value, so it is unset instead of set to an empty string, and tzset reloads
    // the zone.
    void TearDown() override {
        platform::set_clock_for_tests(nullptr);
        if (saved_tz_) {
            if (saved_tz_->empty())
                unsetenv("TZ");
            else
                setenv("TZ", saved_tz_->c_str(), 1);
            tzset();
        }
    }

    void set_tz(const char* tz) {
        // Only the first call saves TZ, so however many zones a test sets, TearDown restores the
        // one from before the test.
        if (!saved_tz_) saved_tz_ = std::make_unique<std::string>(getenv("TZ") ? getenv("TZ") : "");
        setenv("TZ", tz, 1);
        tzset();
    }

    std::shared_ptr<field_set_definition_impl> parse(const bytes& reply) {
        bytes copy = reply;
        message_buffer msg(copy.data(), copy.size(), copy.size());
        return session.parse_field_set(msg);
    }

    // Decodes one value of the given wire kind; returns the bytes consumed.
    std::size_t decode(std::int32_t wire_kind, std::int64_t size, const bytes& data, quib_variant& value,
                       std::int64_t base = 0) {
        // The field carries only the wire kind and size. Everything else stays at its default.
        field_info field;
        field.wire_kind = wire_kind;
        field.size = size;
        return decode_as(field, data, value, base);
    }
    std::size_t decode_as(const field_info& field, const bytes& data, quib_variant& value, std::int64_t base = 0) {
        bytes copy = data;
        message_buffer msg(copy.data(), copy.size(), copy.size());
        // The dictionary and the time base go along. The base only matters for date-time kinds.
        session.decode_field(msg, field, value, dictionary, base);
        malformed = msg.malformed();
        return msg.consumed();
    }

    client_impl client{nullptr, false};
    t::recording_host events;
    // The session is built over `client` and `events`, both declared before it, so both exist
    // while it does.
    t::offline_session session{client, &events};
    string_dictionary dictionary;
    bool malformed = false;

private:
    std::unique_ptr<std::string> saved_tz_;
};

TEST_F(fields_test, a_field_set_reply_becomes_a_definition) {
    // The leading byte becomes first_byte, here 0. ABC is the one key, with flags 2, so key_fields
    // lists index 0.
    auto set = parse(from_hex("00 83 41 42 43 47 8C 82 50 58 06 88"));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->first_byte, 0);
    ASSERT_EQ(set->count, 2u);
    ASSERT_EQ(set->fields, set->field_storage.data());
    EXPECT_EQ(set->key_fields, std::vector<std::uint64_t>{0});
    const field_info& abc = set->fields[0];
    EXPECT_STREQ(abc.name, "ABC");
    EXPECT_EQ(abc.index, 0);
    EXPECT_EQ(abc.flags, 2);
    EXPECT_EQ(abc.key_index, 0);
    EXPECT_EQ(abc.wire_kind, 7);
    EXPECT_EQ(abc.type, field_info::type_string);
    EXPECT_EQ(abc.size, 12);
    const field_info& px = set->fields[1];
    EXPECT_STREQ(px.name, "PX");
    EXPECT_EQ(px.index, 1);
    EXPECT_EQ(px.flags, 0);
    EXPECT_EQ(px.wire_kind, 6);
    EXPECT_EQ(px.type, field_info::type_double);
    EXPECT_EQ(px.size, 8);
}

TEST_F(fields_test, descriptors_give_kind_type_flags_and_size) {
    const struct {
        const char* entry;  // after the name "A"
        std::int32_t wire_kind;
        field_info::field_type type;
        std::int32_t flags;
        std::int64_t size;
    } cases[] = {
        {"4F 08 80", 8, field_info::type_datetime, 2, 0},   // extended kind byte
        {"8E 8A", 14, field_info::type_string, 1, 20},      // binary: shown as 2 digits a byte
        {"0A 85", 10, field_info::type_text, 0, 5},         // text keeps its description type
        {"09 83", 9, field_info::type_string, 0, 3},        // list
        {"0D 00", 13, field_info::type_string, 0, 0},       // dictionary; null size counts as 0
        {"CF 05 81", 5, static_cast<field_info::field_type>(5), 3, 1},  // kind without a decoder
        {"3B 81", 11, field_info::type_time, 0, 1},         // bits 4-5 ignored
    };
    // Each descriptor follows a one-field header and the name "A". The resulting kind, type, flags
    // and size are read back from field 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        bytes reply = from_hex("00 81 41");
        const bytes entry = from_hex(c.entry);
        reply.insert(reply.end(), entry.begin(), entry.end());
        auto set = parse(reply);
        ASSERT_TRUE(set);
        ASSERT_EQ(set->count, 1u);
        EXPECT_EQ(set->fields[0].wire_kind, c.wire_kind);
        EXPECT_EQ(set->fields[0].type, c.type);
        EXPECT_EQ(set->fields[0].flags, c.flags);
        EXPECT_EQ(set->fields[0].size, c.size);
    }
}

TEST_F(fields_test, key_fields_are_numbered_in_order_of_arrival) {
    // Four fields, keys at positions 1 and 3.
    auto set = parse(from_hex("07 81 41 07 80  81 42 47 80  81 43 07 80  81 44 47 80"));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->first_byte, 7);
    ASSERT_EQ(set->count, 4u);
    EXPECT_EQ(set->key_fields, (std::vector<std::uint64_t>{1, 3}));
    const std::int32_t key_index[] = {0, 0, 0, 1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(set->fields[i].key_index, key_index[i]) << i;

    // With a single field, storage is trimmed to one description.
    auto none = parse(from_hex("00 81 41 07 80"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->key_fields.empty());
    EXPECT_EQ(none->field_storage.size(), 1u);
}

TEST_F(fields_test, a_set_past_200_fields_keeps_every_description) {
    bytes reply = {0x00};
    // Names repeat every ten fields and parsing still succeeds, so repeated names are not refused.
    // Even fields are strings and odd ones are int32.
    for (int i = 0; i < 250; ++i) {
        const char name[] = {'F', static_cast<char>('0' + i % 10)};
        reply.insert(reply.end(), {0x82, static_cast<std::uint8_t>(name[0]), static_cast<std::uint8_t>(name[1])});
        reply.push_back(static_cast<std::uint8_t>(i % 2 ? 0x03 : 0x07));  // int32 or string
        reply.push_back(0x84);
    }
    auto set = parse(reply);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->count, 250u);
    for (int i = 0; i < 250; ++i) {
        EXPECT_EQ(set->fields[i].index, i);
        EXPECT_EQ(set->fields[i].wire_kind, i % 2 ? 3 : 7);
    }
    // Values of fields past 200 decode by their own kinds.
    quib_variant value;
    // Field 201 is odd, so it decodes as int32. Field 248 is even, so it decodes as a string.
    EXPECT_EQ(decode_as(set->fields[201], from_hex("87"), value), 1u);
    EXPECT_EQ(shown(value), "7");
    EXPECT_EQ(decode_as(set->fields[248], from_hex("81 41"), value), 2u);
    EXPECT_EQ(shown(value), "A");
}

TEST_F(fields_test, a_field_set_reply_that_cannot_be_read_is_refused) {
    const std::string name39(39, 'N');
    const std::string name40(40, 'N');
    auto with_name = [](const std::string& name) {
        // The byte after the leading zero is 0x80 OR-ed with the name length, for example 0xA8 for
        // 40.
        std::string reply = std::string(1, '\0') + static_cast<char>(0x80 | name.size()) + name + "\x07\x80";
        return bytes(reply.begin(), reply.end());
    };
    auto many_fields = [](std::size_t n) {
        bytes reply{0};
        for (std::size_t i = 0; i < n; ++i) reply.insert(reply.end(), {0x80, 0x07, 0x80});
        return reply;
    };
    // A 39-character name is accepted whole. The cases below refuse 40.
    auto fits = parse(with_name(name39));
    ASSERT_TRUE(fits);
    EXPECT_EQ(std::string(fits->fields[0].name), name39);
    EXPECT_TRUE(t::session_errors(events).empty());

    const struct {
        const char* what;
        bytes reply;
        const char* error;
    } cases[] = {
        {"name of 40", with_name(name40), "field name too long"},
        {"no leading byte", {}, "malformed field set"},
        {"name cut off", from_hex("00 85 41 42"), "malformed field set"},
        {"no descriptor", from_hex("00 81 41"), "malformed field set"},
        {"no extended kind", from_hex("00 81 41 0F"), "malformed field set"},
        {"size cut off", from_hex("00 81 41 07 40"), "malformed field set"},
        {"unreadable name", from_hex("00 06 41 07 80"), "malformed field set"},
        {"too many fields", many_fields(limits::field_set_fields + 1), "too many fields in field set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // parse_field_set returns nothing and writes its reason to `broken`. Each case must give
        // exactly the expected text.
        const char* broken = nullptr;
        bytes reply = c.reply;
        message_buffer msg(reply.data(), reply.size(), reply.size());
        EXPECT_FALSE(session.parse_field_set(msg, &broken));
        EXPECT_STREQ(broken, c.error);
    }
    // Exactly limits::field_set_fields fields parse, and one more is refused.
    auto most = parse(many_fields(limits::field_set_fields));
    ASSERT_TRUE(most);
    EXPECT_EQ(most->count, limits::field_set_fields);
    // The parser only reports; what it found costs the request, not the
    // connection (see the reply tests).
    EXPECT_TRUE(t::session_errors(events).empty());
    EXPECT_TRUE(session.disconnects.empty());
}

TEST_F(fields_test, values_decode_by_wire_kind) {
    const struct {
        const char* what;
        std::int32_t wire_kind;
        std::int64_t size;
        const char* data;
        field_info::field_type type;
        const char* shown;  // "null" for a null value
        std::size_t consumed;
    } cases[] = {
        {"bool false", 0, 0, "80", field_info::type_bool, "false", 1},
        {"bool true", 0, 0, "82", field_info::type_bool, "true", 1},
        {"bool null", 0, 0, "00", field_info::type_bool, "null", 1},
        {"int16 70000 keeps the low 16 bits", 2, 0, "30 8B 08", field_info::type_int16, "4464", 3},
        {"int32 keeps the low 32 bits", 3, 0, "02 FF FF FF FF 01 00", field_info::type_int32, "-1", 7},
        {"decimal", 6, 0, "39 81 01 FE", field_info::type_double, "123.450000", 4},
        {"decimal with null mantissa", 6, 0, "00 FE", field_info::type_double, "null", 1},
        {"string", 7, 0, "83 41 42 43", field_info::type_string, "ABC", 4},
        {"empty string", 7, 0, "80", field_info::type_string, "", 1},
        {"null string", 7, 0, "00", field_info::type_string, "null", 1},
        {"text", 10, 0, "82 68 69", field_info::type_string, "hi", 3},
        {"dictionary definition", 13, 0, "80 85 83 45 55 52", field_info::type_string, "EUR", 6},
        {"binary", 14, 0, "83 01 02 0A", field_info::type_string, "0a0201", 4},
        {"list cut to size", 9, 2, "83 80 81 81 41 00 80 82 81 42", field_info::type_string, "A,", 10},
        {"list whose last item is null", 9, 10, "83 80 81 81 41 80 82 81 42 00", field_info::type_string, "null", 10},
        {"list of no items", 9, 10, "80", field_info::type_string, "", 1},
        {"list skipping a null item", 9, 10, "83 80 81 81 41 00 80 82 81 42", field_info::type_string, "A,B", 10},
        {"kind without decoder", 5, 0, "81 82", field_info::type_bool, "null", 0},
        {"kind 255", 255, 0, "81", field_info::type_bool, "null", 0},
    };
    // Every case must leave the buffer not malformed. Kinds without a decoder consume no bytes and
    // leave a null value of type 0. A list's text is cut to its size even though all its bytes are
    // read. A null item before the end is skipped, while a null last item makes the whole value
    // null.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quib_variant value;
        EXPECT_EQ(decode(c.wire_kind, c.size, from_hex(c.data), value), c.consumed);
        EXPECT_FALSE(malformed);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(shown(value), c.shown);
        // A null string value must not keep a pointer to a block.
        if (value.is_null && value.type == field_info::type_string) {
            EXPECT_EQ(value.value.s, nullptr);
        }
    }
}

TEST_F(fields_test, a_list_with_a_null_count_stays_of_its_former_type) {
    quib_variant value;
    // The value first becomes an int32. A list with a null count then makes it null but leaves the
    // type as int32.
    decode(3, 0, from_hex("87"), value);
    EXPECT_EQ(decode(9, 10, from_hex("00"), value), 1u);
    EXPECT_TRUE(value.is_null);
    EXPECT_EQ(value.type, field_info::type_int32);
}

TEST_F(fields_test, a_list_never_grows_past_its_limit) {
    // One long definition, then items naming it: the text stops growing.
    bytes data = from_hex("85 80 81 20 E2 04");  // 5 items; the first defines key 1 with 40000 bytes
    data.insert(data.end(), 40000, 'x');
    data.insert(data.end(), {0x81, 0x81, 0x81, 0x81});
    quib_variant value;
    // Even with a size of 2^40, the text stops at 65536 characters, yet every byte of the data is
    // still consumed.
    EXPECT_EQ(decode(9, std::int64_t(1) << 40, data, value), data.size());
    ASSERT_FALSE(value.is_null);
    EXPECT_EQ(std::string(value.value.s).size(), 65536u);

    // Items promised but missing: the message is malformed, not read on.
    decode(9, 10, from_hex("85 80 81 81 41"), value);
    EXPECT_TRUE(malformed);
}

TEST_F(fields_test, dictionary_texts_resolve_in_later_values) {
    quib_variant value;
    // The definition stays in the fixture's dictionary, so the next decode resolves the reference.
    // A reference never defined gives an empty string, not null.
    decode(13, 0, from_hex("80 85 83 45 55 52"), value);
    decode(13, 0, from_hex("85"), value);
    EXPECT_EQ(shown(value), "EUR");
    decode(13, 0, from_hex("87"), value);  // never defined
    EXPECT_EQ(shown(value), "");
}

TEST_F(fields_test, times_count_from_their_bases) {
    const struct {
        const char* what;
        std::int32_t wire_kind;
        const char* data;
        std::int64_t base;
        bool milliseconds;
        std::int64_t stored;
        field_info::field_type type;
    } cases[] = {
        {"date-time 1500", 8, "5C 17", 0, false, 1325376001, field_info::type_datetime},
        {"date-time 1500 in ms", 8, "5C 17", 0, true, 1325376001500, field_info::type_datetime},
        {"date-time -1500", 8, "64 E8", 0, false, 1325375999, field_info::type_datetime},
        {"date-time from a base", 8, "5C 17", 86400000, false, 1325462401, field_info::type_datetime},
        {"date 0", 12, "80", 1234567, false, 1325376000, field_info::type_date},
        {"date 0 in ms", 12, "80", 0, true, 1325376000000, field_info::type_date},
    };
    // Compared with the zero-base case, 1500 ms stores one more second and -1500 ms one less, so
    // the seconds are cut toward zero. A base of 86400000 ms adds 86400 seconds. A date ignores
    // its base: with base 1234567 it stores the same seconds as the millisecond case does divided
    // by 1000.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client.set_use_milliseconds(c.milliseconds);
        quib_variant value;
        decode(c.wire_kind, 0, from_hex(c.data), value, c.base);
        ASSERT_FALSE(value.is_null);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.milliseconds, c.milliseconds);
        EXPECT_EQ(value.value.i64, c.stored);
    }
    client.set_use_milliseconds(false);
    quib_variant value;
    // A null date-time keeps its type.
    decode(8, 0, from_hex("00"), value);
    EXPECT_TRUE(value.is_null);
    EXPECT_EQ(value.type, field_info::type_datetime);
}

// 2024-03-12 23:30:00 UTC, then a second later.
std::time_t late_evening() { return 1710286200; }
// One second past late_evening, so the second decode sees a different clock reading.
std::time_t a_second_later() { return 1710286201; }

// The stored time is midnight UTC of the local date plus the offset, with 1500 ms cut to 1 second.
// Changing the zone moves the local date, and so the result, by 86400.
TEST_F(fields_test, a_time_of_day_counts_from_midnight_utc_of_the_local_date) {
    const std::int64_t march_12 = 1710201600;  // 2024-03-12 00:00:00 UTC
    quib_variant value;
    set_tz("UTC0");
    platform::set_clock_for_tests(late_evening);
    decode(11, 0, from_hex("5C 17"), value);  // 1500 ms
    ASSERT_FALSE(value.is_null);
    EXPECT_EQ(value.type, field_info::type_time);
    EXPECT_EQ(value.value.i64, march_12 + 1);

    // Nine hours east of UTC it is the 13th already.
    set_tz("JST-9");
    platform::set_clock_for_tests(a_second_later);
    decode(11, 0, from_hex("5C 17"), value);
    EXPECT_EQ(value.value.i64, march_12 + 86400 + 1);
}

TEST_F(fields_test, string_values_reuse_their_blocks) {
    quib_variant value;
    // The capacity equals the text length, 13 here.
    session.set_string_value(value, "a longer text");
    value.is_null = false;
    char* block = value.value.s;
    EXPECT_EQ(value.capacity, 13);

    // A shorter text reuses the same block and leaves the capacity at 13. A longer one raises the
    // capacity to its own length, 25.
    session.set_string_value(value, "short");
    EXPECT_EQ(value.value.s, block);
    EXPECT_EQ(value.capacity, 13);
    EXPECT_STREQ(value.value.s, "short");

    session.set_string_value(value, "a text longer than before");
    EXPECT_EQ(value.capacity, 25);
    EXPECT_STREQ(value.value.s, "a text longer than before");

    // Decoding into the same variant keeps the block too.
    block = value.value.s;
    // Three characters fit the 25-character block, so decoding keeps it. A null decode leaves no
    // pointer.
    decode(7, 0, from_hex("83 41 42 43"), value);
    EXPECT_EQ(value.value.s, block);
    decode(7, 0, from_hex("00"), value);
    EXPECT_TRUE(value.is_null);
    EXPECT_EQ(value.value.s, nullptr);
}

TEST_F(fields_test, record_keys_join_the_key_fields) {
    // Five string fields; keys chosen per case.
    auto make_set = [](std::vector<int> keys) {
        auto set = std::make_shared<field_set_definition_impl>();
        field_set_filler filler(*set);
        for (int i = 0; i < 5; ++i) {
            field_info& f = filler.add_field();
            f.wire_kind = 7;
            f.type = field_info::type_string;
            for (int k : keys)
                if (k == i) {
                    f.flags = field_info::flag_key;
                    filler.add_key(f);
                }
        }
        filler.finish();
        return set;
    };
    // Each value points at a field of the given set by index and holds its text as non-null.
    auto record = [this](const field_set_definition_impl& set, std::vector<std::pair<int, const char*>> values) {
        std::vector<field_value> out(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            out[i].field = &set.fields[values[i].first];
            session.set_string_value(out[i].value, values[i].second);
            out[i].value.is_null = false;
        }
        return out;
    };
    std::string key = "stale";

    auto keys_0_2 = make_set({0, 2});
    auto values = record(*keys_0_2, {{0, "A"}, {1, "B"}});
    // The key fields' texts are joined with "/". Field 2 has no value, so it shows as "<NULL>".
    session.make_record_key(*keys_0_2, values.data(), values.size(), key);
    EXPECT_EQ(key, "A/<NULL>");

    auto no_keys = make_set({});
    // With no keys the result is empty, replacing "stale" instead of appending to it.
    session.make_record_key(*no_keys, values.data(), values.size(), key);
    EXPECT_EQ(key, "");

    auto keys_3_4 = make_set({3, 4});
    values = record(*keys_3_4, {{0, "a"}, {1, "b"}, {2, "c"}, {3, "D"}, {4, "E"}});
    session.make_record_key(*keys_3_4, values.data(), values.size(), key);
    EXPECT_EQ(key, "D/E");

    // Only the first count values belong to the record.
    session.make_record_key(*keys_3_4, values.data(), 4, key);
    EXPECT_EQ(key, "D/<NULL>");
}

}  // namespace
}}}
