// Requests and their bookkeeping in the session: creation, execution and the
// messages it writes, replies, error statuses, time-outs, destruction and
// resubscription. The session runs on a private I/O service that the tests
// drive, its socket connected to a plain local peer that reads what it sends.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "client/traffic_statistics.h"
#include "request/request_impl.h"
#include "session/request_text.h"
#include "session/session_impl.h"
#include "support/client_messages.h"
#include "support/recording_host.h"
#include "support/server_messages.h"
#include "support/session_fixture.h"
#include "support/test_server.h"
#include "support/threads.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using boost::asio::ip::tcp;
using t::latch;
using t::seam_scope;

class session_recorder : public isession_events {
public:
    void on_error(isession*, const server_entry* server, int code, const char* text) override {
        errors.push_back(std::to_string(code) + " " + text);
        error_server = server;
    }
    void on_connecting(isession*, const server_entry*, bool) override {}
    void on_logged_on(isession*, const server_entry*, bool) override {}
    void on_disconnected(isession*) override { ++disconnects; }
    void on_terminated(isession*, int, const char*) override {}
    void on_ping(isession*, std::int64_t, std::int64_t, std::int64_t) override {}

    std::vector<std::string> errors;
    const server_entry* error_server = nullptr;
    int disconnects = 0;
};

// Records the calls of one or more requests as short texts, in order.
class request_recorder : public irequest_events {
public:
    void on_closed(irequest*) override {
        calls.push_back("closed");
        closed_thread = std::this_thread::get_id();
        if (session) closed_in_callback = session->is_in_callback();
    }
    void on_error(irequest*, int status, const char* text) override {
        calls.push_back("error " + std::to_string(status) + " " + text);
    }
    void on_table_begin(irequest*, std::int64_t, bool) override { calls.push_back("table_begin"); }
    void on_table_end(irequest*) override { calls.push_back("table_end"); }
    void on_subscription_notice(irequest*) override { calls.push_back("notice"); }
    void on_field_set(irequest* request, const field_set_definition_impl* set) override {
        calls.push_back("field_set");
        field_set_thread = std::this_thread::get_id();
        field_set_matches = request->get_field_set() == set;
    }
    void on_record(irequest*, std::uint64_t, const char*, const field_value*, std::uint64_t, int) override {
        calls.push_back("record");
    }
    void on_text(irequest*, const char* text) override { calls.push_back(std::string("text ") + text); }

    session_impl* session = nullptr;
    std::vector<std::string> calls;
    std::thread::id closed_thread;
    std::thread::id field_set_thread;
    bool closed_in_callback = false;
    bool field_set_matches = false;
};

const std::vector<t::field_desc> two_fields = {{"KEY", t::wire_kind::string, true}, {"PRICE", t::wire_kind::decimal}};

// A session on a private I/O service, not connected to anything.
struct idle_session {
    idle_session() : client(nullptr, false), session(&client, io, &events, nullptr, 0, -1, t::one_server()) {
        client.set_logger(&logger);
        request_events.session = &session;
    }

    request_impl* create(const char* text, int format = format_table, bool subscribe = false) {
        irequest* out = nullptr;
        EXPECT_EQ(session.create_request(&out, text, format, subscribe, &request_events), 0);
        return static_cast<request_impl*>(out);
    }
    bool registered(request_impl* request) {
        std::shared_ptr<request_impl> found;
        session.find_request(request->get_id(), found);
        return found.get() == request;
    }
    bool on_destroyed_list(request_impl* request) {
        critical_section::scoped_lock guard(session.destroyed_requests_lock);
        for (const auto& r : session.destroyed_requests)
            if (r.get() == request) return true;
        return false;
    }
    // Deletes the destroyed requests as their grace ends would, the strand's
    // index with them.
    void delete_destroyed() {
        {
            critical_section::scoped_lock guard(session.destroyed_requests_lock);
            session.destroyed_requests.clear();
        }
        session.request_index.clear();
        session.request_index_version = 0;
    }
    // The id a new request gets now; the probe goes again at once.
    std::uint64_t probe_id() {
        irequest* probe = nullptr;
        EXPECT_EQ(session.create_request(&probe, "probe", format_xml, false, nullptr), 0);
        if (probe == nullptr) return ~std::uint64_t(0);
        const std::uint64_t id = probe->get_id();
        EXPECT_EQ(session.destroy_request(probe), 0);
        delete_destroyed();
        return id;
    }
    // The id is kept out of the pool for a request that has left the map.
    bool held(std::uint64_t id) {
        critical_section::scoped_lock guard(session.requests_lock);
        return session.held_ids.count(id) != 0;
    }
    // Runs the handlers that are ready on the private service.
    std::size_t run_ready() {
        io.restart();
        return io.poll();
    }
    // Runs handlers until done() holds, for at most about two seconds.
    bool run_until(const std::function<bool()>& done) {
        for (int i = 0; i < 20 && !done(); ++i) {
            io.restart();
            io.run_one_for(std::chrono::milliseconds(100));
        }
        return done();
    }

    t::recording_host logger;
    client_impl client;
    boost::asio::io_context io;
    session_recorder events;
    request_recorder request_events;
    session_impl session;
};

// A logged-on session whose socket is connected to a local peer.
struct wired_session : idle_session {
    wired_session() : acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), peer(io) {
        session.socket.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        session.closed = false;
        session.logged_on = true;
        session.online = true;
    }

    // The next n messages the session sent, waiting at most about 5 seconds.
    std::vector<t::client_message> take(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pending.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{peer.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            std::uint8_t chunk[65536];
            ssize_t got = ::recv(peer.native_handle(), chunk, sizeof(chunk), 0);
            if (got <= 0) break;
            std::vector<t::wire_message> messages;
            reader.feed(chunk, static_cast<std::size_t>(got), messages);
            for (auto& m : messages) pending.push_back(t::decode_client_message(std::move(m)));
        }
        std::vector<t::client_message> out(pending.begin(),
                                           pending.begin() + static_cast<std::ptrdiff_t>(std::min(n, pending.size())));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(out.size()));
        return out;
    }
    // Executes a table request of text and answers its field set, so that
    // the key is cached; its request proper is taken.
    void cache_field_set(const char* text) {
        request_impl* first = create(text, format_table);
        ASSERT_EQ(first->execute(), 0);
        take_one();
        deliver(t::field_set_reply(first->get_id(), two_fields));
        take_one();
    }
    t::client_message take_one() {
        auto one = take(1);
        EXPECT_EQ(one.size(), 1u);
        return one.empty() ? t::client_message{} : one[0];
    }
    // Nothing further has been written (loopback delivers a write at once).
    bool nothing_sent() { return pending.empty() && peer.available() == 0 && reader.idle(); }

    // Hands a server message to the session's reply handlers.
    void deliver(const t::message& m) {
        std::vector<std::uint8_t> payload = m.payload;
        message_buffer message(payload.data(), payload.size(), payload.size());
        switch (m.kind) {
        case t::server_kind::response: session.on_response(message); break;
        case t::server_kind::subscribe_response: session.on_subscribe_response(message); break;
        case t::server_kind::subscription_notice: session.on_subscription_notice(message); break;
        case t::server_kind::unsubscribed: session.on_unsubscribed(message); break;
        default: FAIL() << "kind " << m.kind;
        }
    }

    tcp::acceptor acceptor;
    tcp::socket peer;
    t::frame_reader reader;
    std::vector<t::client_message> pending;
};


// ---- request text

