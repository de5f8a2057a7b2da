// What a hostile server can make a session hold, end to end: small inputs
// that would ask for gigabytes hit a bound, fail their request (or, for
// reassembly, the connection), and the process stays far below 1 GiB.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>

#include "client/buffer_pool.h"
#include "quib/quib.h"
#include "request/request_impl.h"
#include "session/limits.h"
#include "support/client_fixture.h"
#include "support/lowered_bound.h"
#include "support/server_messages.h"
#include "support/test_server.h"
#include "support/wire.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUIB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUIB_SANITIZED 1
#endif
#endif

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
namespace kind = t::wire_kind;
using memory_bounds = t::client_fixture;


// Peak resident size of the process in KiB, and its reset (Linux 4.0 on).
std::uint64_t peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak since reset_peak_resident stays below 1 GiB; checked in builds
// with the plain allocator only, the sanitizers' shadow memory and
// quarantine would be counted too.
void expect_small_peak() {
    const std::uint64_t peak = peak_resident_kib();
    std::printf("peak resident size: %llu KiB\n", static_cast<unsigned long long>(peak));
#ifndef QUIB_SANITIZED
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, 1024u * 1024u) << "peak resident KiB, 1 GiB at most";
#endif
}

// Request events that keep nothing per record, so that what is measured
// is the client's memory; the error ends the wait.
class error_watch final : public irequest_events {
public:
    void on_closed(irequest*) override {}
    void on_error(irequest*, int, const char* text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(text);
        changed_.notify_all();
    }
    void on_table_begin(irequest*, std::int64_t, bool) override {}
    void on_table_end(irequest*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++tables_;
        changed_.notify_all();
    }
    void on_subscription_notice(irequest*) override {}
    void on_field_set(irequest*, const field_set_definition_impl*) override {}
    void on_record(irequest*, std::uint64_t, const char*, const field_value*, std::uint64_t, int) override {}
    void on_text(irequest*, const char*) override {}

    // The first error, once it came ("" on time-out).
    std::string wait_error(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return !errors_.empty(); });
        return errors_.empty() ? std::string() : errors_[0];
    }
    // True once n tables have ended.
    bool wait_tables(int n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return tables_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> errors_;
    int tables_ = 0;
};

const std::vector<t::field_desc> key_and_tag = {
    {"SYM", kind::string, true, false, 12},
    {"TAG", kind::dictionary, false, false, 8},
};

