/*
 * Drives an offline session's receive handlers directly with hand-built or file-read wire bytes,
 * with no socket: table replies, compressed tables and texts, updates, frame parsing and NewsML
 * extraction. The data_test fixture owns a client, a recording logger and an offline session bound
 * to both. make_request registers a request and fetches the session's shared instance by id,
 * give_fields attaches a field set without any server reply, and table, update and text hand a
 * payload to the matching handler. request_recorder turns each host callback into a line, so tests
 * compare what the host heard with what the session counted, refused, pooled or kept.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>
#include <zlib.h>

#include "client/client_impl.h"
#include "client/traffic_statistics.h"
#include "request/field_set_definition.h"
#include "request/request_impl.h"
#include "session/limits.h"
#include "session/session_impl.h"
#include "support/recording_host.h"
#include "support/session_fixture.h"
#include "support/wire.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using t::cat;
using t::from_hex;
using bytes = std::vector<std::uint8_t>;

// Writes v with the library's own encoder into a 9-byte buffer, then cuts it to the bytes written,
// so messages start with exactly the bytes the client reads.
bytes uvarint(std::uint64_t v) {
    bytes out(9);
    message_buffer msg(out.data(), out.size(), 0);
    msg.put_uvarint(v);
    out.resize(msg.size());
    return out;
}

std::string read_file(const std::string& name) {
    // Reads the whole file from the test data directory in binary mode.
    std::ifstream in(std::string(QUIB_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    // A missing file is reported as a failure but still yields an empty string, so callers that
    // need content assert it is not empty.
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bytes read_bytes(const std::string& name) {
    const std::string data = read_file(name);
    return bytes(data.begin(), data.end());
}

// zlib's own compressor, for texts written in the tests.
bytes compress_text(const std::string& text) {
    // compressBound gives zlib's worst-case size for the input; compress2 at level 6 writes the
    // real size back into size, and the vector is cut to it.
    uLongf size = compressBound(text.size());
    bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6), Z_OK);
    out.resize(size);
    return out;
}

// A text reply: compressed length, then the stream.
bytes text_reply(const bytes& stream) { return cat({uvarint(stream.size()), stream}); }

// Records what the host is told, one line per call.
struct request_recorder : irequest_events {
    // Every event but a record or a text becomes one short line in calls, in the order the host
    // heard it.
    void on_closed(irequest*) override { calls.push_back("closed"); }
    void on_error(irequest*, int status, const char* text) override {
        calls.push_back("error " + std::to_string(status) + " " + text);
    }
    void on_table_begin(irequest*, std::int64_t num_rec, bool table_flag) override {
        // num_rec is printed signed, so a count too large for it shows as -1; " flag" marks the
        // table flag.
        calls.push_back("begin " + std::to_string(num_rec) + (table_flag ? " flag" : ""));
    }
    void on_table_end(irequest*) override { calls.push_back("end"); }
    void on_subscription_notice(irequest*) override { calls.push_back("notice"); }
    void on_field_set(irequest*, const field_set_definition_impl*) override { calls.push_back("field set"); }
    void on_record(irequest* request, std::uint64_t recid, const char* key, const field_value* values,
                   std::uint64_t count, int action) override {
        // Counted even when keep_records is false, so large tests check the number without
        // building lines.
        ++records;
        // Once one record arrives outside a session callback this stays false; session must be set
        // before the first record.
        in_callback_seen = in_callback_seen && session->is_in_callback();
        if (!keep_records) return;
        std::ostringstream line;
        // A line is "record", the id, the key, the action, then index=value pairs with "null" for
        // null values; each value is rendered through a 1000-byte buffer.
        line << "record " << recid << " " << key << " " << action << " [";
        char text[1000];
        for (std::uint64_t i = 0; i < count; ++i) {
            values[i].value.to_string(text, sizeof text);
            line << (i ? " " : "") << values[i].field->index << "=" << (values[i].value.is_null ? "null" : text);
        }
        line << "]";
        calls.push_back(line.str());
        (void)request;
    }
    // Texts go to their own list, not to calls.
    void on_text(irequest*, const char* text) override { texts.push_back(text); }

    session_impl* session = nullptr;
    std::vector<std::string> calls;
    std::vector<std::string> texts;
    std::uint64_t records = 0;
    bool keep_records = true;
    bool in_callback_seen = true;
};

// A field for give_fields: its wire kind, which is also cast to its type, and whether it is a key.
struct field_description {
    std::int32_t wire_kind;
    bool key;
};

class data_test : public ::testing::Test {
protected:
    void SetUp() override {
        // The recorder checks is_in_callback on this session, and the client logs to events, which
        // expect_refused reads.
        host.session = &session;
        client.set_logger(&events);
    }
    // Freeing the pool's large blocks makes the allocator keep big blocks on
    // its heap from then on; tests that later measure the address space
    // expect the allocator of a fresh process.
    void TearDown() override {
        client.set_logger(nullptr);  // the host goes before the client
        // 128 KiB is glibc's starting threshold; setting it explicitly also stops glibc from
        // moving it after later frees.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    }

    // Creates a request with query "q" and the recorder as its events, then returns the shared
    // instance the session keeps under the new id, so tests can reach its internals.
    std::shared_ptr<request_impl> make_request(int format, bool subscribe = false) {
        irequest* created = nullptr;
        EXPECT_EQ(session.create_request(&created, "q", format, subscribe, &host), 0);
        return session.requests.at(created->get_id());
    }

    static void give_fields(request_impl& request, const std::vector<field_description>& descriptions) {
        // A fresh set filled field by field: every field gets size 100, and key fields get the key
        // flag and a place in the key list in order. finish() completes the set before it is
        // attached; the request keeps it alive through field_set_owner and reads it through
        // field_set.
        auto set = std::make_shared<field_set_definition_impl>();
        field_set_filler filler(*set);
        for (const field_description& description : descriptions) {
            field_info& field = filler.add_field();
            field.wire_kind = description.wire_kind;
            field.type = static_cast<field_info::field_type>(description.wire_kind);
            field.size = 100;
            if (description.key) {
                field.flags = field_info::flag_key;
                filler.add_key(field);
            }
        }
        filler.finish();
        request.field_set_owner = set;
        request.field_set = set.get();
    }

    std::shared_ptr<request_impl> table_request(const std::vector<field_description>& descriptions, bool subscribe = false) {
        auto request = make_request(format_table, subscribe);
        give_fields(*request, descriptions);
        return request;
    }

    // The reply after its request id and status.
    void table(const std::shared_ptr<request_impl>& request, bytes payload) {
        // The handler takes its request from reply_status, which the tests set in place of a
        // reply's request id.
        session.reply_status.request = request;
        message_buffer msg(payload.data(), payload.size(), payload.size());
        session.on_table_data(session.reply_status, msg);
    }
    void update(bytes payload) {
        message_buffer msg(payload.data(), payload.size(), payload.size());
        // on_update reads the subscription id from the payload itself, so callers put uvarint(id)
        // first.
        session.on_update(msg);
    }
    void text(const std::shared_ptr<request_impl>& request, bytes payload) {
        session.reply_status.request = request;
        message_buffer msg(payload.data(), payload.size(), payload.size());
        session.on_text_data(session.reply_status, msg);
    }

    // The buffer this session borrows next: proves what went back to the pool.
    pooled_buffer* seed_pool() {
        // Acquiring and releasing one buffer leaves it next in line for this session; next_pooled
        // does the same later, and getting the same pointer back shows that every buffer taken in
        // between went back.
        pooled_buffer* buffer = client.get_buffer_pool().acquire(&session, 1);
        client.get_buffer_pool().release(&session, buffer);
        return buffer;
    }
    pooled_buffer* next_pooled() {
        pooled_buffer* buffer = client.get_buffer_pool().acquire(&session, 1);
        client.get_buffer_pool().release(&session, buffer);
        return buffer;
    }

    // The reply failed its request alone: on_error last, the session and
    // its connection untouched.
    void expect_refused(const std::shared_ptr<request_impl>& request, const char* text) {
        // Checks that the error was the host's last call, that the request is failed and no longer
        // awaiting a reply, that the session had no errors or disconnects and that the log holds
        // the text; then drops the error line so the caller compares only the calls before it.
        ASSERT_FALSE(host.calls.empty());
        EXPECT_EQ(host.calls.back(), std::string("error -1 Protocol error: ") + text);
        EXPECT_TRUE(request->failed);
        EXPECT_FALSE(request->awaiting_response);
        EXPECT_TRUE(t::session_errors(events).empty());
        EXPECT_TRUE(session.disconnects.empty());
        EXPECT_TRUE(events.has_log(std::string("Protocol error: ") + text, 3));
        host.calls.pop_back();
    }

    // Declared before events and session and so destroyed after them: the session is built from
    // the client and events and is destroyed first.
    client_impl client{nullptr, false};
    t::recording_host events;
    t::offline_session session{client, &events};
    request_recorder host;
};

using strings = std::vector<std::string>;

// ---- table replies ----

TEST_F(data_test, a_table_without_rows_announces_its_count) {
    // One string key field; the reply has no rows.
    auto request = table_request({{7, true}});
    table(request, from_hex("80 00 82"));
    // The announced count and the table flag, then end, with no record between.
    EXPECT_EQ(host.calls, (strings{"begin 2 flag", "end"}));
    EXPECT_TRUE(request->get_table_flag());

    table(request, from_hex("00 80 0F FF FF FF 1F"));  // 4294967295 records
    // That count is shown as -1, and this reply leaves the table flag cleared.
    EXPECT_EQ(host.calls.at(2), "begin -1");
    EXPECT_FALSE(request->get_table_flag());
}

TEST_F(data_test, a_row_reaches_the_host_with_its_key) {
    auto request = table_request({{7, true}});
    // Record 5 with key AB, action 3 and field 0 set to AB; the key is also kept under the record
    // id in record_keys.
    table(request, from_hex("80 80 81 85 81 80 82 41 42"));
    EXPECT_EQ(host.calls, (strings{"begin 1 flag", "record 5 AB 3 [0=AB]", "end"}));
    EXPECT_EQ(request->record_keys.at(5), "AB");
    // The record came inside a session callback, which is over once the handler returns.
    EXPECT_TRUE(host.in_callback_seen);
    EXPECT_FALSE(session.is_in_callback());
    // One message, one record, one field.
    EXPECT_EQ(session.session_statistics.messages, 1u);
    EXPECT_EQ(session.session_statistics.records, 1u);
    EXPECT_EQ(session.session_statistics.fields, 1u);
}

TEST_F(data_test, record_ids_add_up_their_deltas_within_one_reply) {
    auto request = table_request({{3, false}});
    // Record ids are running sums of signed deltas, 0 + 5, 5 + 1 and 6 - 2, giving 5, 6 and 4; the
    // second reply sums from 0 again, so its +1 gives 1. The key is empty because the only field
    // is not a key.
    table(request, from_hex("80 80 83  85 80  81 80  FE 80"));
    table(request, from_hex("80 80 81  81 80"));  // the next reply starts from 0 again
    EXPECT_EQ(host.calls, (strings{"begin 3 flag", "record 5  3 []", "record 6  3 []", "record 4  3 []", "end",
                                   "begin 1 flag", "record 1  3 []", "end"}));
}

TEST_F(data_test, table_date_times_count_from_the_replys_reference_time) {
    auto request = table_request({{8, false}, {3, true}});
    session.reference_time = 999999;  // the session's base is for updates only
    // Reference time 1000 ms; one row: fid 1 = 7, fid 0 = +499 ms.
    table(request, from_hex("80 68 0F 81  81 82 81 87 80 73 07"));
    ASSERT_EQ(host.records, 1u);
    // The row sends field 1 first, so values[1] holds field index 0.
    const field_value& v = request->record.values[1];
    EXPECT_EQ(v.field->index, 0);
    // The stored value is whole seconds: 1325376000 + 1499 / 1000 = 1325376001, from the reply's
    // 1000 ms and not the session's 999999.
    EXPECT_EQ(v.value.value.i64, 1325376001);  // 1499 ms
}

TEST_F(data_test, a_request_without_events_is_still_decoded_and_keyed) {
    irequest* created = nullptr;
    // nullptr as events: nothing is told, yet the row is decoded, keyed and counted.
    ASSERT_EQ(session.create_request(&created, "q", format_table, false, nullptr), 0);
    auto request = session.requests.at(created->get_id());
    give_fields(*request, {{7, true}});
    table(request, from_hex("80 80 81 85 81 80 82 41 42"));
    EXPECT_EQ(request->record_keys.at(5), "AB");
    EXPECT_EQ(session.session_statistics.records, 1u);
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(data_test, rows_reuse_their_storage_from_reply_to_reply) {
    auto request = table_request({{7, true}, {7, false}});
    // The recorder counts without building lines, so only the client's own storage is compared.
    host.keep_records = false;
    const bytes reply = from_hex("80 80 81 85 82 80 82 41 42 81 8A 30 31 32 33 34 35 36 37 38 39");
    table(request, reply);
    const field_value* values = request->record.values;
    const char* key_block = request->record_keys.at(5).data();
    const char* text_blocks[] = {values[0].value.value.s, values[1].value.value.s};
    // Three more identical replies must leave the values array, both text blocks and the key block
    // where they were.
    for (int i = 0; i < 3; ++i) table(request, reply);
    EXPECT_EQ(request->record.values, values);
    EXPECT_EQ(values[0].value.value.s, text_blocks[0]);
    EXPECT_EQ(values[1].value.value.s, text_blocks[1]);
    EXPECT_EQ(request->record_keys.at(5).data(), key_block);
    // The first reply plus three.
    EXPECT_EQ(host.records, 4u);
}

// One unusually large value leaves nothing of its size behind: the storage
// it took (its text block, the decoder's scratch text, a dictionary entry
// it replaced) goes back once its message is delivered, and a destroyed
// request keeps no record storage. Values of the usual size keep their
// blocks from record to record.
TEST_F(data_test, a_large_value_gives_its_storage_back_once_delivered) {
    // Key text, plain text and a kind-13 field; a subscription, so an update can follow.
    auto request = table_request({{7, true}, {7, false}, {13, false}}, true);
    host.keep_records = false;
    const std::string large(1u << 20, 'x');
    // The most a value's storage may keep once its message is delivered.
    const std::size_t kept = limits::kept_value_bytes;
    // Checks the session's scratch text, the record's key text, each non-null string value's block
    // and dictionary entry 1 against that bound.
    auto expect_nothing_large = [&](const char* after) {
        SCOPED_TRACE(after);
        EXPECT_LE(session.field_text.capacity(), kept);
        EXPECT_LE(request->record.key_text.capacity(), kept);
        for (const field_value& v : request->record.value_storage)
            EXPECT_TRUE(v.value.is_null || v.value.type != field_info::type_string ||
                        static_cast<std::size_t>(v.value.capacity) <= kept)
                << "a text block of " << v.value.capacity;
        EXPECT_LE(request->dictionary.lookup(1).capacity(), kept);
    };
    // A one-row table, record 5, with a key, a text and a definition of dictionary entry 1,
    // written value by value.
    auto row = [](const std::string& key, const std::string& text, const std::string& entry) {
        return t::wire_writer().byte(0x80).svarint(0).uvarint(1).svarint(5).uvarint(3).uvarint(0).string(key)
            .uvarint(1).string(text).uvarint(2).dictionary_define(1, entry).take();
    };

    table(request, row(large, large, large));
    ASSERT_EQ(host.records, 1u);
    EXPECT_EQ(request->record_keys.at(5).size(), 999u);  // a key part is cut there
    // The entry is the dictionary's own until it is defined again.
    EXPECT_EQ(request->dictionary.lookup(1), large);
    // A row of usual sizes redefines entry 1; after it nothing of the 1 MiB values may remain.
    table(request, row("AB", "CD", "y"));
    ASSERT_EQ(host.records, 2u);
    expect_nothing_large("table rows");

    // The usual sizes keep their blocks.
    const char* blocks[] = {request->record.values[0].value.value.s, request->record.values[1].value.value.s};
    table(request, row("AB", "EF", "z"));
    EXPECT_EQ(request->record.values[0].value.value.s, blocks[0]);
    EXPECT_EQ(request->record.values[1].value.value.s, blocks[1]);

    // An update for record 5 with a 1 MiB text: the fourth record, after three table rows.
    update(cat({uvarint(request->id), t::wire_writer().uvarint(5).byte(0x41).uvarint(1).string(large).take()}));
    ASSERT_EQ(host.records, 4u);
    expect_nothing_large("an update");

    EXPECT_EQ(session.destroy_request(request.get()), 0);
    session.release_destroyed_records();  // what the session's tick does
    // After the release nothing of the record remains: no storage capacity, no values pointer, no
    // count.
    EXPECT_EQ(request->record.value_storage.capacity(), 0u);
    EXPECT_EQ(request->record.values, nullptr);
    EXPECT_EQ(request->record.count, 0u);
}

TEST_F(data_test, a_table_reply_that_breaks_the_rules_fails_its_request) {
    const struct {
        const char* what;
        const char* reply;
        const char* error;
        strings calls;
    } cases[] = {
        {"field id beyond the set", "80 80 82  81 81 80 81 41  81 81 82 81 41", "field id out of range",
         {"begin 2 flag", "record 1 A 3 [0=A]"}},
        {"more values than fields", "80 80 81  81 83 80 81 41 80 81 41 80 81 41", "too many values in row",
         {"begin 1 flag"}},
        {"value cut off", "80 80 81  81 81 80 85 41", "malformed table row", {"begin 1 flag"}},
        {"row that reads nothing", "80 80 81  06", "malformed table row", {"begin 1 flag"}},
        {"no flags", "", "malformed table reply", {}},
        {"count cut off", "80 80 40", "malformed table reply", {}},
    };
    // Each case gets a fresh request and cleared logs, so one refusal cannot carry into the next;
    // calls holds what reached the host before the refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        session.disconnects.clear();
        host.calls.clear();
        // A string key and one kind-3 value.
        auto request = table_request({{7, true}, {3, false}});
        table(request, from_hex(c.reply));
        expect_refused(request, c.error);
        EXPECT_EQ(host.calls, c.calls);  // never an end for a table cut short
    }
}

TEST_F(data_test, a_table_request_without_a_field_set_takes_rows_without_values) {
    // Without a field set, rows come through with no values, and the first row that carries one is
    // refused.
    auto request = make_request(format_table);
    table(request, from_hex("80 80 82  81 80  81 81 80 81 41"));
    expect_refused(request, "too many values in row");
    EXPECT_EQ(host.calls, (strings{"begin 2 flag", "record 1  3 []"}));
}

// ---- compressed tables ----

TEST_F(data_test, compressed_tables_inflate_to_the_bytes_python_compressed) {
    const bytes plain = read_bytes("zlib/table.bin");
    ASSERT_FALSE(plain.empty());
    // Four streams of the same table, each of which must inflate to table.bin behind the copied
    // header.
    for (const char* name : {"zlib/table_1.z", "zlib/table_6.z", "zlib/table_9.z", "zlib/table_flush.z"}) {
        SCOPED_TRACE(name);
        // Request id and status, the flags byte, then the stream.
        bytes message = cat({from_hex("81 80 C0"), read_bytes(name)});
        message_buffer msg(message.data(), message.size(), message.size());
        // The reader stands past the three header bytes; inflate_table is told their count and
        // copies them ahead of the inflated data, so length counts them too.
        msg.skip(3);
        pooled_buffer* out = nullptr;
        std::uint64_t length = 0;
        ASSERT_TRUE(session.inflate_table(msg, 3, out, length));
        ASSERT_EQ(length, plain.size() + 3);
        EXPECT_EQ(bytes(out->data, out->data + 3), from_hex("81 80 C0"));
        EXPECT_EQ(bytes(out->data + 3, out->data + length), plain);
        // The output buffer belongs to the pool; giving it back leaves the pool as before.
        client.get_buffer_pool().release(&session, out);
    }
}

TEST_F(data_test, a_compressed_table_delivers_what_the_plain_one_does) {
    auto request = table_request({{7, true}, {3, false}, {6, false}});
    table(request, cat({from_hex("80"), read_bytes("zlib/table.bin")}));
    const strings plain = host.calls;
    // begin, 200 records and end.
    ASSERT_EQ(plain.size(), 202u);
    EXPECT_EQ(plain[1], "record 1 k0 3 [0=k0 1=0 2=-1.000000]");
    EXPECT_EQ(plain[200], "record 200 k199 3 [0=k199 1=199000 2=0.990000]");

    // Every compressed reply must give its inflation buffer back: the next buffer lent is the
    // seeded one each time.
    pooled_buffer* seeded = seed_pool();
    for (const char* name : {"zlib/table_1.z", "zlib/table_9.z", "zlib/table_flush.z"}) {
        SCOPED_TRACE(name);
        host.calls.clear();
        table(request, cat({from_hex("C0"), read_bytes(name)}));
        EXPECT_EQ(host.calls, plain);
        EXPECT_EQ(next_pooled(), seeded);
    }
    EXPECT_TRUE(t::session_errors(events).empty());
}

TEST_F(data_test, a_table_past_5_mib_grows_its_buffer_and_delivers_every_row) {
    unsigned long length = 0, crc = 0;
    // The text file holds the inflated length and its CRC-32.
    ASSERT_EQ(std::sscanf(read_file("zlib/big_table.txt").c_str(), "%lu %lu", &length, &crc), 2);
    // More than 5 MiB.
    ASSERT_GT(length, 0x500000u);
    const bytes stream = read_bytes("zlib/big_table.z");

    bytes message = cat({from_hex("C0"), stream});
    message_buffer msg(message.data(), message.size(), message.size());
    msg.skip(1);
    pooled_buffer* out = nullptr;
    std::uint64_t written = 0;
    ASSERT_TRUE(session.inflate_table(msg, 1, out, written));
    // One header byte plus the inflated bytes; the CRC covers the inflated bytes alone.
    EXPECT_EQ(written, length + 1);
    EXPECT_EQ(::crc32(0, out->data + 1, static_cast<uInt>(written - 1)), crc);
    // At least twice 5 MiB, so the buffer grew.
    EXPECT_GE(out->capacity, 2 * 0x500000u);
    client.get_buffer_pool().release(&session, out);

    auto request = table_request({{7, true}, {3, false}, {6, false}});
    host.keep_records = false;
    table(request, cat({from_hex("C0"), stream}));
    // 200000 rows, counted without building lines.
    EXPECT_EQ(host.records, 200000u);
    EXPECT_EQ(request->record.recid, 1u);
    EXPECT_EQ(host.calls, (strings{"begin 200000 flag", "end"}));
}

TEST_F(data_test, a_compressed_table_that_does_not_inflate_fails_its_request) {
    pooled_buffer* seeded = seed_pool();
    bytes corrupt = read_bytes("zlib/table_6.z");
    // Bytes 10 to 39 XORed with 0x5A.
    for (std::size_t i = 10; i < 40; ++i) corrupt[i] ^= 0x5A;
    const bytes bad_check = [] {
        bytes b = read_bytes("zlib/table_6.z");
        b[b.size() - 1] ^= 1;  // Adler-32 check
        return b;
    }();
    bytes cut = read_bytes("zlib/table_6.z");
    // Half the stream.
    cut.resize(cut.size() / 2);
    // Scrambled, a bad checksum, cut short, not zlib at all, and empty: each is refused the same
    // way.
    const bytes cases[] = {corrupt, bad_check, cut, from_hex("00 01 02 03"), {}};
    for (const bytes& stream : cases) {
        host.calls.clear();
        auto request = table_request({{7, true}, {3, false}, {6, false}});
        table(request, cat({from_hex("C0"), stream}));
        expect_refused(request, "corrupt compressed data");
        EXPECT_TRUE(host.calls.empty());
        // The failed inflation gave its buffer back.
        EXPECT_EQ(next_pooled(), seeded);
    }
}

TEST_F(data_test, a_stream_that_inflates_past_the_limit_is_refused) {
    // 300 MiB of zeros: a few hundred KB compressed.
    const bytes stream = t::zlib_zeros(300);

    auto request = table_request({{3, false}});
    // The stream is well formed but too large once inflated, so the host hears nothing and the
    // request alone fails.
    table(request, cat({from_hex("C0"), stream}));
    expect_refused(request, "compressed reply inflates past its limit");
    EXPECT_TRUE(host.calls.empty());
}

// A close or a destroy that begins while a long reply inflates: the
// inflation notices it before its next slice, and the host hears nothing
// of the abandoned reply.
std::atomic<int> slices_inflated{0};
// Which session flag count_slice raises: a pointer to closing or to destroying, set per case.
std::atomic<bool> session_impl::*raised_at_second_slice = nullptr;

// Called at each inflated slice; the second call raises the chosen flag.
void count_slice(session_impl& session) {
    if (++slices_inflated == 2) (session.*raised_at_second_slice) = true;
}

TEST_F(data_test, a_close_or_destroy_ends_an_inflation_between_slices) {
    const bytes zeros = t::zlib_zeros(64);
    const std::pair<const char*, std::atomic<bool> session_impl::*> leaving[] = {
        {"closing", &session_impl::closing}, {"destroying", &session_impl::destroying}};
    // A static hook seen by every session; it is cleared at the end so later tests run without it.
    session_impl::inflate_slice_for_tests = count_slice;
    for (const auto& flag : leaving) {
        for (const int format : {format_table, format_xml}) {
            SCOPED_TRACE(std::string(flag.first) + (format == format_table ? " table" : " text"));
            host.calls.clear();
            host.texts.clear();
            slices_inflated = 0;
            raised_at_second_slice = flag.second;
            // A table request with one field, or a text request in the other format.
            auto request = format == format_table ? table_request({{3, false}}) : make_request(format);
            if (format == format_table)
                table(request, cat({from_hex("C0"), zeros}));
            else
                text(request, text_reply(zeros));
            // The flag raised at slice 2 stops the inflation before slice 3, and the reply is
            // abandoned without failing the request.
            EXPECT_EQ(slices_inflated, 2);
            EXPECT_TRUE(host.calls.empty());
            EXPECT_TRUE(host.texts.empty());
            EXPECT_FALSE(request->failed);
            // Lowered again so the next case starts with the session open.
            session.*flag.second = false;
        }
    }
    session_impl::inflate_slice_for_tests = nullptr;
    EXPECT_TRUE(t::session_errors(events).empty());
}

// A request destroyed while its reply inflates: the inflation ends before
// its next slice rather than running on to the bound.
irequest* destroyed_at_second_slice = nullptr;

void destroy_at_second_slice(session_impl& session) {
    if (++slices_inflated == 2) {
        // Destroys the test's request from inside the slice hook.
        EXPECT_EQ(session.destroy_request(destroyed_at_second_slice), 0);
    }
}

TEST_F(data_test, a_destroy_of_its_request_ends_an_inflation_between_slices) {
    const bytes zeros = t::zlib_zeros(64);
    session_impl::inflate_slice_for_tests = destroy_at_second_slice;
    for (const int format : {format_table, format_xml}) {
        SCOPED_TRACE(format == format_table ? "table" : "text");
        host.calls.clear();
        slices_inflated = 0;
        auto request = format == format_table ? table_request({{3, false}}) : make_request(format);
        destroyed_at_second_slice = request.get();
        if (format == format_table)
            table(request, cat({from_hex("C0"), zeros}));
        else
            text(request, text_reply(zeros));
        EXPECT_EQ(slices_inflated, 2);
        // The destroy's own on_closed is all the host hears.
        EXPECT_EQ(host.calls, strings{"closed"});
        EXPECT_TRUE(host.texts.empty());
        EXPECT_FALSE(request->failed);
    }
    session_impl::inflate_slice_for_tests = nullptr;
    EXPECT_TRUE(t::session_errors(events).empty());
}

// A close, a destroy of the session or of the request while a long table is
// delivered: the reply stops at the next row, decoded no further.
TEST_F(data_test, a_close_or_destroy_ends_a_table_reply_at_the_next_row) {
    struct stopping_host : request_recorder {
        // Runs the case's action at the second record.
        std::function<void(irequest*)> at_second_row;
        void on_record(irequest* request, std::uint64_t recid, const char* key, const field_value* values,
                       std::uint64_t count, int action) override {
            request_recorder::on_record(request, recid, key, values, count, action);
            if (records == 2) at_second_row(request);
        }
    } stopper;
    stopper.session = &session;
    bytes reply = from_hex("80 80 E4");  // 100 rows without values
    for (int row = 0; row < 100; ++row) reply.insert(reply.end(), {0x81, 0x80});
    // Raising closing, raising destroying, or destroying the request itself.
    const std::pair<const char*, std::function<void(irequest*)>> cases[] = {
        {"closing", [&](irequest*) { session.closing = true; }},
        {"destroying", [&](irequest*) { session.destroying = true; }},
        {"request destroyed", [&](irequest* request) { EXPECT_EQ(session.destroy_request(request), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        stopper.calls.clear();
        stopper.records = 0;
        stopper.at_second_row = c.second;
        irequest* created = nullptr;
        ASSERT_EQ(session.create_request(&created, "q", format_table, false, &stopper), 0);
        auto request = session.requests.at(created->get_id());
        give_fields(*request, {{3, false}});
        // Records counted before this reply, so exactly two decoded rows are compared.
        const std::uint64_t decoded = session.session_statistics.records;
        table(request, reply);
        EXPECT_EQ(stopper.records, 2u);
        EXPECT_EQ(session.session_statistics.records - decoded, 2u);
        // A table cut short gets no end.
        EXPECT_EQ(std::count(stopper.calls.begin(), stopper.calls.end(), "end"), 0);
        EXPECT_FALSE(request->failed);
        // Reset for the next case.
        session.closing = false;
        session.destroying = false;
    }
    EXPECT_TRUE(t::session_errors(events).empty());
}

// ---- updates ----

TEST_F(data_test, update_headers_give_count_and_action) {
    // 300 fields, enough for the 258 values below; field 0 is the key.
    std::vector<field_description> descriptions(300, field_description{3, false});
    descriptions[0].key = true;
    auto request = table_request(descriptions, true);
    table(request, from_hex("00 80 80"));  // sizes the record storage
    host.calls.clear();

    // Record 17 with five values in its header, sent with action 3.
    bytes message = cat({uvarint(request->id), from_hex("91 65 80 81 81 82 82 83 83 84 84 85")});
    bytes extended = from_hex("00 81 02");  // the same record id again, 258 values
    // Value i set to i + 1, for fields 0 to 257.
    for (int i = 0; i < 258; ++i) extended = cat({extended, uvarint(i), uvarint(i + 1)});
    update(cat({message, extended}));

    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[0], "record 17 1 3 [0=1 1=2 2=3 3=4 4=5]");
    const std::string start = "record 17 1 0 [0=1 1=2 2=3 3=4 4=5 ";
    EXPECT_EQ(host.calls[1].compare(0, start.size(), start), 0) << host.calls[1];
    // The extended record fills 258 values, and record 17 is the last record id.
    EXPECT_EQ(request->record.count, 258u);
    EXPECT_EQ(request->last_record_id, 17u);
    // One table and one update message, two records, and 5 + 258 values.
    EXPECT_EQ(session.session_statistics.messages, 2u);
    EXPECT_EQ(session.session_statistics.records, 2u);
    EXPECT_EQ(session.session_statistics.fields, 5u + 258u);
}

TEST_F(data_test, update_keys_are_built_once_per_record_id) {
    // A string key and one kind-3 value.
    auto request = table_request({{7, true}, {3, false}}, true);
    table(request, from_hex("80 80 81 85 82 80 82 41 42 81 81"));  // record 5, key AB
    host.calls.clear();
    const bytes id = uvarint(request->id);
    update(cat({id, from_hex("85 42 80 82 58 59 81 82")}));   // record 5 with key XY: keeps AB
    update(cat({id, from_hex("89 42 80 82 58 59 81 83")}));   // record 9: key XY from its values
    update(cat({id, from_hex("89 41 81 84")}));               // record 9 without key field: XY
    update(cat({id, from_hex("00 21 81 85")}));               // null id: record 9 again, action 1
    EXPECT_EQ(host.calls, (strings{"record 5 AB 2 [0=XY 1=2]", "record 9 XY 2 [0=XY 1=3]", "record 9 XY 2 [1=4]",
                                   "record 9 XY 1 [1=5]"}));
}

// The update handler's request index follows every registration and
// removal, also when a new request takes a released id.
TEST_F(data_test, updates_reach_the_request_registered_under_their_id_now) {
    auto first = table_request({{3, true}}, true);
    table(first, from_hex("00 80 80"));  // sizes the record storage
    const std::uint64_t id = first->id;
    // The first update sets last_record_id to 5.
    update(cat({uvarint(id), from_hex("85 01 80 81")}));
    ASSERT_EQ(first->last_record_id, 5u);

    session.remove_request(first);
    // After removal the id reaches nobody: last_record_id stays 5.
    update(cat({uvarint(id), from_hex("86 01 80 81")}));
    EXPECT_EQ(first->last_record_id, 5u);

    auto second = table_request({{3, true}}, true);
    ASSERT_EQ(second->id, id);  // the lowest free id again
    auto third = table_request({{3, true}}, true);
    table(second, from_hex("00 80 80"));
    table(third, from_hex("00 80 80"));
    // The old id now reaches second.
    update(cat({uvarint(id), from_hex("87 01 80 81")}));
    update(cat({uvarint(third->id), from_hex("88 01 80 81")}));
    EXPECT_EQ(first->last_record_id, 5u);
    EXPECT_EQ(second->last_record_id, 7u);
    EXPECT_EQ(third->last_record_id, 8u);

    session.remove_request(second);
    // Once second is removed too, its id reaches nobody; the host got three records, 5, 7 and 8.
    update(cat({uvarint(id), from_hex("89 01 80 81")}));
    EXPECT_EQ(second->last_record_id, 7u);
    EXPECT_EQ(host.records, 3u);
}

// The host lets go of a subscription while one of its updates still has
// records to decode: the rest of the message must not touch freed memory.
TEST_F(data_test, a_subscription_removed_during_its_update_lives_to_the_messages_end) {
    struct removing_host : request_recorder {
        // The test's handle, let go of at the first record.
        std::shared_ptr<request_impl> held;
        void on_record(irequest* request, std::uint64_t recid, const char* key, const field_value* values,
                       std::uint64_t count, int action) override {
            request_recorder::on_record(request, recid, key, values, count, action);
            // Drops the request during its own update, after the recorder has logged the record.
            if (held) session->remove_request(std::move(held));
        }
    } remover;
    remover.session = &session;
    irequest* created = nullptr;
    ASSERT_EQ(session.create_request(&created, "q", format_table, true, &remover), 0);
    {
        std::shared_ptr<request_impl> request = session.requests.at(created->get_id());
        give_fields(*request, {{3, true}});
        table(request, from_hex("00 80 80"));
        // Lets go of the reply's reference, so after this block only the session and held own the
        // request.
        session.reply_status.request.reset();
        update(cat({uvarint(request->id), from_hex("81 01 80 81")}));  // indexed from here on
        remover.held = std::move(request);
    }
    // Two records in one message; the first one's callback removes the request, yet the second is
    // still decoded and delivered.
    update(cat({uvarint(created->get_id()), from_hex("82 01 80 81 83 01 80 82")}));
    EXPECT_EQ(remover.calls, (strings{"begin 0", "end", "record 1 1 0 [0=1]", "record 2 1 0 [0=1]",
                                      "record 3 2 0 [0=2]"}));
    update(cat({uvarint(created->get_id()), from_hex("84 01 80 81")}));  // lets the index go
    // Three records: the last update reached nobody.
    EXPECT_EQ(remover.records, 3u);
}

// A chunk of many whole update frames is read ahead of its handling (the
// requests' state is fetched early): that must not change what is
// delivered, also when a subscription goes while its frames are still
// ahead in the chunk, ids are unknown, other kinds lie between the updates
// and the last frame ends in the next chunk.
TEST_F(data_test, a_chunk_of_many_updates_delivers_each_in_order) {
    struct removing_host : request_recorder {
        std::shared_ptr<request_impl> held;
        // The record id at which held is dropped.
        std::uint64_t remove_at = 0;
        void on_record(irequest* request, std::uint64_t recid, const char* key, const field_value* values,
                       std::uint64_t count, int action) override {
            request_recorder::on_record(request, recid, key, values, count, action);
            if (recid == remove_at && held) session->remove_request(std::move(held));
        }
    } first_host;
    first_host.session = &session;
    irequest* created = nullptr;
    ASSERT_EQ(session.create_request(&created, "q", format_table, true, &first_host), 0);
    const std::uint64_t first_id = created->get_id();
    auto second = table_request({{3, true}, {3, false}}, true);
    {
        std::shared_ptr<request_impl> first = session.requests.at(first_id);
        give_fields(*first, {{3, true}, {3, false}});
        table(first, from_hex("00 80 80"));
        table(second, from_hex("00 80 80"));
        session.reply_status.request.reset();
        // The first request's host holds the second request.
        first_host.held = second;
    }
    first_host.calls.clear();
    host.calls.clear();
    const std::uint64_t second_id = second->id;
    // Now only the session and first_host.held own the second request.
    second.reset();
    first_host.remove_at = 3;  // the first's third record lets the second go

    bytes stream;
    std::vector<std::string> expected_first;
    std::vector<std::string> expected_second;
    for (std::uint64_t i = 1; i <= 40; ++i) {
        // Record i sets field 0 to i and field 1 to i × 10, with action 0.
        const bytes record = cat({uvarint(i), from_hex("02 80"), uvarint(i), from_hex("81"), uvarint(i * 10)});
        // Odd records go to the first request, even ones to the second.
        const bool to_first = i % 2 == 1;
        t::append_message(stream, 7, cat({uvarint(to_first ? first_id : second_id), record}));
        const std::string line = "record " + std::to_string(i) + " " + std::to_string(i) + " 0 [0=" +
                                 std::to_string(i) + " 1=" + std::to_string(i * 10) + "]";
        if (to_first)
            expected_first.push_back(line);
        else if (i < 3)
            expected_second.push_back(line);
        if (i % 7 == 0) t::append_message(stream, 7, cat({uvarint(200), record}));  // no such subscription
        if (i % 9 == 0) t::append_message(stream, 10, from_hex("00"));              // a no-op between them
    }
    // Cut three bytes before the end, so the last frame arrives across two calls.
    const std::size_t cut = stream.size() - 3;
    session.parse_frames(stream.data(), cut);
    session.parse_frames(stream.data() + cut, stream.size() - cut);
    EXPECT_EQ(first_host.calls, expected_first);
    EXPECT_EQ(host.calls, expected_second);
    EXPECT_TRUE(t::session_errors(events).empty());
}

TEST_F(data_test, update_date_times_count_from_the_sessions_reference_time) {
    auto request = table_request({{8, false}}, true);
    table(request, from_hex("00 80 80"));
    // The update base is the session's 1000 ms; 1000 + 499 = 1499 ms, stored as 1325376001
    // seconds.
    session.reference_time = 1000;
    update(cat({uvarint(request->id), from_hex("81 01 80 73 07")}));  // +499 ms
    ASSERT_EQ(host.records, 1u);
    EXPECT_EQ(request->record.values[0].value.value.i64, 1325376001);
}

TEST_F(data_test, updates_nobody_awaits_only_count_in_the_statistics) {
    auto request = table_request({{3, true}}, true);
    table(request, from_hex("00 80 80"));
    host.calls.clear();
    const bytes body = from_hex("81 01 80 81");
    // Read before the two updates; the checks compare differences.
    const std::uint64_t updates = stat_counters.updates();
    const std::uint64_t bytes_before = stat_counters.update_bytes();

    // An id with no subscription, then a failed one: neither reaches the host, yet both count.
    update(cat({uvarint(request->id + 100), body}));  // no such subscription
    request->failed = true;
    update(cat({uvarint(request->id), body}));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(stat_counters.updates() - updates, 2u);
    // Each of the two messages is five bytes long.
    EXPECT_EQ(stat_counters.update_bytes() - bytes_before, 2u * 5u);
    EXPECT_TRUE(t::session_errors(events).empty());
}

TEST_F(data_test, an_update_that_breaks_the_rules_fails_its_subscription) {
    const struct {
        const char* what;
        bool fields;
        bool sized;
        const char* records;
        const char* error;
        strings calls;
    } cases[] = {
        {"no field set", false, false, "81 01 80 81", "update without field set", {}},
        {"storage never sized", true, false, "81 01 80 81", "too many values in update record", {}},
        {"field id beyond the set", true, true, "81 01 80 81  82 01 82 81", "field id out of range",
         {"record 1 1 0 [0=1]"}},
        {"more values than fields", true, true, "81 03 80 81 81 81 80 81", "too many values in update record", {}},
        {"header missing", true, true, "81", "malformed update", {}},
        {"extended count missing", true, true, "81 80", "malformed update", {}},
        {"value cut off", true, true, "81 01 80 40", "malformed update record", {}},
        {"record that reads nothing", true, true, "06", "malformed update", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        session.disconnects.clear();
        host.calls.clear();
        // A fresh subscription, with fields and the sizing table only where the case asks for
        // them.
        auto request = make_request(format_table, true);
        if (c.fields) give_fields(*request, {{3, true}, {3, false}});
        if (c.sized) table(request, from_hex("00 80 80"));
        host.calls.clear();
        update(cat({uvarint(request->id), from_hex(c.records)}));
        expect_refused(request, c.error);
        // The records delivered before the refusal.
        EXPECT_EQ(host.calls, c.calls);
        // A failed subscription takes no more updates.
        update(cat({uvarint(request->id), from_hex("81 01 80 81")}));
        // A good update afterwards adds nothing.
        EXPECT_EQ(host.calls, c.calls);
    }
}

TEST_F(data_test, an_update_for_a_text_request_is_refused) {
    auto request = make_request(format_xml, true);
    // A text request has no field set to decode with.
    update(cat({uvarint(request->id), from_hex("81 01 80 81")}));
    expect_refused(request, "update without field set");
    EXPECT_TRUE(host.calls.empty());
}

// ---- text replies ----

TEST_F(data_test, text_replies_inflate_and_format_2_extracts_the_news) {
    const std::string story = read_file("newsml/story_pre.xml");
    auto xml = make_request(format_xml);
    auto news = make_request(format_text);
    // The XML request gets the story as sent, the news request its headline, two CRLFs and the pre
    // text.
    text(xml, text_reply(compress_text(story)));
    text(news, text_reply(compress_text(story)));
    ASSERT_EQ(host.texts.size(), 2u);
    EXPECT_EQ(host.texts[0], story);
    EXPECT_EQ(host.texts[1],
              "Rates & bonds: yields <1% at caf\xC3\xA9s\r\n\r\nLine one\nLine \"two\" > line 3");
    EXPECT_FALSE(session.is_in_callback());
}

TEST_F(data_test, a_text_reply_without_a_stream_is_an_empty_text) {
    const bytes cases[] = {{}, from_hex("00"), from_hex("80")};  // nothing, null length, length 0
    auto xml = make_request(format_xml);
    auto news = make_request(format_text);
    for (const bytes& reply : cases) {
        host.texts.clear();
        text(xml, reply);
        text(news, reply);
        // Each empty form gives the XML request an empty text and the news request the not-found
        // error, without failing either.
        EXPECT_EQ(host.texts, (strings{"", "Error: NewsML not found"}));
    }
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(data_test, a_text_reply_that_does_not_inflate_fails_its_request) {
    bytes truncated = compress_text("some text that will not arrive whole");
    // The last 6 bytes cut, so the stream ends early.
    truncated.resize(truncated.size() - 6);
    bytes corrupt = compress_text("some text");
    // Byte 3 flipped.
    corrupt[3] ^= 0xFF;
    const bytes cases[] = {text_reply(truncated), text_reply(corrupt), text_reply(from_hex("00 01 02"))};
    for (const bytes& reply : cases) {
        for (int format : {format_xml, format_text}) {
            auto request = make_request(format);
            text(request, reply);
            // Both formats are refused the same way.
            expect_refused(request, "corrupt compressed data");
        }
    }
    EXPECT_TRUE(host.texts.empty());
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(data_test, a_news_text_past_its_parse_limit_fails_before_it_is_parsed) {
    // Empty elements cost the parser many times their size; the text is
    // refused once it inflates past the bound, not after.
    std::string document = "<NewsML>";
    while (document.size() <= limits::parsed_text) document += "<a/>";
    // The document holds "<a/>" elements to just past limits::parsed_text.
    document += "</NewsML>";
    auto news = make_request(format_text);
    text(news, text_reply(compress_text(document)));
    expect_refused(news, "compressed reply inflates past its limit");
    EXPECT_TRUE(host.texts.empty());
    // The same document as XML is handed over whole.
    auto xml = make_request(format_xml);
    // As XML the same document is not parsed and arrives whole.
    text(xml, text_reply(compress_text(document)));
    ASSERT_EQ(host.texts.size(), 1u);
    EXPECT_EQ(host.texts[0].size(), document.size());
}

TEST_F(data_test, a_long_text_grows_its_block) {
    std::string long_text;
    // About 3 MB of numbered lines.
    for (int i = 0; long_text.size() < 3000000; ++i) long_text += "line " + std::to_string(i) + "\n";
    auto xml = make_request(format_xml);
    // Flushed in small pieces, as a stream written over time.
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    // Room beyond compressBound for the bytes that each flush adds.
    bytes stream(compressBound(long_text.size()) + 65536);
    z.next_out = stream.data();
    z.avail_out = static_cast<uInt>(stream.size());
    // Slices of 100000 bytes; each but the last ends with a sync flush, and the last with
    // Z_FINISH, which must end the stream.
    for (std::size_t at = 0; at < long_text.size(); at += 100000) {
        const std::size_t n = std::min<std::size_t>(100000, long_text.size() - at);
        z.next_in = reinterpret_cast<Bytef*>(&long_text[at]);
        z.avail_in = static_cast<uInt>(n);
        ASSERT_EQ(deflate(&z, at + n == long_text.size() ? Z_FINISH : Z_SYNC_FLUSH), at + n == long_text.size() ? Z_STREAM_END : Z_OK);
    }
    // Keeps only what deflate wrote.
    stream.resize(stream.size() - z.avail_out);
    deflateEnd(&z);
    text(xml, text_reply(stream));
    ASSERT_EQ(host.texts.size(), 1u);
    // The text must arrive whole, past its block's first size.
    EXPECT_EQ(host.texts[0], long_text);
}

TEST_F(data_test, a_compressed_length_beyond_the_message_fails_its_request) {
    auto xml = make_request(format_xml);
    bytes stream = compress_text("text");
    // A length one byte longer than the stream that follows.
    text(xml, cat({uvarint(stream.size() + 1), stream}));
    expect_refused(xml, "text reply longer than its message");
    EXPECT_TRUE(host.texts.empty());

    // inflate_text itself never reads past the message either.
    bytes reply = cat({uvarint(stream.size() + 1000), stream});
    message_buffer msg(reply.data(), reply.size(), reply.size());
    // With a length 1000 bytes past the message, inflate_text still reads only what is there and
    // gives "text".
    EXPECT_EQ(session.inflate_text(msg), "text");
}

// ---- NewsML ----

TEST_F(data_test, newsml_headline_and_body) {
    EXPECT_EQ(session.extract_newsml(read_file("newsml/story_pre.xml")),
              "Rates & bonds: yields <1% at caf\xC3\xA9s\r\n\r\nLine one\nLine \"two\" > line 3");
    // CDATA in the headline; a body.content without pre gives its own text.
    EXPECT_EQ(session.extract_newsml(read_file("newsml/story_cdata.xml")),
              "Oil < $80 & falling\r\n\r\nPrices fell & kept falling.");
    // Each failure names its step, and a document that is not well-formed XML says so.
    EXPECT_EQ(session.extract_newsml(read_file("newsml/no_datacontent.xml")), "Error: DataContent not found");
    EXPECT_EQ(session.extract_newsml(read_file("newsml/not_well_formed.xml")), "Error: NewsML not well-formed");
}

TEST_F(data_test, each_missing_step_has_its_own_error) {
    const std::string names[] = {"NewsML",    "NewsItem",    "NewsComponent", "NewsLines", "HeadLine",
                                 "ContentItem", "DataContent", "body",          "body.content"};
    // Builds the full path of elements, renaming the one named by missing to Other; an empty name
    // leaves the document whole.
    auto document = [](const std::string& missing) {
        auto element = [&](const std::string& name, const std::string& inside) {
            const std::string n = name == missing ? "Other" : name;
            return "<" + n + ">" + inside + "</" + n + ">";
        };
        return element("NewsML",
                       element("NewsItem",
                               element("NewsComponent",
                                       element("NewsLines", element("HeadLine", "H")) +
                                           element("ContentItem",
                                                   element("DataContent",
                                                           element("body", element("body.content", "B")))))));
    };
    // Headline H, two CRLFs, then body B.
    EXPECT_EQ(session.extract_newsml(document("")), "H\r\n\r\nB");
    // Renaming any step gives that step's own not-found error.
    for (const std::string& name : names) EXPECT_EQ(session.extract_newsml(document(name)), "Error: " + name + " not found");
    // An empty string has no NewsML.
    EXPECT_EQ(session.extract_newsml(""), "Error: NewsML not found");
}

TEST_F(data_test, long_and_hostile_documents) {
    // Past the stack copy: the same result from the heap.
    const std::string body(20000, 'b');
    const std::string story = "<NewsML><NewsItem><NewsComponent><NewsLines><HeadLine>H</HeadLine></NewsLines>"
                              "<ContentItem><DataContent><body><body.content><pre>" +
                              body + "</pre></body.content></body></DataContent></ContentItem>"
                                     "</NewsComponent></NewsItem></NewsML>";
    // 20000 bytes of body come back whole.
    EXPECT_EQ(session.extract_newsml(story), "H\r\n\r\n" + body);

    // Nesting too deep for the parser's recursion is refused before it runs.
    std::string deep;
    // 200000 opening tags.
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    EXPECT_EQ(session.extract_newsml(deep), "Error: NewsML not well-formed");
    std::string nested = "<NewsML>";
    // 900 levels inside NewsML still parse, and the search then fails at NewsItem.
    for (int i = 0; i < 900; ++i) nested += "<x>";
    for (int i = 0; i < 900; ++i) nested += "</x>";
    nested += "</NewsML>";
    EXPECT_EQ(session.extract_newsml(nested), "Error: NewsItem not found");

    // Unclosed, trailing junk, a broken attribute, a closing tag alone, a bad character reference,
    // an unfinished DOCTYPE and bare text.
    const char* broken[] = {"<NewsML>", "<NewsML></NewsML><", "<NewsML a=\"1></NewsML>", "</NewsML>",
                            "<NewsML>&#xZZ;</NewsML>", "<!DOCTYPE x [ <NewsML> ", "text"};
    for (const char* doc : broken) EXPECT_EQ(session.extract_newsml(doc), "Error: NewsML not well-formed") << doc;
}

}  // namespace
}}}