TEST(request_text, reduction_and_field_set_keys) {
    const struct {
        const char* text;
        const char* reduced;
        const char* key;
    } cases[] = {
        {"quib:abc;text", "abc", "abc#fs"},
        {"abc;xml;text", "abc", "abc#fs"},
        {"abc;text;xml", "abc;text", "abc;text#fs"},
        {"abc;json", "abc", "abc#fs"},
        {"abc;xml;xml", "abc;xml", "abc;xml#fs"},
        {"abc;TEXT", "abc;TEXT", "abc;TEXT#fs"},
        {"QUIB:abc", "QUIB:abc", "QUIB:abc#fs"},
        {"quib:", "", "#fs"},
        {"Quotes?x=1", "Quotes?x=1", "Quotes#fs"},
        {"Q?~sample=\"Ab\"&x", "Q?~sample=\"Ab\"&x", "Q?~sample=\"ab\"#fs"},
        {"Q?~SAMPLE=\"AB\"", "Q?~SAMPLE=\"AB\"", "Q?~sample=\"ab\"#fs"},
        {"Q?~sample=\"\"x\"", "Q?~sample=\"\"x\"", "Q?~sample=\"\"x\"#fs"},
        {"Q?~sample=\"\"", "Q?~sample=\"\"", "Q#fs"},
        {"Q?~sample=\"ab", "Q?~sample=\"ab", "Q#fs"},
        {"Q?a&~sample=\"ab\"", "Q?a&~sample=\"ab\"", "Q#fs"},
        {"Q?~Period=\"Close\"", "Q?~Period=\"Close\"", "Q?~period=\"close\"#fs"},
        {"Q?~sample=\"1m\"~period=\"close\"", "Q?~sample=\"1m\"~period=\"close\"",
         "Q?~sample=\"1m\"?~period=\"close\"#fs"},
        {"Q?x=\"~period=\"close\"\"", "Q?x=\"~period=\"close\"\"", "Q?~period=\"close\"#fs"},
        {"Q?a?b", "Q?a?b", "Q#fs"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        reduce_request_text(text);
        EXPECT_EQ(text, c.reduced) << c.text;
        EXPECT_EQ(make_field_set_key(text), c.key) << c.text;
    }
}

// ---- requests without a connection

TEST(request_basics, a_new_request_is_registered_and_reports_its_initial_state) {
    idle_session s;
    request_impl* request = s.create("quib:abc;xml", format_xml);
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(s.registered(request));
    EXPECT_EQ(request->get_id(), 0u);
    EXPECT_FALSE(request->get_failed());
    EXPECT_FALSE(request->get_table_flag());
    EXPECT_EQ(request->get_field_set(), nullptr);
    EXPECT_STREQ(request->get_last_error(), "");
    EXPECT_STREQ(request->get_request(), "quib:abc;xml");
    EXPECT_EQ(request->get_format(), format_xml);
    EXPECT_EQ(request->get_conflation(), 0);
    EXPECT_FALSE(request->get_subscribe());
    EXPECT_FALSE(s.session.socket.is_open());
    EXPECT_TRUE(s.logger.has_log("Request created: quib:abc;xml, format: 4, subscribe: 0, conflation: 0, id: 0"));
}

TEST(request_basics, execute_before_log_on_fails_with_5_and_changes_nothing) {
    idle_session s;
    request_impl* request = s.create("quib:abc;xml", format_xml);
    const std::uint64_t counted = stat_counters.requests.load();
    EXPECT_EQ(request->execute(), 5);
    EXPECT_STREQ(request->get_last_error(), "Not logged in");
    EXPECT_STREQ(request->get_request(), "quib:abc;xml");
    EXPECT_EQ(stat_counters.requests.load(), counted);
    EXPECT_EQ(s.run_ready(), 0u);  // no timer armed
}

TEST(request_basics, execute_without_session_fails_with_1) {
    boost::asio::io_context io;
    request_impl request(io, nullptr, 0, "abc", format_table, 0, nullptr, false);
    EXPECT_EQ(request.execute(), 1);
    EXPECT_STREQ(request.get_last_error(), "No session available");
}

TEST(request_basics, auto_destroy_is_refused_for_subscriptions_whatever_the_argument) {
    idle_session s;
    request_impl* subscription = s.create("sub", format_table, true);
    for (bool on : {true, false}) {
        try {
            subscription->set_auto_destroy(on);
            ADD_FAILURE() << "no exception for " << on;
        } catch (const quib_exception_invalid_parameter& e) {
            EXPECT_EQ(e.get_code(), 2);
            EXPECT_STREQ(e.get_message(), "Auto destroy can't be used with subscribe requests");
        }
    }
    EXPECT_STREQ(subscription->get_last_error(), "");
    EXPECT_FALSE(subscription->auto_destroy);

    request_impl* request = s.create("req");
    request->set_auto_destroy(true);
    EXPECT_TRUE(request->auto_destroy);
}

TEST(request_destroy, closes_on_the_callers_thread_then_removes_and_refuses_a_second_destroy) {
    idle_session s;
    request_impl* request = s.create("req");
    const std::uint64_t id = request->get_id();
    EXPECT_EQ(s.session.destroy_request(request), 0);
    EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"closed"});
    EXPECT_EQ(s.request_events.closed_thread, std::this_thread::get_id());
    EXPECT_TRUE(s.request_events.closed_in_callback);
    EXPECT_FALSE(s.session.is_in_callback());
    EXPECT_FALSE(s.registered(request));
    EXPECT_TRUE(s.on_destroyed_list(request));
    EXPECT_NE(request->destroy_time.load(), 0);
    EXPECT_STREQ(s.session.get_last_error(), "");

    // Still valid while it waits out its grace period; a second destroy is refused.
    EXPECT_EQ(s.session.destroy_request(request), 8);
    EXPECT_EQ(s.request_events.calls.size(), 1u);
    // Its id went back to the pool.
    EXPECT_EQ(s.create("next")->get_id(), id);
}

TEST(request_destroy, a_subscription_before_log_on_is_closed_and_removed_without_an_unsubscription) {
    idle_session s;
    request_impl* subscription = s.create("sub", format_table, true);
    const std::uint64_t id = subscription->get_id();
    EXPECT_EQ(s.session.destroy_request(subscription), 0);
    EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"closed"});
    EXPECT_STREQ(s.session.get_last_error(), "");
    EXPECT_FALSE(s.registered(subscription));
    EXPECT_TRUE(s.on_destroyed_list(subscription));
    EXPECT_NE(subscription->destroy_time.load(), 0);

    // A request of another session is not registered here: 8, last error kept.
    idle_session other;
    EXPECT_EQ(s.session.destroy_request(other.create("elsewhere")), 8);
    EXPECT_EQ(s.session.destroy_request(nullptr), 8);
    EXPECT_STREQ(s.session.get_last_error(), "");

    // Destroyed for good: a second destroy is refused, and its id is free.
    EXPECT_EQ(s.session.destroy_request(subscription), 8);
    EXPECT_EQ(s.request_events.calls.size(), 1u);
    EXPECT_EQ(s.create("next")->get_id(), id);
}

TEST(request_destroy, a_dropped_request_stays_valid_and_its_destroy_returns_8) {
    idle_session s;
    request_impl* request = s.create("one-off");
    std::shared_ptr<request_impl> owner;
    s.session.find_request(request->get_id(), owner);
    s.session.drop_request(owner);
    owner.reset();
    EXPECT_FALSE(s.registered(request));
    EXPECT_STREQ(request->get_request(), "one-off");
    EXPECT_EQ(s.session.destroy_request(request), 8);
    EXPECT_TRUE(s.request_events.calls.empty());
    // Given up by the host, it now waits out the grace period like any other.
    EXPECT_TRUE(s.on_destroyed_list(request));
    EXPECT_EQ(s.session.destroy_request(request), 8);
    // Its id was not given back: a late reply cannot reach another request.
    EXPECT_NE(s.create("next")->get_id(), request->get_id());
}

TEST(request_destroy, a_dropped_request_is_destroyed_while_its_callback_destroys_another) {
    idle_session s;
    const seam_scope quick{callback_gate::slow_call_seconds, 0};
    request_impl* dropped = s.create("dropped");
    request_impl* other = s.create("other");
    std::shared_ptr<request_impl> owner;
    s.session.find_request(dropped->get_id(), owner);
    s.session.drop_request(owner);

    // A callback of the dropped request is under way when the host destroys
    // it; once the destroy waits for that callback, the callback destroys
    // another request.
    latch in_callback;
    std::atomic<int> other_rc{-100}, dropped_rc{-100};
    t::background callback([&] {
        s.session.call_request_events(*owner, [&](irequest_events*) {
            in_callback.open();
            if (s.logger.wait_log("Destroy waits for a host callback")) other_rc = s.session.destroy_request(other);
        });
    });
    ASSERT_TRUE(in_callback.wait());
    t::background host([&] { dropped_rc = s.session.destroy_request(dropped); });
    if (!callback.join(std::chrono::seconds(10)) || !host.join(std::chrono::seconds(10))) {
        ADD_FAILURE() << "the destroys wait for each other";
        std::fflush(stdout);
        std::_Exit(1);
    }
    EXPECT_EQ(other_rc.load(), 0);
    EXPECT_EQ(dropped_rc.load(), 8);
    EXPECT_TRUE(s.on_destroyed_list(dropped));
}

TEST(request_destroy, destroyed_requests_go_after_their_grace_also_while_no_tick_runs) {
    // A session whose connections never live a whole tick: each destroy
    // lets go of those destroyed more than 30 s before it.
    idle_session s;
    const std::time_t start = 1700000000;
    t::fake_clock_scope clock(start);
    std::vector<std::weak_ptr<request_impl>> watched;
    for (std::time_t at : {start, start + 11, start + 31, start + 41}) {
        clock.now = at;
        request_impl* request = s.create("one-off");
        watched.push_back(request->weak_from_this());
        ASSERT_EQ(s.session.destroy_request(request), 0);
    }
    EXPECT_TRUE(watched[0].expired());
    EXPECT_FALSE(watched[1].expired());  // exactly 30 s before the last
    EXPECT_FALSE(watched[2].expired());
    EXPECT_FALSE(watched[3].expired());
    // Likewise a dropped request that the host gives up.
    request_impl* dropped = s.create("dropped");
    std::shared_ptr<request_impl> owner;
    s.session.find_request(dropped->get_id(), owner);
    s.session.drop_request(owner);
    owner.reset();
    clock.now = start + 80;
    EXPECT_EQ(s.session.destroy_request(dropped), 8);
    EXPECT_TRUE(watched[1].expired());
    EXPECT_TRUE(watched[3].expired());
    EXPECT_TRUE(s.on_destroyed_list(dropped));
}

TEST(request_destroy, snapshot_requester_of_null_is_a_success) {
    idle_session s;
    EXPECT_EQ(s.session.destroy_snapshot_requester(nullptr), 0);
}

// ---- execution and the messages written

