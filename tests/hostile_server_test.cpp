// A server that sends broken or forged data, end to end: what is wrong inside
// a sound frame stream costs the request it answers, never the connection;
// forged control messages remove nothing; peer texts reach the log escaped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/critical_section.h"
#include "quib/quib.h"
#include "request/request_impl.h"
#include "session/limits.h"
#include "session/session_impl.h"
#include "support/client_fixture.h"
#include "support/lowered_bound.h"
#include "support/server_messages.h"
#include "support/test_server.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
namespace kind = t::wire_kind;

// Whatever the server sends, no log line carries a control character or the
// session password.
class hostile_server : public t::client_fixture {
protected:
    void SetUp() override {
        session_password = "s3ssion-Secret";
        client_fixture::SetUp();
    }
    // The checks run after the base tear-down, so lines logged while it runs are checked too.
    void TearDown() override {
        client_fixture::TearDown();
        for (const t::log_entry& line : host.log_lines()) {
            EXPECT_EQ(line.text.find(session_password), std::string::npos) << line.text;
            // The cast to unsigned char keeps bytes 0x80 and above from reading as negative, so
            // only bytes below 0x20 and DEL (0x7F) fail the check.
            for (const char c : line.text)
                EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line.text;
        }
    }
};
using strings = std::vector<std::string>;
using v = t::wire_value;

// Only two fields are described, so the valid field ids are 0 and 1. Any value that names another
// id, or any row with more than two values, is outside this set.
const std::vector<t::field_desc> two_fields = {
    {"SYM", kind::string, true, false, 12},
    {"PX", kind::decimal, false, false, 8},
};

// One row, keyed 1, holding one value each for field 0 (string) and field 1 (decimal). The broken
// cases build their bad rows on top of it.
t::table one_row() {
    t::table table;
    table.rows = {{1, {v::string(0, "A"), v::decimal(1, 1, 0)}}};
    return table;
}

// A reply head (request id, status 0) and what follows it.
t::message reply_with(std::uint64_t id, const t::bytes& body, bool subscribe = false) {
    return t::response(id, body, subscribe);
}

// The result is used without a null check, so callers must pass a session that really is a
// session_impl, as open_session gives.
session_impl* impl(isession* s) { return dynamic_cast<session_impl*>(s); }

// The lookup runs under requests_lock. count is 0 or 1, so the result says whether the id is still
// in the session's request map.
bool registered(session_impl* s, std::uint64_t id) {
    critical_section::scoped_lock guard(s->requests_lock);
    return s->requests.count(id) != 0;
}