// A table reply whose rows the caller writes, plain or as one zlib stream.
t::bytes table_of(const std::function<void(t::wire_writer&)>& rows, bool compressed, std::uint64_t announced = 0) {
    t::wire_writer body;
    body.svarint(0).uvarint(announced);
    rows(body);
    t::bytes plain = body.take();
    if (!compressed) {
        plain.insert(plain.begin(), 0x80);
        return plain;
    }
    t::bytes out{0xC0};
    const t::bytes stream = t::zlib_compress(plain);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

TEST_F(memory_bounds, hostile_replies_hit_their_bounds_and_the_process_stays_small) {
    // The row, key, dictionary and parsed-text bounds lowered, so that the
    // replies that pass them are quick to build and read in every build: the
    // rules are the same at any size. Rows and keys keep one value, as in
    // force: every row stores a key, so a table of new ids meets the row
    // bound first.
    const t::lowered_bound rows(limits::in_force::table_rows, 10000);
    const t::lowered_bound keys(limits::in_force::record_keys, 10000);
    const t::lowered_bound entries(limits::in_force::dictionary_entries, 1000);
    const t::lowered_bound entry_bytes(limits::in_force::dictionary_bytes, 1u << 20);
    const t::lowered_bound parsed(limits::in_force::parsed_text, 1u << 20);
    const std::uint64_t max_rows = limits::in_force::table_rows, max_keys = limits::in_force::record_keys;
    const std::uint64_t max_entries = limits::in_force::dictionary_entries;
    // Reply bodies are built before the peak is measured: what counts is
    // what the client holds.
    struct bound_case {
        const char* query;
        int format;
        std::vector<t::bytes> bodies;  // after request id and status
        const char* error;             // of the request
    };
    std::vector<bound_case> cases;
    // 33 times the row bound of empty rows in a little zlib: one stored key
    // each, before.
    cases.push_back({"EmptyRows", format_table, {table_of([&](t::wire_writer& w) {
                         for (std::uint64_t i = 0; i < 33 * max_rows; ++i) w.svarint(1).uvarint(0);
                     }, true)},
                     "Protocol error: too many rows in table reply"});
    // Distinct record ids over two replies: each fits the row bound, the
    // keys they leave do not.
    cases.push_back({"ManyKeys", format_table, {}, "Protocol error: too many record keys"});
    ASSERT_LE(max_keys * 6 / 10, max_rows);
    for (std::uint64_t reply = 0; reply < 2; ++reply)
        cases.back().bodies.push_back(table_of([&](t::wire_writer& w) {
            w.svarint(static_cast<std::int64_t>(1 + reply * 2 * max_keys)).uvarint(0);
            for (std::uint64_t i = 1; i < max_keys * 6 / 10; ++i) w.svarint(1).uvarint(0);
        }, true));
    // Every row defines a new dictionary entry.
    ASSERT_LT(max_entries, max_rows);
    cases.push_back({"ManyEntries", format_table, {table_of([&](t::wire_writer& w) {
                         for (std::uint64_t i = 1; i <= max_entries + 1; ++i)
                             w.svarint(1).uvarint(1).uvarint(1).dictionary_define(i, "x");
                     }, true)},
                     "Protocol error: too many dictionary entries"});
    // Long texts under few keys.
    cases.push_back({"LongEntries", format_table, {table_of([](t::wire_writer& w) {
                         const std::string text(limits::in_force::dictionary_bytes / 16, 'd');
                         for (std::uint64_t i = 1; i <= 17; ++i)
                             w.svarint(1).uvarint(1).uvarint(1).dictionary_define(i, text);
                     }, true)},
                     "Protocol error: too many dictionary entries"});
    // Empty elements, twice the bound and a few KB compressed, which the XML
    // parser would hold at some 25 times their inflated size.
    {
        std::string elements = "<a/>";
        while (elements.size() < 2 * limits::in_force::parsed_text) elements += elements;
        elements.resize(2 * limits::in_force::parsed_text);
        const std::string document = "<NewsML>" + elements + "</NewsML>";
        cases.push_back({"EmptyElements", format_text, {t::text_body(document)},
                         "Protocol error: compressed reply inflates past its limit"});
    }

    const stop_at_exit stopper{this};
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (t::answer_sync(c, m)) return;
        if (m.kind == t::client_kind::request && m.is_field_set_request()) {
            c.send(t::field_set_reply(m.request.reqid, key_and_tag));
            return;
        }
        for (const bound_case& bc : cases)
            if (m.request.query == bc.query)
                for (const t::bytes& body : bc.bodies) c.send(t::response(m.request.reqid, body));
    });
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    malloc_trim(0);  // what building the bodies left behind
    reset_peak_resident();
    std::vector<irequest*> requests;
    std::vector<error_watch> watches(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        irequest* r = nullptr;
        ASSERT_EQ(s->create_request(&r, cases[i].query, cases[i].format, false, &watches[i]), 0);
        requests.push_back(r);
        ASSERT_EQ(r->execute(), 0) << cases[i].query;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(watches[i].wait_error(std::chrono::milliseconds(60000)), cases[i].error) << cases[i].query;
        auto* request = dynamic_cast<request_impl*>(requests[i]);
        EXPECT_LE(request->record_keys.size(), max_keys) << cases[i].query;
        EXPECT_LE(request->dictionary.size(), max_entries) << cases[i].query;
    }
    EXPECT_EQ(server.connection_count(), 1u);
    for (irequest* r : requests) EXPECT_EQ(s->destroy_request(r), 0);
    expect_small_peak();
}