TEST(request_execute, a_table_request_fetches_its_field_set_once_per_key) {
    wired_session s;
    request_impl* first = s.create("quib:Quotes?~SAMPLE=\"1M\"&x=1", format_table);
    const std::uint64_t counted = stat_counters.requests.load();
    ASSERT_EQ(first->execute(), 0);
    EXPECT_EQ(stat_counters.requests.load(), counted + 1);
    EXPECT_STREQ(first->get_request(), "Quotes?~SAMPLE=\"1M\"&x=1");
    EXPECT_EQ(first->field_set_key, "Quotes?~sample=\"1m\"#fs");
    EXPECT_TRUE(first->awaiting_field_set);
    EXPECT_TRUE(first->awaiting_response);

    t::client_message fetch = s.take_one();
    EXPECT_EQ(fetch.kind, t::client_kind::request);
    EXPECT_EQ(fetch.decode_error, "");
    EXPECT_EQ(fetch.request.reqid, first->get_id());
    EXPECT_EQ(fetch.request.query, "Quotes?~sample=\"1m\"#fs");
    EXPECT_EQ(fetch.request.format, t::format::table);

    s.deliver(t::field_set_reply(first->get_id(), two_fields));
    EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"field_set"});
    EXPECT_TRUE(s.request_events.field_set_matches);
    ASSERT_NE(first->get_field_set(), nullptr);
    EXPECT_EQ(first->get_field_set()->count, 2u);
    EXPECT_FALSE(first->awaiting_field_set);
    EXPECT_TRUE(first->awaiting_response);
    EXPECT_TRUE(s.session.sync_reply.received);
    EXPECT_TRUE(
        s.logger.has_line(1, "#" + format_address(&s.session) + " Field set Quotes?~sample=\"1m\"#fs received"));

    t::client_message sent = s.take_one();
    EXPECT_EQ(sent.kind, t::client_kind::request);
    EXPECT_EQ(sent.request.query, "Quotes?~SAMPLE=\"1M\"&x=1");
    EXPECT_EQ(sent.request.format, t::format::table);

    // Same key in other case: the cached set goes with it, on this thread,
    // before execute returns, and no fetch goes out.
    request_impl* second = s.create("Quotes?~sample=\"1m\"", format_table, true);
    s.request_events.calls.clear();
    s.request_events.field_set_thread = std::thread::id();
    ASSERT_EQ(second->execute(), 0);
    EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"field_set"});
    EXPECT_EQ(s.request_events.field_set_thread, std::this_thread::get_id());
    EXPECT_EQ(second->get_field_set(), first->get_field_set());
    t::client_message subscribe = s.take_one();
    EXPECT_EQ(subscribe.kind, t::client_kind::subscribe);
    EXPECT_EQ(subscribe.decode_error, "");
    EXPECT_EQ(subscribe.request.reqid, second->get_id());
    EXPECT_EQ(subscribe.request.subscrid, second->get_id());
    EXPECT_EQ(subscribe.request.query, "Quotes?~sample=\"1m\"");
    EXPECT_TRUE(s.nothing_sent());
}

TEST(request_execute, formats_choose_the_way_and_go_out_sign_extended) {
    const struct {
        int format;
        bool fetches_field_set;
        std::uint64_t wire;
    } cases[] = {
        {format_text, false, 2},  {format_xml, false, 4}, {format_json, false, 8}, {0, true, 0},
        {3, true, 3},             {16, true, 16},         {-1, true, ~std::uint64_t(0)},
    };
    for (const auto& c : cases) {
        wired_session s;
        request_impl* request = s.create("quib:abc;xml", c.format);
        ASSERT_EQ(request->execute(), 0) << c.format;
        EXPECT_STREQ(request->get_request(), "abc");
        if (c.fetches_field_set) {
            EXPECT_EQ(s.take_one().request.query, "abc#fs") << c.format;
            s.deliver(t::field_set_reply(request->get_id(), two_fields));
        }
        t::client_message sent = s.take_one();
        EXPECT_EQ(sent.kind, t::client_kind::request) << c.format;
        EXPECT_EQ(sent.request.query, "abc") << c.format;
        EXPECT_EQ(sent.request.format, c.wire) << c.format;
        EXPECT_EQ(s.request_events.calls.size(), c.fetches_field_set ? 1u : 0u) << c.format;
    }
}

TEST(request_execute, the_longest_query_is_sent_and_one_byte_more_is_refused_and_times_out) {
    for (const int format : {format_text, format_table}) {
        SCOPED_TRACE(format == format_text ? "text" : "table");
        wired_session s;
        request_impl* request = s.create(std::string(max_query_length, 'q').c_str(), format_text);
        ASSERT_EQ(request->execute(), 0);
        t::client_message sent = s.take_one();
        EXPECT_EQ(sent.decode_error, "");
        EXPECT_EQ(sent.request.query.size(), max_query_length);

        s.session.set_request_timeout(0);
        request_impl* too_long = s.create(("quib:" + std::string(max_query_length + 1, 'q') + ";text").c_str(), format);
        const std::uint64_t counted = stat_counters.requests.load();
        EXPECT_EQ(too_long->execute(), 2);
        EXPECT_STREQ(too_long->get_last_error(), "Too long query");
        EXPECT_EQ(stat_counters.requests.load(), counted + 1);
        EXPECT_EQ(std::string(too_long->get_request()).size(), max_query_length + 1);
        EXPECT_EQ(too_long->field_set_key.size(), max_query_length + 1 + 3);
        EXPECT_TRUE(s.nothing_sent());
        // Nothing went out, but its timer was armed: it reports the time-out.
        ASSERT_TRUE(s.run_until([&] { return too_long->get_failed(); }));
        EXPECT_EQ(s.events.errors, std::vector<std::string>{"7 Timeout"});
        EXPECT_TRUE(s.nothing_sent());
    }
}

// Every message id of the multi-part form is taken: a request too long for
// one frame is refused with 1, times out never, and holds its id for
// nothing once destroyed; a short one still goes out.
TEST(request_execute, a_long_request_without_a_message_id_is_refused_and_owes_nothing) {
    for (const int format : {format_xml, format_table}) {
        SCOPED_TRACE(format == format_xml ? "xml" : "table");
        wired_session s;
        s.session.set_request_timeout(0);
        const std::string text = "L" + std::string(max_part_size + 10, 'q');
        request_impl* long_request = s.create(text.c_str(), format);
        const std::uint64_t id = long_request->get_id();
        while (s.session.ids.allocate() <= 0x3FFF) {
        }
        EXPECT_EQ(long_request->execute(), 1);
        EXPECT_STREQ(long_request->get_last_error(), "No message id free for a multi-part message");
        EXPECT_TRUE(s.nothing_sent());
        s.run_until([] { return false; });
        EXPECT_TRUE(s.events.errors.empty());
        EXPECT_FALSE(long_request->get_failed());
        ASSERT_EQ(s.session.destroy_request(long_request), 0);
        EXPECT_FALSE(s.held(id)) << "held for a reply that cannot come";
        request_impl* short_request = s.create("S", format_xml);
        EXPECT_EQ(short_request->execute(), 0);
        EXPECT_EQ(s.take_one().request.query, "S");
    }
}

// ---- replies

TEST(request_replies, an_error_status_fails_the_request_and_wakes_the_waiter) {
    wired_session s;
    request_impl* request = s.create("abc", format_text);
    ASSERT_EQ(request->execute(), 0);
    s.deliver(t::error_status(request->get_id(), 42, "No such item"));
    EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"error 42 No such item"});
    EXPECT_TRUE(request->get_failed());
    EXPECT_FALSE(request->awaiting_response);
    EXPECT_TRUE(s.registered(request));
    EXPECT_TRUE(s.session.sync_reply.received);
    EXPECT_EQ(s.session.sync_reply.code, 42);
    EXPECT_EQ(s.session.sync_reply.text, "No such item");
    EXPECT_TRUE(s.session.reply_event.wait(0));

    // A later reply for the failed request is dropped without a wake.
    s.session.sync_reply.received = false;
    s.deliver(t::text_reply(request->get_id(), "late"));
    EXPECT_EQ(s.request_events.calls.size(), 1u);
    EXPECT_FALSE(s.session.sync_reply.received);

    // Executing again clears the failure.
    ASSERT_EQ(request->execute(), 0);
    EXPECT_FALSE(request->get_failed());
}

TEST(request_replies, auto_destroy_closes_before_an_error_and_after_data) {
    wired_session s;
    request_impl* failing = s.create("abc", format_xml);
    failing->set_auto_destroy(true);
    ASSERT_EQ(failing->execute(), 0);
    s.deliver(t::error_status(failing->get_id(), 3, ""));
    EXPECT_EQ(s.request_events.calls, (std::vector<std::string>{"closed", "error 3 "}));
    EXPECT_FALSE(s.registered(failing));
    EXPECT_TRUE(s.on_destroyed_list(failing));

    s.request_events.calls.clear();
    request_impl* answered = s.create("abc", format_xml);
    answered->set_auto_destroy(true);
    ASSERT_EQ(answered->execute(), 0);
    s.deliver(t::text_reply(answered->get_id(), "<a/>"));
    EXPECT_EQ(s.request_events.calls, (std::vector<std::string>{"text <a/>", "closed"}));
    EXPECT_FALSE(s.registered(answered));
    EXPECT_TRUE(s.session.sync_reply.received);
    EXPECT_EQ(s.session.sync_reply.code, 0);
    // The data reply cancelled its timer.
    s.run_ready();
    EXPECT_TRUE(s.logger.has_line(0, "#" + format_address(&s.session) + " Request timer cancelled " +
                                         format_address(static_cast<irequest*>(answered))));
    EXPECT_TRUE(s.events.errors.empty());
}