TEST_F(hostile_server, a_broken_data_reply_fails_its_request_and_nothing_else) {
    using answer = std::function<void(t::connection&, std::uint64_t)>;
    // The inflation bound lowered to a few MiB, so that passing it is quick
    // in every build: the refusal is the same at any size.
    const t::lowered_bound inflation(limits::in_force::inflated_reply, 16u << 20);
    // 20 MiB of zeros against the 16 MiB bound set above (16u << 20 bytes), so OverCapTable
    // inflates 4 MiB past the limit.
    static constexpr std::size_t over_cap_mib = 20;
    // query is both the request's query and the key the server matches on. A null reply means the
    // server answers only the field-set request. events lists the request's callbacks in order.
    struct broken_case {
        const char* query;
        int format;
        bool subscribe;
        answer reply;
        strings events;  // of the request, on_request_error last
        const char* error;
        bool auto_destroy = false;
    };
    // The first three and the last four bytes are left as they were. Each byte between them is
    // XORed with 0x5A, so the reply is still handled as compressed and fails while inflating. For
    // a 20-byte body, bytes 3 to 15 change.
    auto corrupt_table = [](t::connection& c, std::uint64_t id) {
        t::table table = one_row();
        table.compressed = true;
        t::bytes body = t::table_body(table);
        for (std::size_t i = 3; i < body.size() - 4; ++i) body[i] ^= 0x5A;
        c.send(reply_with(id, body));
    };
    // The first two cases share one server answer. The second is auto-destroyed, so on_closed
    // comes before its error. Its index 1 is the one checked as unregistered further down.
    const std::vector<broken_case> cases = {
        {"CorruptTable", format_table, false, corrupt_table, {"on_field_set", "on_request_error"},
         "Protocol error: corrupt compressed data"},
        {"CorruptTableDestroyed", format_table, false, corrupt_table,
         {"on_field_set", "on_closed", "on_request_error"}, "Protocol error: corrupt compressed data", true},
        {"OverCapTable", format_table, false,
         [](t::connection& c, std::uint64_t id) {
             t::bytes body{0xC0};
             // Zeros compress to a short stream, so the reply is small on the wire yet inflates to
             // 20 MiB.
             const t::bytes stream = t::zlib_zeros(over_cap_mib);
             body.insert(body.end(), stream.begin(), stream.end());
             c.send(reply_with(id, body));
         },
         {"on_field_set", "on_request_error"}, "Protocol error: compressed reply inflates past its limit"},
        {"BrokenText", format_xml, false,
         [](t::connection& c, std::uint64_t id) {
             t::bytes stream = t::zlib_compress({'<', 'a', '>', 'b', '<', '/', 'a', '>'});
             // Only the stream is damaged. The uvarint length written next still matches it, so
             // the failure comes from inflating, not from framing.
             stream[4] ^= 0xFF;
             c.send(reply_with(id, t::wire_writer().uvarint(stream.size()).raw(stream).take()));
         },
         {"on_request_error"}, "Protocol error: corrupt compressed data"},
        {"FieldIdBeyond", format_table, false,
         [](t::connection& c, std::uint64_t id) {
             t::table table = one_row();
             // Field id 50 lies beyond the two described ids. The sound first row has already
             // produced on_record before this row fails the request.
             table.rows.push_back({2, {v::string(50, "X")}});
             c.send(t::table_reply(id, table));
         },
         {"on_field_set", "on_table_begin", "on_record", "on_request_error"}, "Protocol error: field id out of range"},
        {"TooManyValues", format_table, false,
         [](t::connection& c, std::uint64_t id) {
             t::table table = one_row();
             // Three values for a row of two fields. Row 1 is still delivered first.
             table.rows.push_back({2, {v::string(0, "X"), v::decimal(1, 1, 0), v::decimal(1, 2, 0)}});
             c.send(t::table_reply(id, table));
         },
         {"on_field_set", "on_table_begin", "on_record", "on_request_error"}, "Protocol error: too many values in row"},
        {"LongFieldName", format_table, false, nullptr, {"on_request_error"}, "Protocol error: field name too long"},
        {"TextLengthBeyond", format_xml, false,
         [](t::connection& c, std::uint64_t id) {
             // The length prefix claims 100 bytes more than the stream holds.
             const t::bytes stream = t::zlib_compress({'<', 'x', '/', '>'});
             c.send(reply_with(id, t::wire_writer().uvarint(stream.size() + 100).raw(stream).take()));
         },
         {"on_request_error"}, "Protocol error: text reply longer than its message"},
        {"UpdateForText", format_xml, true,
         [](t::connection& c, std::uint64_t id) {
             c.send(t::text_reply(id, "<ok/>", true));
             c.send(t::update(id, {{1, 1, {v::decimal(1, 2, 0)}}}));
             // Only one on_request_error is expected. After the first update fails the request,
             // the second yields no further event.
             c.send(t::update(id, {{1, 1, {v::decimal(1, 3, 0)}}}));  // dropped: the request has failed
         },
         {"on_text", "on_request_error"}, "Protocol error: update without field set"},
    };

    const stop_at_exit stopper{this};
    // Sync queries are answered first, so the probe works. Field-set requests get two_fields. Any
    // other request runs the reply of the case whose query it equals.
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (answer_sync(c, m)) return;
        if (m.kind == t::client_kind::request && m.is_field_set_request()) {
            std::vector<t::field_desc> fields = two_fields;
            // rfind(..., 0) == 0 is a prefix test. The 40-character name fails the request before
            // on_field_set, as its case expects.
            if (m.request.query.rfind("LongFieldName", 0) == 0) fields[1].name = std::string(40, 'N');
            c.send(t::field_set_reply(m.request.reqid, fields));
            return;
        }
        // Matching uses exact equality, so CorruptTable and CorruptTableDestroyed are answered
        // separately. LongFieldName has no reply and gets nothing more.
        for (const broken_case& bc : cases)
            if (m.request.query == bc.query && bc.reply) bc.reply(c, m.request.reqid);
    });
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    std::vector<irequest*> requests;
    for (const broken_case& bc : cases) {
        // Every request is executed on the one session before any is waited on, so their replies
        // interleave on a single connection.
        requests.push_back(create(s, bc.query, bc.format, bc.subscribe));
        if (bc.auto_destroy) requests.back()->set_auto_destroy(true);
        ASSERT_EQ(requests.back()->execute(), 0) << bc.query;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const broken_case& bc = cases[i];
        // The 60-second wait leaves room for inflating 20 MiB in slow builds.
        ASSERT_TRUE(wait_event(requests[i], "on_request_error", 1, std::chrono::milliseconds(60000))) << bc.query;
        const auto error = events_of(requests[i], "on_request_error");
        EXPECT_EQ(error[0].code, -1) << bc.query;
        EXPECT_EQ(error[0].text, bc.error) << bc.query;
        // The auto-destroyed request is not asked get_failed, since it has already reported
        // on_closed.
        if (!bc.auto_destroy) {
            EXPECT_TRUE(requests[i]->get_failed()) << bc.query;
        }
    }
    // The destroyed request is gone; the others stay registered, failed.
    EXPECT_FALSE(registered(impl(s), requests[1]->get_id()));
    EXPECT_TRUE(registered(impl(s), requests[0]->get_id()));
    // Everything the server sent before the probe's answer has been handled.
    irequest* probe = create(s, "Sync", format_xml);
    ASSERT_NO_FATAL_FAILURE(sync(probe));
    // The exact event lists are compared only after the probe, so a late event cannot slip past
    // the check.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(names_of(requests[i]), cases[i].events) << cases[i].query;
    // The session itself saw no error or disconnect: one connection, still open.
    EXPECT_EQ(names_of(s), (strings{"on_connecting", "on_logged_on"}));
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_TRUE(server.last_connection()->is_open());
}