TEST_F(memory_bounds, messages_that_never_finish_end_the_connection_at_the_bound) {
    // The first parts of all 128 message ids, then a middle part for each in
    // turn, for ever: without a bound per session, 8 GiB. The bound lowered
    // to 16 MiB: the rule is the same at any size.
    const t::lowered_bound bound(limits::in_force::reassembly_bytes, 16u << 20);
    const stop_at_exit stopper{this};
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    reset_peak_resident();
    std::shared_ptr<t::connection> c = server.last_connection();
    const t::bytes part(4000, 0x55);
    t::bytes round;
    for (int id = 0; id < 128; ++id) t::append_frame(round, 0, t::server_kind::update, part.data(), part.size(), id);
    t::bytes firsts;
    for (int id = 0; id < 128; ++id)
        t::append_frame(firsts, t::frame_first, t::server_kind::update, part.data(), part.size(), id);
    ASSERT_TRUE(c->send_raw(firsts));
    // Sending stops once the client has dropped the connection.
    const std::size_t rounds = 2 * limits::in_force::reassembly_bytes / round.size();
    for (std::size_t i = 0; i < rounds && c->send_raw(round); ++i) {
    }
    ASSERT_TRUE(wait_event(s, "on_disconnected", 1));
    const auto errors = events_of(s, "on_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "Protocol error: too much data under reassembly");
    expect_small_peak();
}

TEST_F(memory_bounds, open_messages_cannot_keep_the_large_buffers_that_went_back_to_the_pool) {
    // Each round leaves two one-byte messages open, then sends a sound
    // table of about 12 KB that inflates to 9 MiB, past what the pool
    // keeps: the buffer it was inflated into must not stay behind one of
    // the next round's messages (two rounds of that pass the bound, lowered
    // to 16 MiB).
    const t::lowered_bound bound(limits::in_force::reassembly_bytes, 16u << 20);
    const std::vector<t::field_desc> fields = {
        {"SYM", kind::string, true, false, 12},
        {"TXT", kind::string, false, false, 12},
    };
    const t::bytes body = table_of([](t::wire_writer& w) {
        const std::string text(600 << 10, 'x');
        for (int i = 0; i < 15; ++i)
            w.svarint(1).uvarint(2).uvarint(0).string("R" + std::to_string(i)).uvarint(1).string(text);
    }, true);
    ASSERT_LT(body.size(), 1u << 20);
    ASSERT_GT(15u * (600u << 10), buffer_pool::kept_capacity);
    const int rounds = 3;

    const stop_at_exit stopper{this};
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind == t::client_kind::request && m.is_field_set_request())
            c.send(t::field_set_reply(m.request.reqid, fields));
    });
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    error_watch watch;
    irequest* r = nullptr;
    ASSERT_EQ(s->create_request(&r, "Wide", format_table, true, &watch), 0);
    ASSERT_EQ(r->execute(), 0);
    t::client_message subscribe;
    ASSERT_TRUE(server.wait_message(t::client_kind::subscribe, 1, subscribe));
    const std::uint64_t subscription = subscribe.request.reqid;
    malloc_trim(0);
    reset_peak_resident();
    std::shared_ptr<t::connection> c = server.last_connection();
    t::frame_style apart;  // an id none of the open messages has
    apart.message_id = 127;
    for (int round = 0; round < rounds; ++round) {
        for (int id = 2 * round; id < 2 * round + 2; ++id) {
            t::bytes part;
            const std::uint8_t one = 0x41;
            t::append_frame(part, t::frame_first, t::server_kind::update, &one, 1, id);
            ASSERT_TRUE(c->send_raw(part));
        }
        ASSERT_TRUE(c->send(t::response(subscription, body, true), apart));
    }
    EXPECT_TRUE(watch.wait_tables(rounds, std::chrono::milliseconds(60000)));
    EXPECT_EQ(watch.wait_error(std::chrono::milliseconds(0)), "");
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(s->destroy_request(r), 0);
    expect_small_peak();
}