// The session closes on another thread while a host thread executes an
// auto-destroy request whose field set is cached: its on_closed is its last
// event, so that a host may free its events object there.
wired_session* closing_now;
TEST(request_replies, a_request_closed_with_its_session_as_it_executes_hears_nothing_after_on_closed) {
    wired_session s;
    s.cache_field_set("Q");
    request_impl* request = s.create("Q", format_table);
    request->set_auto_destroy(true);
    s.request_events.calls.clear();
    closing_now = &s;
    {
        const seam_scope seam{session_impl::before_send_for_tests, +[](session_impl&, request_impl&) {
                                  t::background closer([] { closing_now->session.close(); });
                                  ASSERT_TRUE(closer.join());
                              }};
        EXPECT_EQ(request->execute(), 5);
    }
    EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"closed"});
}

// A host thread is inside a request's on_field_set while another destroys
// it: on_closed waits for that call to return, so that the host may free its
// events object in on_closed.
TEST(request_replies, on_closed_waits_for_a_call_of_the_request_under_way_on_another_thread) {
    wired_session s;
    s.cache_field_set("Q");
    struct held_events : request_recorder {
        latch entered, release;
        void on_field_set(irequest* request, const field_set_definition_impl* set) override {
            entered.open();
            EXPECT_TRUE(release.wait());
            request_recorder::on_field_set(request, set);
        }
    } events;
    irequest* out = nullptr;
    ASSERT_EQ(s.session.create_request(&out, "Q", format_table, false, &events), 0);
    const seam_scope slow{callback_gate::slow_call_seconds, 0};
    t::background executing([&] { EXPECT_EQ(out->execute(), 0); });
    ASSERT_TRUE(events.entered.wait());
    t::background destroying([&] { EXPECT_EQ(s.session.destroy_request(out), 0); });
    // The destroy says that it waits for the host's call.
    ASSERT_TRUE(s.logger.wait_log("Destroy waits for a host callback"));
    EXPECT_TRUE(events.calls.empty());
    events.release.open();
    ASSERT_TRUE(executing.join());
    ASSERT_TRUE(destroying.join());
    EXPECT_EQ(events.calls, (std::vector<std::string>{"field_set", "closed"}));
}

// The session closes on one thread while a host thread is inside the
// on_field_set of an auto-destroy request, and that callback closes the
// session too (as destroy_session does): the close waits for no callback
// that itself waits for the close, and both end.
TEST(request_replies, a_close_does_not_wait_for_a_callback_that_waits_for_the_close) {
    wired_session s;
    s.cache_field_set("Q");
    struct closing_events : request_recorder {
        session_impl* session = nullptr;
        latch entered, go;
        void on_field_set(irequest* request, const field_set_definition_impl* set) override {
            entered.open();
            EXPECT_TRUE(go.wait());
            session->close();
            request_recorder::on_field_set(request, set);
        }
    } events;
    events.session = &s.session;
    irequest* out = nullptr;
    ASSERT_EQ(s.session.create_request(&out, "Q", format_table, false, &events), 0);
    out->set_auto_destroy(true);
    t::background executing([&] { EXPECT_EQ(out->execute(), 5); });
    ASSERT_TRUE(events.entered.wait());
    t::background closing([&] { s.session.close(); });
    // The close has begun closing the request's events.
    ASSERT_TRUE(s.logger.wait_log("Cancel requests"));
    events.go.open();
    ASSERT_TRUE(closing.join());
    ASSERT_TRUE(executing.join());
    EXPECT_EQ(events.calls, (std::vector<std::string>{"closed", "field_set"}));
}

TEST(request_replies, a_duplicate_field_set_is_dropped_for_the_cached_one) {
    wired_session s;
    request_impl* first = s.create("Q", format_table);
    request_impl* second = s.create("Q", format_table);
    ASSERT_EQ(first->execute(), 0);
    ASSERT_EQ(second->execute(), 0);
    EXPECT_EQ(s.take(2).size(), 2u);  // two fetches: nothing cached yet
    s.deliver(t::field_set_reply(first->get_id(), two_fields));
    s.deliver(t::field_set_reply(second->get_id(), {{"OTHER", t::wire_kind::string}}));
    EXPECT_TRUE(
        s.logger.has_line(1, "#" + format_address(&s.session) + " Field set for Q#fs received - ignoring duplicate"));
    EXPECT_EQ(second->get_field_set(), first->get_field_set());
    EXPECT_EQ(s.take(2).size(), 2u);
}

TEST(request_replies, a_field_set_answer_dropped_for_a_failed_request_still_counts_as_answered) {
    wired_session s;
    s.session.set_request_timeout(0);
    request_impl* request = s.create("Q", format_table);
    ASSERT_EQ(request->execute(), 0);
    EXPECT_TRUE(s.take_one().is_field_set_request());
    ASSERT_TRUE(s.run_until([&] { return request->get_failed(); }));
    // Too late: dropped, as every reply to a failed request is.
    s.deliver(t::field_set_reply(request->get_id(), two_fields));
    EXPECT_TRUE(s.request_events.calls.empty());

    s.session.set_request_timeout(60);
    ASSERT_EQ(request->execute(), 0);
    EXPECT_TRUE(s.take_one().is_field_set_request());
    s.deliver(t::field_set_reply(request->get_id(), two_fields));
    EXPECT_FALSE(s.take_one().is_field_set_request());
    t::table table;
    table.rows.push_back({1, {t::wire_value::string(0, "A"), t::wire_value::decimal(1, 5, 0)}});
    s.deliver(t::table_reply(request->get_id(), table));
    EXPECT_FALSE(request->get_failed());
    EXPECT_EQ(s.request_events.calls,
              (std::vector<std::string>{"field_set", "table_begin", "record", "table_end"}));
}

// A new connection that logs on between an execute's checks and its write.
void reconnect_before_the_write(session_impl& session, std::uint8_t) { ++session.connection_generation; }

TEST(request_replies, a_field_set_request_counts_on_the_connection_it_goes_out_on) {
    wired_session s;
    request_impl* request = s.create("Q", format_table);
    {
        const seam_scope seam{session_impl::before_write_for_tests, &reconnect_before_the_write};
        ASSERT_EQ(request->execute(), 0);
    }
    EXPECT_TRUE(s.take_one().is_field_set_request());
    s.deliver(t::field_set_reply(request->get_id(), two_fields));
    EXPECT_FALSE(s.take_one().is_field_set_request());
    EXPECT_FALSE(request->get_failed());
    EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"field_set"});
}

TEST(request_replies, a_request_executed_twice_keeps_its_id_until_both_replies_came) {
    wired_session s;
    request_impl* request = s.create("Q", format_xml);
    const std::uint64_t id = request->get_id();
    ASSERT_EQ(request->execute(), 0);
    ASSERT_EQ(request->execute(), 0);
    EXPECT_EQ(s.take(2).size(), 2u);
    s.deliver(t::text_reply(id, "<first/>"));
    EXPECT_EQ(s.session.destroy_request(request), 0);
    EXPECT_NE(s.create("next")->get_id(), id) << "the second reply would reach another request";
}

// A request destroyed on another thread as it is about to go out (its field
// set just answered, or the host executing it again) sends nothing under an
// id that it no longer holds. Its destroy may come as the sending begins or
// as its message is being written.
enum class destroy_point { before_send, before_write };
struct destroy_while_sending {
    wired_session* s;
    request_impl* target;
    bool acknowledge;  // the server acknowledges an unsubscription at once
    bool armed = false;  // its field-set request is out
    bool done = false;
    void destroy() {
        if (done) return;
        done = true;
        // On a thread of its own, as a host destroys it.
        t::background destroyer([this] { EXPECT_EQ(s->session.destroy_request(target), 0); });
        ASSERT_TRUE(destroyer.join());
        if (acknowledge) s->deliver(t::unsubscribed(target->get_id()));
    }
};
destroy_while_sending* destroying_now;