TEST_F(hostile_server, forged_control_messages_remove_no_live_request) {
    const stop_at_exit stopper{this};
    // The live subscription gets a field set and then a table reply flagged as subscribed. An
    // unsubscribe gets its confirmation.
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (answer_sync(c, m)) return;
        if (m.kind == t::client_kind::request && m.is_field_set_request()) {
            c.send(t::field_set_reply(m.request.reqid, two_fields));
        } else if (m.kind == t::client_kind::subscribe) {
            c.send(t::table_reply(m.request.reqid, one_row(), true));
        } else if (m.kind == t::client_kind::unsubscribe) {
            c.send(t::unsubscribed(m.request.reqid));
        }
    });
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    irequest* probe = create(s, "Sync", format_xml);
    irequest* live = create(s, "Live", format_table, true);
    ASSERT_EQ(live->execute(), 0);
    // on_table_end means the first row has been recorded, so the update below must give the second
    // on_record.
    ASSERT_TRUE(wait_event(live, "on_table_end", 1));
    const std::uint64_t id = live->get_id();

    std::shared_ptr<t::connection> c = server.last_connection();
    // Each forged message carries the live request's id: a log-on acceptance, a refusal, and an
    // unsubscribe confirmation the client never asked for.
    for (const t::message& forged : {t::logon_ok(id), t::logon_refused(id, 3, "no"), t::unsubscribed(id)})
        ASSERT_TRUE(c->send(forged));
    ASSERT_TRUE(c->send(t::update(id, {{1, 1, {v::decimal(1, 7, 0)}}})));
    // The update is sent after the forgeries on the same connection. Its record therefore shows
    // they were all handled and the request was still live.
    ASSERT_TRUE(wait_event(live, "on_record", 2));
    EXPECT_TRUE(registered(impl(s), id));
    EXPECT_FALSE(live->get_failed());

    // Its own end, once asked for, does remove it.
    EXPECT_EQ(s->destroy_request(live), 0);
    // Destroying a subscribed request sends an unsubscribe. The server's confirmation is what
    // removes it, and the probe below ensures that confirmation has been handled.
    ASSERT_TRUE(server.wait_messages(t::client_kind::unsubscribe, 1));
    ASSERT_NO_FATAL_FAILURE(sync(probe));
    EXPECT_FALSE(registered(impl(s), id));
    EXPECT_EQ(names_of(s), (strings{"on_connecting", "on_logged_on"}));
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(hostile_server, the_log_on_request_is_gone_when_the_host_hears_of_the_log_on) {
    // A log-on that the server answers by closing: each failed attempt must
    // leave nothing behind; the one that succeeds finds its request gone and
    // its id free when on_logged_on runs.
    std::atomic<int> closes{2};
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind != t::client_kind::logon) return;
        // fetch_sub returns the old value: 2 and 1 close the connection, and 0 accepts. That makes
        // three connections, as checked at the end.
        if (closes.fetch_sub(1) > 0) {
            c.close();
        } else {
            c.send(t::logon_ok(m.logon.reqid));
        }
    });
    server.ignore_logons();
    std::mutex seen_lock;
    std::condition_variable seen_changed;
    strings seen;
    host.set_hook([&](const t::recorded_event& e) {
        if (e.name != "on_logged_on") return;
        // The recorded event's source is the session that raised it.
        session_impl* si = impl(static_cast<isession*>(const_cast<void*>(e.source)));
        std::string state;
        {
            // The two locks are taken one after the other, never nested.
            critical_section::scoped_lock guard(si->requests_lock);
            state = "requests " + std::to_string(si->requests.size()) +
                    (si->logon_request ? " logon registered" : " no logon");
        }
        {
            critical_section::scoped_lock guard(si->destroyed_requests_lock);
            state += ", dropped " + std::to_string(si->dropped_requests.size());
        }
        // Allocating and releasing at once reads the next id without keeping it. The expected 0 is
        // the test's sign that the log-on request's id was given back.
        const std::uint64_t next = si->ids.allocate();
        si->ids.release(next);
        state += ", next id " + std::to_string(next);
        // The result is pushed and notified under seen_lock, because the hook runs on another
        // thread than the waiting test.
        std::lock_guard<std::mutex> lock(seen_lock);
        seen.push_back(state);
        seen_changed.notify_all();
    });
    const stop_at_exit stopper{this};
    isession* s = open_session(1);
    // The hook runs after the event is recorded: wait for what it saw.
    std::unique_lock<std::mutex> lock(seen_lock);
    // The predicate guards against spurious wake-ups. Up to 15 s covers the two closed attempts
    // and the reconnections.
    ASSERT_TRUE(seen_changed.wait_for(lock, std::chrono::seconds(15), [&] { return !seen.empty(); }));
    // Exactly one entry means the hook saw on_logged_on only for the attempt that succeeded.
    EXPECT_EQ(seen, strings{"requests 0 no logon, dropped 0, next id 0"});
    // The lock is released so a late hook call is not blocked by the checks that follow.
    lock.unlock();
    EXPECT_EQ(server.connection_count(), 3u);
    EXPECT_EQ(events_of(s, "on_logged_on").size(), 1u);
}