TEST_F(memory_bounds, open_messages_end_the_connection_at_the_bound_on_the_blocks_they_hold) {
    // Each round, one message left open after 516 KiB, which its block holds
    // at 1 MiB, and one reassembled whole. The bound lowered to 8 MiB: the
    // eighth round reaches it, with some 4 MiB received for the open ones.
    const t::lowered_bound bound(limits::in_force::reassembly_bytes, 8u << 20);
    const stop_at_exit stopper{this};
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    t::frame_style whole;
    whole.message_id = 127;
    const t::bytes long_message = t::frame_message(t::server_kind::noop, t::bytes(516u << 10, 0x55), whole);
    const t::bytes part(t::client_max_frame, 0x55);
    malloc_trim(0);
    reset_peak_resident();
    std::shared_ptr<t::connection> c = server.last_connection();
    // Sending stops once the client has dropped the connection.
    for (int round = 0; round < 20; ++round) {
        t::bytes unfinished;
        for (int i = 0; i < 129; ++i)
            t::append_frame(unfinished, i == 0 ? t::frame_first : 0, t::server_kind::update, part.data(), part.size(),
                            round);
        if (!c->send_raw(unfinished) || !c->send_raw(long_message)) break;
    }
    ASSERT_TRUE(wait_event(s, "on_disconnected", 1, std::chrono::milliseconds(60000)));
    const auto errors = events_of(s, "on_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "Protocol error: too much data under reassembly");
    expect_small_peak();
}

// A field set of n integer fields, F0 to F(n-1).
std::vector<t::field_desc> integer_fields(int n) {
    std::vector<t::field_desc> fields;
    for (int i = 0; i < n; ++i) fields.push_back({"F" + std::to_string(i), kind::int32, false, false, 4});
    return fields;
}

TEST_F(memory_bounds, snapshot_queries_hold_what_their_rows_carry_within_a_bound) {
    // A few KB of one-value rows against a field set of 60,000 fields, and
    // a table whose rows carry more values than a recordset may hold.
    struct snapshot_case {
        const char* query;
        int fields;
        t::bytes body;
        int status;
        const char* error;
    };
    // The recordset bound lowered to 8 MiB, so that passing it takes a
    // table that every build reads quickly.
    const t::lowered_bound bound(limits::in_force::recordset_bytes, 8u << 20);
    const int narrow_rows = 2000;
    const int wide_values = 100;
    const std::uint64_t wide_rows = limits::in_force::recordset_bytes / (wide_values * sizeof(quib_variant)) + 1;
    const snapshot_case cases[] = {
        {"ManyFields", 60000, table_of([&](t::wire_writer& w) {
             for (int i = 0; i < narrow_rows; ++i) w.svarint(1).uvarint(1).uvarint(i * 29 % 60000).uvarint(i);
         }, false, narrow_rows), 0, ""},
        {"ManyValues", wide_values, table_of([&](t::wire_writer& w) {
             for (std::uint64_t i = 0; i < wide_rows; ++i) {
                 w.svarint(1).uvarint(wide_values);
                 for (int f = 0; f < wide_values; ++f) w.uvarint(f).uvarint(1);
             }
         }, true, wide_rows), -1, "Protocol error: too much data for a recordset"},
    };

    const stop_at_exit stopper{this};
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind != t::client_kind::request) return;
        for (const snapshot_case& sc : cases) {
            if (m.request.query.rfind(sc.query, 0) != 0) continue;
            if (m.is_field_set_request())
                c.send(t::field_set_reply(m.request.reqid, integer_fields(sc.fields)));
            else
                c.send(t::response(m.request.reqid, sc.body));
        }
    });
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    isnapshot_requester* requester = nullptr;
    ASSERT_EQ(s->create_snapshot_requester(&requester), 0);
    malloc_trim(0);
    reset_peak_resident();
    for (const snapshot_case& sc : cases) {
        SCOPED_TRACE(sc.query);
        irecordset* rs = nullptr;
        // A query that outlasted its time-out would fail with 7 "Timeout".
        EXPECT_EQ(requester->query_recordset(&rs, sc.query, 30), sc.status);
        EXPECT_STREQ(requester->get_last_error(), sc.error);
        if (sc.status != 0) continue;
        ASSERT_NE(rs, nullptr);
        ASSERT_EQ(rs->get_num_records(), static_cast<std::uint64_t>(narrow_rows));
        for (int i = 0; i < narrow_rows; ++i, rs->move_next()) {
            const int column = i * 29 % 60000;
            ASSERT_NE(rs->get_value(column), nullptr);
            ASSERT_EQ(rs->get_value(column)->value.i32, i);
            ASSERT_TRUE(rs->get_value(column + 1 == 60000 ? 0 : column + 1)->is_null);
        }
    }
    EXPECT_EQ(s->destroy_snapshot_requester(requester), 0);
    EXPECT_EQ(server.connection_count(), 1u);
    expect_small_peak();
}

}  // namespace
}}}