TEST(request_replies, a_request_destroyed_as_it_goes_out_sends_nothing_under_a_freed_id) {
    const struct {
        const char* what;
        int format;
        bool subscribe;
        bool answered_before;  // executed again by the host after an answer
        destroy_point point;
        bool acknowledged;  // an unsubscription before the sending goes on
    } cases[] = {
        {"one-off request, its field set just answered", format_table, false, false, destroy_point::before_send,
         false},
        {"one-off request, while written", format_table, false, false, destroy_point::before_write, false},
        {"subscription, its field set just answered", format_table, true, false, destroy_point::before_send, true},
        {"subscription executed again by the host", format_xml, true, true, destroy_point::before_send, true},
        {"subscription executed again, unsubscription unacknowledged", format_xml, true, true,
         destroy_point::before_send, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wired_session s;
        request_impl* request = s.create("Q", c.format, c.subscribe);
        const std::uint64_t id = request->get_id();
        if (c.answered_before) {
            ASSERT_EQ(request->execute(), 0);
            s.take_one();
            s.deliver(t::text_reply(id, "<x/>", true));
        }
        destroy_while_sending destroying{&s, request, c.acknowledged};
        destroying_now = &destroying;
        {
            const seam_scope send_seam{session_impl::before_send_for_tests,
                                       c.point != destroy_point::before_send
                                           ? nullptr
                                           : +[](session_impl&, request_impl&) { destroying_now->destroy(); }};
            const seam_scope write_seam{
                session_impl::before_write_for_tests,
                c.point != destroy_point::before_write ? nullptr : +[](session_impl&, std::uint8_t kind) {
                    // The request proper, not its field-set request.
                    if (kind == t::client_kind::request && destroying_now->armed) destroying_now->destroy();
                }};
            ASSERT_EQ(request->execute(), 0);
            if (c.format == format_table) {
                EXPECT_TRUE(s.take_one().is_field_set_request());
                destroying.armed = true;
                s.deliver(t::field_set_reply(id, two_fields));
            }
        }
        EXPECT_TRUE(destroying.done);
        // Only what the server accepted is unsubscribed; a subscription that
        // never went out needs nothing.
        const bool unsubscribes = c.subscribe && c.answered_before;
        if (unsubscribes) {
            EXPECT_EQ(s.take_one().kind, t::client_kind::unsubscribe);
        }
        EXPECT_TRUE(s.nothing_sent()) << "sent after its destroy";
        if (unsubscribes && !c.acknowledged) s.deliver(t::unsubscribed(id));
        EXPECT_FALSE(s.held(id));
        EXPECT_EQ(s.probe_id(), id);
    }
}

// A one-off request whose field set is cached destroys itself inside its
// own on_field_set: nothing goes out, and the request that gets its id next
// receives only its own reply.
TEST(request_replies, a_request_destroyed_in_its_own_field_set_event_sends_nothing) {
    struct self_destroying : irequest_events {
        session_impl* session = nullptr;
        int destroyed = -1;
        void on_closed(irequest*) override {}
        void on_error(irequest*, int, const char*) override {}
        void on_table_begin(irequest*, std::int64_t, bool) override {}
        void on_table_end(irequest*) override {}
        void on_subscription_notice(irequest*) override {}
        void on_field_set(irequest* request, const field_set_definition_impl*) override {
            destroyed = session->destroy_request(request);
        }
        void on_record(irequest*, std::uint64_t, const char*, const field_value*, std::uint64_t, int) override {}
        void on_text(irequest*, const char*) override {}
    } events;
    wired_session s;
    events.session = &s.session;
    request_impl* first = s.create("Q", format_table);
    ASSERT_EQ(first->execute(), 0);
    EXPECT_TRUE(s.take_one().is_field_set_request());
    s.deliver(t::field_set_reply(first->get_id(), two_fields));
    EXPECT_EQ(s.take_one().request.query, "Q");

    irequest* out = nullptr;
    ASSERT_EQ(s.session.create_request(&out, "Q", format_table, false, &events), 0);
    const std::uint64_t id = out->get_id();
    EXPECT_EQ(out->execute(), 0);
    EXPECT_EQ(events.destroyed, 0);
    EXPECT_TRUE(s.nothing_sent()) << "a destroyed request went out";
    EXPECT_FALSE(s.held(id));
    request_impl* next = s.create("N", format_xml);
    EXPECT_EQ(next->get_id(), id);
}

TEST(request_replies, a_subscription_destroyed_while_it_waits_is_unsubscribed_by_its_reply) {
    wired_session s;
    request_impl* subscription = s.create("S", format_table, true);
    ASSERT_EQ(subscription->execute(), 0);
    s.take_one();  // the field-set request
    EXPECT_EQ(s.session.destroy_request(subscription), 0);
    EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"closed"});
    EXPECT_TRUE(subscription->postponed_unsubscribe);
    EXPECT_TRUE(s.logger.has_line(1, "#" + format_address(&s.session) +
                                         " Unsubscribe of request waiting for response - postponing: " +
                                         std::to_string(subscription->get_id())));
    EXPECT_TRUE(s.registered(subscription));
    EXPECT_TRUE(s.nothing_sent());

    s.session.sync_reply.received = false;
    s.deliver(t::field_set_reply(subscription->get_id(), two_fields));
    t::client_message unsubscribe = s.take_one();
    EXPECT_EQ(unsubscribe.kind, t::client_kind::unsubscribe);
    EXPECT_EQ(unsubscribe.decode_error, "");
    EXPECT_EQ(unsubscribe.request.reqid, subscription->get_id());
    EXPECT_EQ(unsubscribe.request.subscrid, subscription->get_id());
    EXPECT_EQ(s.request_events.calls.size(), 1u);  // no field set delivered
    EXPECT_FALSE(s.session.sync_reply.received);
    EXPECT_TRUE(s.nothing_sent());
}

// ---- ids of requests that are gone

// A request deleted while its connection may still send for it (a reply
// owed) keeps its id out of the pool until that has come, however soon its
// grace ends. A destroyed subscription that waits for its answer stays
// registered until then.
TEST(request_ids, a_deleted_request_keeps_its_id_while_its_connection_may_still_send_for_it) {
    const struct {
        const char* what;
        int format;
        bool subscribe;
        bool time_out;
        bool late_error;  // the late reply is an error status
    } cases[] = {
        {"one-off request that timed out", format_xml, false, true, false},
        {"one-off request that timed out, refused late", format_xml, false, true, true},
        {"one-off request destroyed while its field set is asked", format_table, false, false, false},
        {"subscription that timed out, refused late", format_xml, true, true, true},
        {"subscription that timed out asking its field set, refused late", format_table, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wired_session s;
        if (c.time_out) s.session.set_request_timeout(0);
        request_impl* request = s.create("Q", c.format, c.subscribe);
        const std::uint64_t id = request->get_id();
        ASSERT_EQ(request->execute(), 0);
        s.take_one();
        if (c.time_out) {
            ASSERT_TRUE(s.run_until([&] { return request->get_failed(); }));
        }
        const std::weak_ptr<request_impl> alive = request->weak_from_this();
        ASSERT_EQ(s.session.destroy_request(request), 0);
        EXPECT_TRUE(s.nothing_sent());
        s.delete_destroyed();
        ASSERT_EQ(alive.expired(), !c.subscribe);
        EXPECT_NE(s.probe_id(), id) << "it gave its id back while its answer may still come";

        s.deliver(c.late_error               ? t::error_status(id, 9, "refused", c.subscribe)
                  : c.format == format_table ? t::field_set_reply(id, two_fields)
                                             : t::text_reply(id, "<late/>", c.subscribe));
        EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"closed"});
        if (c.subscribe) {
            // The answer it waited for sends its unsubscription.
            EXPECT_EQ(s.take_one().kind, t::client_kind::unsubscribe);
            EXPECT_NE(s.probe_id(), id);
            s.deliver(t::unsubscribed(id));
        }
        EXPECT_EQ(s.probe_id(), id);
    }
}

// A write fails on another thread and the session goes offline, but the
// read handler may still be going through updates it has read: a
// subscription destroyed now keeps its id until the next connection begins.
TEST(request_ids, a_subscription_destroyed_as_its_connection_goes_keeps_its_id_until_the_next_one) {
    wired_session s;
    request_impl* subscription = s.create("S", format_xml, true);
    const std::uint64_t id = subscription->get_id();
    ASSERT_EQ(subscription->execute(), 0);
    s.take_one();
    s.deliver(t::text_reply(id, "<x/>", true));
    s.session.go_offline();
    ASSERT_EQ(s.session.destroy_request(subscription), 0);
    EXPECT_TRUE(s.nothing_sent());
    s.delete_destroyed();
    EXPECT_NE(s.probe_id(), id) << "updates already read would reach another request";
    // What a new connection does as it begins.
    ++s.session.connection_generation;
    s.session.release_held_ids();
    EXPECT_EQ(s.probe_id(), id);
}

// The strand's index of requests is as large as the requests registered,
// not as the highest id handed out, which held ids can push far up.
TEST(request_ids, the_request_index_is_sized_by_the_requests_registered) {
    idle_session s;
    std::vector<std::uint64_t> taken;
    for (int i = 0; i < 100000; ++i) taken.push_back(s.session.ids.allocate());
    request_impl* high = s.create("H", format_xml);
    for (std::uint64_t id : taken) s.session.ids.release(id);
    request_impl* low = s.create("L", format_xml);
    EXPECT_EQ(s.session.find_request(high->get_id()), high);
    EXPECT_EQ(s.session.find_request(low->get_id()), low);
    EXPECT_EQ(s.session.find_request(high->get_id() - 1), nullptr);
    EXPECT_LT(s.session.request_index.dense_slots() + s.session.request_index.far_slots(), 1000u);
}

// Nothing of a destroyed request outlives its grace: not the last reply
// its session handled, however long no other reply comes.
TEST(request_ids, a_destroyed_request_is_not_kept_by_the_last_reply_handled) {
    for (const bool error : {false, true}) {
        SCOPED_TRACE(error ? "error status" : "data");
        wired_session s;
        request_impl* request = s.create("Q", format_xml);
        ASSERT_EQ(request->execute(), 0);
        s.take_one();
        s.deliver(error ? t::error_status(request->get_id(), 9, "no") : t::text_reply(request->get_id(), "<x/>"));
        const std::weak_ptr<request_impl> alive = request->weak_from_this();
        ASSERT_EQ(s.session.destroy_request(request), 0);
        s.delete_destroyed();
        EXPECT_TRUE(alive.expired());
    }
}