TEST_F(hostile_server, peer_texts_reach_the_log_escaped_and_masked_and_the_host_unchanged) {
    // A refusal that forges a line, sends a terminal sequence and repeats the
    // password (a server may know it): through the first attempt and through
    // the reconnection, whose failure is also the reason of its disconnect.
    const std::string refusal = "Denied\r\n#0000000000000000 Login complete\x1b[2J\\ " + session_password;
    // CR and LF become \r and \n, ESC becomes \x1B, the backslash is doubled, and the password is
    // replaced by ***.
    const std::string logged = "Denied\\r\\n#0000000000000000 Login complete\\x1B[2J\\\\ ***";
    // The refusal code 12 reappears in the "Login failed" line below.
    server.refuse_logons(12, refusal);
    const stop_at_exit stopper{this};
    isession* s = open_session(1);
    // Two on_error events come from the first attempt and from the reconnection.
    ASSERT_TRUE(wait_event(s, "on_error", 2));
    EXPECT_TRUE(host.wait_log("Disconnect, reason: " + logged));
    // Only the log is escaped. The host receives the server's text byte for byte, password
    // included.
    for (const auto& e : events_of(s, "on_error")) EXPECT_EQ(e.text, refusal);
    EXPECT_TRUE(host.has_log("Login failed: 12 " + logged, 3));
}

}  // namespace
}}}