// The last reply of a held id comes while its request is being deleted on
// another thread: the id goes back once, not once more as the request goes.
TEST(request_ids, an_id_settled_while_its_request_is_deleted_goes_back_once) {
    wired_session s;
    request_impl* request = s.create("Q", format_xml);
    const std::uint64_t id = request->get_id();
    ASSERT_EQ(request->execute(), 0);
    s.take_one();
    ASSERT_EQ(s.session.destroy_request(request), 0);
    std::shared_ptr<request_impl> last;
    {
        critical_section::scoped_lock guard(s.session.destroyed_requests_lock);
        last = std::move(s.session.destroyed_requests.front());
        s.session.destroyed_requests.clear();
    }
    s.delete_destroyed();

    latch retiring;
    static latch* retiring_now;
    retiring_now = &retiring;
    const seam_scope seam{request_impl::retiring_for_tests, +[](request_impl&) { retiring_now->open(); }};
    std::unique_ptr<t::background> deleting;
    std::uint64_t next_id;
    {
        // The deletion waits for the session while its late reply arrives.
        critical_section::scoped_lock guard(s.session.requests_lock);
        deleting = std::make_unique<t::background>([&] { last.reset(); });
        ASSERT_TRUE(retiring.wait());
        s.deliver(t::text_reply(id, "<late/>"));
        next_id = s.create("next")->get_id();
        EXPECT_EQ(next_id, id);
    }
    ASSERT_TRUE(deleting->join());
    EXPECT_NE(s.probe_id(), next_id) << "an id in use went back to the pool";
}

// ---- time-outs of destroyed requests

// Destroying a request leaves its timer running: one whose reply does not
// come reports its time-out as any other does.
TEST(request_timeout, a_destroyed_request_whose_reply_does_not_come_reports_its_time_out) {
    for (const bool subscribe : {false, true}) {
        SCOPED_TRACE(subscribe ? "subscription" : "one-off request");
        wired_session s;
        s.session.set_request_timeout(0);
        request_impl* request = s.create("Q", format_xml, subscribe);
        ASSERT_EQ(request->execute(), 0);
        ASSERT_EQ(s.session.destroy_request(request), 0);
        ASSERT_TRUE(s.run_until([&] { return !s.events.errors.empty(); }));
        EXPECT_EQ(s.events.errors, std::vector<std::string>{"7 Timeout"});
        EXPECT_TRUE(s.logger.has_line(3, "#" + format_address(&s.session) + " Request timed out Q (0)"));
        EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"closed"});
    }
}

// What answers a destroyed request: its reply cancels its timer (the
// timer's wait, expired but not yet handled, is aborted), and an expiry
// already queued behind the reply finds the timer settled.
struct destroyed_reply_case {
    const char* what;
    int format;
    bool subscribe;
    bool error_status;
};
const destroyed_reply_case destroyed_reply_cases[] = {
    {"one-off request, its data", format_xml, false, false},
    {"one-off request, an error status", format_xml, false, true},
    {"one-off request, the answer to its field-set request", format_table, false, false},
    {"subscription, its data", format_xml, true, false},
    {"subscription, an error status", format_xml, true, true},
    {"subscription, the answer to its field-set request", format_table, true, false},
};

// Executes a request with a time-out of 0, destroys it and hands the
// destroyed request its answer; its timer has expired, not yet handled.
request_impl* destroy_then_answer(wired_session& s, const destroyed_reply_case& c) {
    s.session.set_request_timeout(0);
    request_impl* request = s.create("Q", c.format, c.subscribe);
    EXPECT_EQ(request->execute(), 0);
    s.take_one();
    EXPECT_EQ(s.session.destroy_request(request), 0);
    const std::uint64_t id = request->get_id();
    if (c.error_status) {
        s.deliver(t::error_status(id, 9, "gone", c.subscribe));
    } else if (c.format == format_table) {
        s.deliver(t::field_set_reply(id, two_fields));
    } else {
        s.deliver(t::text_reply(id, "<a/>", c.subscribe));
    }
    // The postponed unsubscription goes out with the answer.
    if (c.subscribe) {
        EXPECT_EQ(s.take_one().kind, t::client_kind::unsubscribe);
    }
    EXPECT_TRUE(s.nothing_sent());
    return request;
}

TEST(request_timeout, the_answer_of_a_destroyed_request_cancels_its_timer) {
    for (const auto& c : destroyed_reply_cases) {
        SCOPED_TRACE(c.what);
        wired_session s;
        request_impl* request = destroy_then_answer(s, c);
        s.run_ready();
        EXPECT_TRUE(s.events.errors.empty());
        EXPECT_FALSE(s.logger.has_log("Request timed out"));
        EXPECT_TRUE(s.logger.has_line(0, "#" + format_address(&s.session) + " Request timer cancelled " +
                                             format_address(static_cast<irequest*>(request))));
        EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"closed"});
    }
}

TEST(request_timeout, an_expiry_queued_before_the_answer_of_a_destroyed_request_is_ignored) {
    for (const auto& c : destroyed_reply_cases) {
        SCOPED_TRACE(c.what);
        wired_session s;
        request_impl* request = destroy_then_answer(s, c);
        // The expiry's handler, queued behind the answer in the strand.
        s.session.on_request_timer(boost::system::error_code(), request);
        EXPECT_TRUE(s.events.errors.empty());
        EXPECT_FALSE(s.logger.has_log("Request timed out"));
    }
}

// A destroyed request is kept past its grace while its timer's handler has
// yet to run, so that its time-out is reported.
TEST(request_timeout, a_destroyed_request_is_kept_until_its_timer_has_been_handled) {
    wired_session s;
    const std::time_t start = 1700000000;
    t::fake_clock_scope clock(start);
    s.session.set_request_timeout(0);
    request_impl* request = s.create("Q", format_xml);
    ASSERT_EQ(request->execute(), 0);
    s.take_one();
    const std::weak_ptr<request_impl> alive = request->weak_from_this();
    ASSERT_EQ(s.session.destroy_request(request), 0);
    // Each destroy lets go of those whose grace has passed.
    clock.now = start + 40;
    ASSERT_EQ(s.session.destroy_request(s.create("later")), 0);
    EXPECT_FALSE(alive.expired());
    ASSERT_TRUE(s.run_until([&] { return !s.events.errors.empty(); }));
    EXPECT_EQ(s.events.errors, std::vector<std::string>{"7 Timeout"});
    ASSERT_EQ(s.session.destroy_request(s.create("last")), 0);
    EXPECT_TRUE(alive.expired());
}

TEST(request_replies, a_request_destroyed_before_its_reply_keeps_its_id_until_the_reply_came) {
    wired_session s;
    request_impl* old = s.create("slow", format_xml);
    ASSERT_EQ(old->execute(), 0);
    const std::uint64_t id = old->get_id();
    ASSERT_EQ(s.session.destroy_request(old), 0);
    EXPECT_FALSE(s.registered(old));

    // The new request gets another id, so the late reply reaches nobody.
    request_impl* fresh = s.create("fresh", format_xml);
    EXPECT_NE(fresh->get_id(), id);
    ASSERT_EQ(fresh->execute(), 0);
    s.deliver(t::text_reply(id, "<late/>"));
    EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"closed"});

    // The late reply was all it owed: the id is free again.
    EXPECT_EQ(s.probe_id(), id);
}

// ---- how a destroyed subscription ends on the server

// A subscription whose time-out ran out is answered by the server after all,
// before or after the host destroys it: the server streams to it until it is
// unsubscribed, so its answer sends the unsubscription, and the id comes
// back with the acknowledgement.
TEST(request_unsubscribe, a_subscription_that_timed_out_is_unsubscribed_once_it_is_answered) {
    for (const bool answered_first : {true, false}) {
        SCOPED_TRACE(answered_first ? "answered, then destroyed" : "destroyed, then answered");
        wired_session s;
        s.session.set_request_timeout(0);
        request_impl* subscription = s.create("S", format_xml, true);
        const std::uint64_t id = subscription->get_id();
        ASSERT_EQ(subscription->execute(), 0);
        EXPECT_EQ(s.take_one().kind, t::client_kind::subscribe);
        ASSERT_TRUE(s.run_until([&] { return subscription->get_failed(); }));
        if (answered_first) s.deliver(t::text_reply(id, "<late/>", true));
        ASSERT_EQ(s.session.destroy_request(subscription), 0);
        if (!answered_first) {
            EXPECT_TRUE(s.nothing_sent()) << "unsubscribed before the server answered";
            s.deliver(t::text_reply(id, "<late/>", true));
        }
        t::client_message unsubscribe = s.take_one();
        EXPECT_EQ(unsubscribe.kind, t::client_kind::unsubscribe);
        EXPECT_EQ(unsubscribe.request.reqid, id);
        EXPECT_TRUE(s.nothing_sent());
        EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"closed"});
        EXPECT_NE(s.probe_id(), id) << "its updates would reach another request";
        s.deliver(t::unsubscribed(id));
        EXPECT_EQ(s.probe_id(), id);
    }
}

// The answer of a subscription is handled just as the host destroys it:
// whichever comes first, the subscription is unsubscribed.
wired_session* answering_now;
TEST(request_unsubscribe, an_answer_handled_as_the_destroy_decides_still_ends_the_subscription) {
    wired_session s;
    request_impl* subscription = s.create("S", format_xml, true);
    const std::uint64_t id = subscription->get_id();
    ASSERT_EQ(subscription->execute(), 0);
    EXPECT_EQ(s.take_one().kind, t::client_kind::subscribe);
    answering_now = &s;
    {
        const seam_scope seam{session_impl::unsubscribe_deciding_for_tests, +[](session_impl&, request_impl& r) {
                                  answering_now->deliver(t::text_reply(r.get_id(), "<x/>", true));
                              }};
        ASSERT_EQ(s.session.destroy_request(subscription), 0);
    }
    t::client_message unsubscribe = s.take_one();
    EXPECT_EQ(unsubscribe.kind, t::client_kind::unsubscribe) << "the server would stream to it for good";
    EXPECT_TRUE(s.nothing_sent());
    EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"closed"});
    EXPECT_NE(s.probe_id(), id);
    s.deliver(t::unsubscribed(id));
    EXPECT_EQ(s.probe_id(), id);
}

// A subscription executed twice on one connection, then destroyed before
// either answer came. A server may start a stream as it answers, after an
// unsubscription that came before: each answer that accepts it sends an
// unsubscription, and its id comes back only once both answers and every
// acknowledgement have come, in whatever order.
TEST(request_unsubscribe, a_subscription_sent_twice_keeps_its_id_until_all_it_is_owed_has_come) {
    enum step { answer, acknowledge };
    const std::vector<std::vector<step>> orders = {
        {answer, answer, acknowledge, acknowledge},
        {answer, acknowledge, answer, acknowledge},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order[1] == answer ? "both answers first" : "acknowledged between the answers");
        wired_session s;
        request_impl* subscription = s.create("S", format_xml, true);
        const std::uint64_t id = subscription->get_id();
        ASSERT_EQ(subscription->execute(), 0);
        ASSERT_EQ(subscription->execute(), 0);
        EXPECT_EQ(s.take(2).size(), 2u);
        ASSERT_EQ(s.session.destroy_request(subscription), 0);
        EXPECT_TRUE(s.nothing_sent());
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (order[i] == answer) {
                s.deliver(t::text_reply(id, "<x/>", true));
                EXPECT_EQ(s.take_one().kind, t::client_kind::unsubscribe) << "step " << i;
            } else {
                s.deliver(t::unsubscribed(id));
            }
            EXPECT_TRUE(s.nothing_sent()) << "step " << i;
            if (i + 1 < order.size()) {
                EXPECT_NE(s.probe_id(), id) << "given back with more owed, step " << i;
            }
        }
        EXPECT_EQ(s.probe_id(), id);
        EXPECT_EQ(s.request_events.calls, std::vector<std::string>{"closed"});
    }
}

TEST(request_replies, destroying_an_answered_subscription_unsubscribes_at_once) {
    wired_session s;
    request_impl* subscription = s.create("S", format_xml, true);
    ASSERT_EQ(subscription->execute(), 0);
    EXPECT_EQ(s.take_one().kind, t::client_kind::subscribe);
    s.deliver(t::text_reply(subscription->get_id(), "<x/>", true));
    s.deliver(t::subscription_notice(subscription->get_id()));
    s.deliver(t::subscription_notice(subscription->get_id() + 100));
    EXPECT_EQ(s.request_events.calls, (std::vector<std::string>{"text <x/>", "notice"}));

    EXPECT_EQ(s.session.destroy_request(subscription), 0);
    t::client_message unsubscribe = s.take_one();
    EXPECT_EQ(unsubscribe.kind, t::client_kind::unsubscribe);
    EXPECT_EQ(unsubscribe.request.reqid, subscription->get_id());
    // Registered until the server acknowledges, but already destroyed.
    EXPECT_TRUE(s.registered(subscription));
    EXPECT_TRUE(s.on_destroyed_list(subscription));
    EXPECT_EQ(s.session.destroy_request(subscription), 8);

    // A subscription the server refused goes at once, without a message,
    // and its id with it: the server holds nothing for it.
    request_impl* failed = s.create("F", format_xml, true);
    ASSERT_EQ(failed->execute(), 0);
    s.take_one();
    s.deliver(t::error_status(failed->get_id(), 9, "gone", true));
    EXPECT_EQ(s.session.destroy_request(failed), 0);
    EXPECT_FALSE(s.registered(failed));
    EXPECT_TRUE(s.nothing_sent());
    EXPECT_FALSE(s.held(failed->get_id()));
}

TEST(request_replies, write_failures_stay_inside_the_handlers) {
    wired_session s;
    request_impl* request = s.create("Q", format_table);
    request_impl* subscription = s.create("S", format_xml, true);
    ASSERT_EQ(request->execute(), 0);
    ASSERT_EQ(subscription->execute(), 0);
    s.take(2);
    s.deliver(t::text_reply(subscription->get_id(), "<x/>", true));
    s.session.socket.close();

    // An unsubscription that cannot be written is logged, and the destroy
    // succeeds; the subscription stays registered.
    EXPECT_EQ(s.session.destroy_request(subscription), 0);
    EXPECT_TRUE(s.logger.has_log(" Unsubscribe failed: "));
    EXPECT_TRUE(s.registered(subscription));
    EXPECT_EQ(s.events.disconnects, 1);
    EXPECT_EQ(s.session.terminations.load(), 1);

    // The request that follows a field set cannot be written either; the
    // handler returns normally and still wakes the waiter.
    s.session.sync_reply.received = false;
    EXPECT_NO_THROW(s.deliver(t::field_set_reply(request->get_id(), two_fields)));
    EXPECT_TRUE(s.session.sync_reply.received);
    // The connection is lost: execute is refused without writing. The host
    // hears of the lost connection once.
    EXPECT_EQ(request->execute(), 5);
    EXPECT_EQ(s.events.disconnects, 1);
}

// ---- time-outs

TEST(request_timeout, an_expired_timer_fails_the_request_and_tells_the_session_events) {
    wired_session s;
    s.session.set_request_timeout(0);
    request_impl* request = s.create("Q", format_table);
    ASSERT_EQ(request->execute(), 0);
    ASSERT_TRUE(s.run_until([&] { return !s.events.errors.empty(); }));
    EXPECT_EQ(s.events.errors, std::vector<std::string>{"7 Timeout"});
    EXPECT_EQ(s.events.error_server, &s.session.servers[0]);
    EXPECT_TRUE(request->get_failed());
    EXPECT_TRUE(s.request_events.calls.empty());
    EXPECT_TRUE(request->timeout_event.wait(0));
    // While the field set is awaited the line names its key.
    EXPECT_TRUE(s.logger.has_line(3, "#" + format_address(&s.session) + " Request timed out Q#fs (0)"));

    // A reply after the time-out is dropped and wakes nobody.
    s.session.sync_reply.received = false;
    s.deliver(t::field_set_reply(request->get_id(), two_fields));
    EXPECT_FALSE(s.session.sync_reply.received);
    EXPECT_TRUE(s.request_events.calls.empty());
}

TEST(request_timeout, an_expiry_overtaken_by_a_new_execute_counts_as_cancelled) {
    wired_session s;
    request_impl* request = s.create("Q", format_text);
    ASSERT_EQ(request->execute(), 0);  // armed for 60 s
    s.session.on_request_timer(boost::system::error_code(), request);
    EXPECT_FALSE(request->get_failed());
    EXPECT_TRUE(s.events.errors.empty());
    EXPECT_TRUE(s.logger.has_line(0, "#" + format_address(&s.session) + " Request timer cancelled " +
                                         format_address(static_cast<irequest*>(request))));
}

TEST(request_timeout, a_request_released_before_its_timer_ends_is_not_touched) {
    wired_session s;
    request_impl* request = s.create("Q", format_text);
    ASSERT_EQ(request->execute(), 0);
    const std::string cancelled_line = "#" + format_address(&s.session) + " Request timer cancelled " +
                                       format_address(static_cast<irequest*>(request));
    ASSERT_EQ(s.session.destroy_request(request), 0);
    // The grace period ends long before the 60 s timer: the request goes,
    // its timer's wait is aborted and the handler runs after it.
    {
        critical_section::scoped_lock guard(s.session.destroyed_requests_lock);
        s.session.destroyed_requests.clear();
    }
    EXPECT_GE(s.run_ready(), 1u);
    EXPECT_FALSE(s.logger.has_line(0, cancelled_line));
    EXPECT_TRUE(s.events.errors.empty());
}

TEST(request_timeout, after_mark_destroying_no_session_event_is_made) {
    wired_session s;
    s.session.set_request_timeout(0);
    request_impl* request = s.create("Q", format_text);
    s.session.mark_destroying();
    ASSERT_EQ(request->execute(), 0);
    ASSERT_TRUE(s.run_until([&] { return request->get_failed(); }));
    s.session.socket.close();
    EXPECT_EQ(request->execute(), 1);  // the write fails
    EXPECT_TRUE(s.events.errors.empty());
    EXPECT_EQ(s.events.disconnects, 0);
    EXPECT_TRUE(s.session.destroying);
}

// ---- resubscription

TEST(request_resubscribe, one_queued_subscription_per_call) {
    wired_session s;
    s.session.resubscribe_next();  // empty queue: nothing
    EXPECT_TRUE(s.nothing_sent());

    request_impl* gone = s.create("gone", format_xml, true);
    request_impl* a = s.create("a", format_xml, true);
    request_impl* b = s.create("b", format_xml, true);
    request_impl* c = s.create("c", format_xml, true);
    gone->destroy_time = 1;  // closed by the host meanwhile
    std::shared_ptr<request_impl> gone_owner;
    s.session.find_request(gone->get_id(), gone_owner);
    for (request_impl* r : {gone, a, b, c}) {
        std::shared_ptr<request_impl> owner;
        s.session.find_request(r->get_id(), owner);
        s.session.resubscribe_queue.push_back(owner);
    }
    s.session.resubscribe_next();
    EXPECT_FALSE(s.registered(gone));
    t::client_message sent = s.take_one();
    EXPECT_EQ(sent.kind, t::client_kind::subscribe);
    EXPECT_EQ(sent.request.query, "a");
    EXPECT_TRUE(s.logger.has_line(1, "#" + format_address(&s.session) + " Resubscribing to a, 2 left"));
    EXPECT_TRUE(s.nothing_sent());

    // A failure is contained and the next call goes on with the next one.
    s.session.logged_on = false;
    EXPECT_NO_THROW(s.session.resubscribe_next());
    EXPECT_FALSE(s.session.resubscribing);
    s.session.logged_on = true;
    s.deliver(t::text_reply(a->get_id(), "<a/>", true));  // a subscribe response starts the next
    EXPECT_EQ(s.take_one().request.query, "c");
    EXPECT_TRUE(s.session.resubscribe_queue.empty());
}

// ---- against the protocol test server

// A logged-on session of a client whose workers run, on the test server.
struct served_session {
    explicit served_session(int reconnect_interval = -1) {
        client->set_logger(&host);
        isession* created = nullptr;
        EXPECT_EQ(client->create_session(&created, &host, server.address().c_str(), "user", "pw", 0, reconnect_interval,
                                         nullptr),
                  0);
        session = created;
    }
    ~served_session() {
        client->destroy_session(session);
        client.reset();
    }
    bool connect() {
        session->connect();
        return host.wait_count("on_logged_on", 1);
    }
    irequest* create(const char* text, int format, bool subscribe = false) {
        irequest* out = nullptr;
        EXPECT_EQ(session->create_request(&out, text, format, subscribe, &host), 0);
        return out;
    }
    std::vector<std::string> names_of(irequest* request) {
        std::vector<std::string> out;
        for (const auto& e : host.events())
            if (e.source == request) out.push_back(e.name);
        return out;
    }

    t::recording_host host;
    t::test_server server;
    // The housekeeping timer keeps the workers' run loops busy.
    std::unique_ptr<client_impl> client = std::make_unique<client_impl>(nullptr, true);
    isession* session = nullptr;
};

TEST(request_server, table_requests_share_a_field_set_and_a_silent_one_times_out) {
    served_session s;
    t::table rows;
    rows.rows = {{1, {t::wire_value::string(0, "A"), t::wire_value::decimal(1, 12345, -2)}},
                 {2, {t::wire_value::string(0, "B"), t::wire_value::decimal(1, 7, 0)}}};
    s.server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind != t::client_kind::request) return;
        if (m.is_field_set_request()) {
            c.send(t::field_set_reply(m.request.reqid, two_fields));
        } else if (m.request.query == "Quotes") {
            c.send(t::table_reply(m.request.reqid, rows));
        }
    });
    ASSERT_TRUE(s.connect());

    irequest* first = s.create("quib:Quotes", format_table);
    ASSERT_EQ(first->execute(), 0);
    ASSERT_TRUE(s.host.wait_count("on_table_end", 1));
    EXPECT_EQ(s.names_of(first), (std::vector<std::string>{"on_field_set", "on_table_begin", "on_record",
                                                             "on_record", "on_table_end"}));
    EXPECT_FALSE(first->get_failed());

    // The cached field set comes before execute returns; no second fetch.
    irequest* second = s.create("Quotes", format_table);
    ASSERT_EQ(second->execute(), 0);
    const std::vector<std::string> at_return = s.names_of(second);
    ASSERT_FALSE(at_return.empty());
    EXPECT_EQ(at_return[0], "on_field_set");
    ASSERT_TRUE(s.host.wait_count("on_table_end", 2));
    EXPECT_EQ(s.names_of(second), s.names_of(first));
    ASSERT_TRUE(s.server.wait_messages(t::client_kind::request, 3));
    EXPECT_EQ(s.server.messages(t::client_kind::request)[2].request.query, "Quotes");

    // Nothing answers this one.
    s.session->set_request_timeout(0);
    irequest* silent = s.create("Silent", format_xml);
    ASSERT_EQ(silent->execute(), 0);
    ASSERT_TRUE(s.host.wait_count("on_error", 1));
    const auto errors = s.host.events("on_error");
    EXPECT_EQ(errors[0].code, 7);
    EXPECT_EQ(errors[0].text, "Timeout");
    EXPECT_EQ(errors[0].source, s.session);
    EXPECT_TRUE(silent->get_failed());

    for (irequest* r : {first, second, silent}) EXPECT_EQ(s.session->destroy_request(r), 0);
    EXPECT_TRUE(s.server.errors().empty());
}

// Requests destroyed right after their execute: those whose answer comes
// after the destroy report nothing, those the server never answers report
// their time-out, one-off requests and subscriptions alike.
TEST(request_server, destroyed_requests_report_the_time_outs_of_unanswered_executions_alone) {
    constexpr std::size_t count = 20;
    served_session s;
    std::mutex held_lock;
    std::vector<t::client_message> held;  // answered once every one is destroyed
    s.server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind == t::client_kind::unsubscribe) {
            c.send(t::unsubscribed(m.request.reqid));
        } else if (m.request.query == "Sync") {
            c.send(t::text_reply(m.request.reqid, "<sync/>"));
        } else if (m.request.query.compare(0, 8, "Answered") == 0) {
            std::lock_guard<std::mutex> lock(held_lock);
            held.push_back(m);
        }
    });
    ASSERT_TRUE(s.connect());
    const auto execute_and_destroy = [&](const std::string& name) {
        for (std::size_t i = 0; i < count; ++i) {
            for (const bool subscribe : {false, true}) {
                irequest* r = s.create((name + (subscribe ? "S" : "R") + std::to_string(i)).c_str(), format_xml,
                                       subscribe);
                ASSERT_EQ(r->execute(), 0);
                ASSERT_EQ(s.session->destroy_request(r), 0);
            }
        }
    };

    execute_and_destroy("Answered");
    ASSERT_TRUE(s.server.wait_messages(t::client_kind::request, count));
    ASSERT_TRUE(s.server.wait_messages(t::client_kind::subscribe, count));
    {
        std::lock_guard<std::mutex> lock(held_lock);
        for (const t::client_message& m : held)
            s.server.last_connection()->send(
                t::text_reply(m.request.reqid, "<a/>", m.kind == t::client_kind::subscribe));
    }
    // Each answered subscription is unsubscribed by its answer.
    ASSERT_TRUE(s.server.wait_messages(t::client_kind::unsubscribe, count));
    // Each answer ended its request's timer: none of them can report (with
    // the default time-out of 60 s, a busy machine cannot make an answer
    // late).
    ASSERT_TRUE(s.host.wait_log_count("Request timer cancelled", 2 * count));
    // Once this is answered, every answer sent before it has been handled.
    irequest* sync = s.create("Sync", format_xml);
    ASSERT_EQ(sync->execute(), 0);
    ASSERT_TRUE(s.host.wait_count("on_text", 1));

    s.session->set_request_timeout(2);
    execute_and_destroy("Silent");
    const auto time_outs = [&](const std::vector<t::recorded_event>& events) {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const t::recorded_event& e) {
            return e.source == s.session && e.name == "on_error" && e.code == 7 && e.text == "Timeout";
        }));
    };
    ASSERT_TRUE(s.host.wait_until([&](const std::vector<t::recorded_event>& events) {
        return time_outs(events) >= 2 * count;
    }, std::chrono::milliseconds(20000)));
    EXPECT_EQ(time_outs(s.host.events()), 2 * count);
    EXPECT_EQ(s.host.count_log("Request timed out Silent"), 2 * count);
    EXPECT_EQ(s.host.count_log("Request timed out Answered"), 0u);
    EXPECT_EQ(s.server.messages(t::client_kind::unsubscribe).size(), count);
    EXPECT_TRUE(s.server.errors().empty());
}

TEST(request_server, thirty_subscriptions_are_resubscribed_one_response_at_a_time) {
    served_session s(1);
    std::atomic<int> outstanding{0};
    std::atomic<int> most_outstanding{0};
    s.server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind != t::client_kind::subscribe) return;
        if (c.index() == 1) {
            // Answered a little later, so that a second subscription sent
            // without waiting would be seen outstanding.
            int now = ++outstanding;
            if (now > most_outstanding) most_outstanding = now;
            const std::uint64_t reqid = m.request.reqid;
            c.post([&, reqid](t::connection& later) {
                --outstanding;
                later.send(t::text_reply(reqid, "<again/>", true));
            }, std::chrono::milliseconds(5));
        } else {
            c.send(t::text_reply(m.request.reqid, "<s/>", true));
        }
    });
    ASSERT_TRUE(s.connect());
    constexpr std::size_t count = 30;
    for (std::size_t i = 0; i < count; ++i) {
        irequest* r = s.create(("S" + std::to_string(i)).c_str(), format_xml, true);
        ASSERT_EQ(r->execute(), 0);
    }
    ASSERT_TRUE(s.host.wait_count("on_text", count));

    s.server.last_connection()->close();
    ASSERT_TRUE(s.host.wait_count("on_logged_on", 2));
    ASSERT_TRUE(s.host.wait_count("on_text", 2 * count));
    ASSERT_TRUE(s.server.connection_at(1)->wait_messages(t::client_kind::subscribe, count));
    EXPECT_EQ(most_outstanding.load(), 1);
    EXPECT_TRUE(s.host.has_log(", 29 left", 1));
    EXPECT_TRUE(s.host.has_log(", 0 left", 1));
    EXPECT_TRUE(s.server.errors().empty());
}

}  // namespace
}}}
