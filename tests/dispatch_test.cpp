// Message dispatch and the control messages, fed straight into a session
// that no I/O service runs. Messages are built by the test side's own
// encoder (tests/support), not by the library's.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "client/client_impl.h"
#include "client/server_list.h"
#include "request/request_impl.h"
#include "session/session_impl.h"
#include "support/recording_host.h"
#include "support/server_messages.h"
#include "support/session_fixture.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using boost::asio::ip::tcp;

// The errors name the entry by its address, with its service.
std::vector<server_entry> svc_server() {
    std::vector<server_entry> servers;
    parse_server_list("svc@127.0.0.1:1", servers);
    return servers;
}

// Runs a check at the moment the log-on wait is woken, before the waiter
// can go on.
class wake_observer {
public:
    explicit wake_observer(std::function<void(session_impl&)> check) {
        current() = std::move(check);
        session_impl::sync_reply_woken_for_tests = &call;
    }
    // Clears the hook before the stored check. If it ran the other way, a wake in between would
    // call an empty std::function, which throws bad_function_call.
    ~wake_observer() {
        session_impl::sync_reply_woken_for_tests = nullptr;
        current() = nullptr;
    }
    wake_observer(const wake_observer&) = delete;
    wake_observer& operator=(const wake_observer&) = delete;

private:
    // The function-local static is the single slot that both the constructor and `call` reach.
    static std::function<void(session_impl&)>& current() {
        static std::function<void(session_impl&)> check;
        return check;
    }
    // The session calls this when the log-on wait is woken. It forwards the woken session to the
    // stored check.
    static void call(session_impl& session) { current()(session); }
};

// Each test gets a fresh host, io context, client and session. `feed` hands messages straight to
// dispatch_message, so no socket read or framing is involved.
class dispatch_test : public ::testing::Test {
protected:
    // The logger is set before the session is built, so everything the session logs lands in the
    // recording host. The session is given the client, the io context, the host and the one-entry
    // list from `svc_server`.
    void SetUp() override {
        client.set_logger(&host);
        io.stop();  // handlers armed here are never run, nor waited for
        session = std::make_shared<t::offline_session>(&client, io, &host, nullptr, 0, -1, svc_server());
    }

    void feed(const t::message& m) { feed(m.kind, m.payload); }
    // The message_buffer spans the whole payload, with its size and capacity both set to the
    // payload length. It points into the by-value copy, which lives until dispatch_message
    // returns, just as a message framed by the read loop would.
    void feed(unsigned kind, t::bytes payload) {
        message_buffer buffer(payload.data(), payload.size(), payload.size());
        session->dispatch_message(kind, buffer);
    }

    // Connects the session's socket to a local peer, as a connection would.
    tcp::socket connect_peer() {
        // The acceptor binds loopback port 0 so the system picks a free port. The connect and the
        // accept are both synchronous, so they work without running io. Whatever the session
        // writes, such as a pong, can then be read from the returned socket with a blocking read.
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        session->socket.connect(acceptor.local_endpoint());
        return acceptor.accept();
    }

    // Registers a plain, non-subscription request under the given id. The shared pointer is
    // returned so the test can keep it and compare against it.
    std::shared_ptr<request_impl> register_request(std::uint64_t id) {
        auto request = std::make_shared<request_impl>(io, session.get(), id, "login", format_table, 0, nullptr, false);
        session->register_request(id, request);
        return request;
    }

    // The session's log-on request, under the lowest free id.
    std::shared_ptr<request_impl> register_logon() {
        auto request = register_request(session->ids.allocate());
        // logon_request is set under requests_lock, the same lock `registered` takes to read the
        // request map.
        critical_section::scoped_lock guard(session->requests_lock);
        session->logon_request = request;
        return request;
    }

    bool registered(std::uint64_t id) {
        critical_section::scoped_lock guard(session->requests_lock);
        return session->requests.count(id) != 0;
    }

    // Members are destroyed in reverse order. The session is declared last, so it goes first,
    // before the client, io context and host it was built with.
    t::recording_host host;
    boost::asio::io_context io;  // never run: no handler of the session runs
    client_impl client{nullptr, false};
    std::shared_ptr<t::offline_session> session;
};

// None of these kinds, each fed a two-byte payload, may emit an event, add a log line, count a
// termination or signal reply_event. wait(0) only reports whether the event is already set.
TEST_F(dispatch_test, kinds_outside_the_table_change_nothing) {
    const std::size_t lines = host.log_lines().size();
    for (unsigned kind : {12u, 13u, 14u, 15u, 99u, 255u}) feed(kind, t::bytes{0x81, 0x80});
    EXPECT_TRUE(host.events().empty());
    EXPECT_EQ(host.log_lines().size(), lines);
    EXPECT_EQ(session->terminations, 0);
    EXPECT_FALSE(session->reply_event.wait(0));
}

TEST_F(dispatch_test, ping_is_answered_with_a_pong_before_the_host_hears_of_it) {
    tcp::socket peer = connect_peer();
    bool pong_first = false;
    host.set_hook([&](const t::recorded_event& e) {
        // The hook runs as the host hears of the ping. Bytes already readable on the peer at that
        // moment prove the pong went out first.
        if (e.name == "on_ping") pong_first = peer.available() > 0;
    });

    struct case_ {
        t::message ping;
        std::uint64_t reqid;
        std::int64_t values[3];
    };
    const case_ cases[] = {
        {t::ping(7, 11, 22, 33), 7, {11, 22, 33}},
        {t::ping(300), 300, {0, 0, 0}},  // optional values absent
    };
    // One ping carries all three values. The other carries only its id, so its values must come
    // back as 0.
    for (const case_& c : cases) {
        host.clear();
        pong_first = false;
        feed(c.ping);
        ASSERT_EQ(host.count("on_ping"), 1u);
        EXPECT_TRUE(pong_first);
        const t::recorded_event e = host.events("on_ping")[0];
        EXPECT_EQ(e.source, static_cast<isession*>(session.get()));
        EXPECT_EQ(e.values[0], c.values[0]);
        EXPECT_EQ(e.values[1], c.values[1]);
        EXPECT_EQ(e.values[2], c.values[2]);
        // The test reads exactly one encoded pong and then requires nothing left on the wire. A
        // second or longer pong would therefore fail the case.
        const t::bytes expected = t::encode(t::client_pong(c.reqid));
        t::bytes got(expected.size());
        boost::asio::read(peer, boost::asio::buffer(got));
        EXPECT_EQ(t::to_hex(got), t::to_hex(expected));
        EXPECT_EQ(peer.available(), 0u);
    }
    EXPECT_TRUE(host.has_log("Ping", 0));
}

// The socket was never connected. Losing the pong must end the session (one on_disconnected, one
// termination) instead of reporting on_ping.
TEST_F(dispatch_test, failed_pong_is_contained_and_the_ping_not_reported) {
    // No connection: the pong's write fails inside the handler.
    feed(t::ping(1, 2, 3, 4));
    EXPECT_EQ(host.count("on_ping"), 0u);
    EXPECT_EQ(host.count("on_disconnected"), 1u);
    EXPECT_EQ(session->terminations, 1);
}

// Each reset's log line renders the reference time in the service's zone, so the expected texts
// rely on the system's zone data.
TEST_F(dispatch_test, reset_sets_the_reference_time_and_logs_it_in_the_service_zone) {
    // Expected renderings from the system's zone data (TZ=Europe/Paris date).
    feed(t::reset(0));
    EXPECT_EQ(session->reference_time, 0);
    EXPECT_TRUE(host.has_log("Reset: reftime: 0 (2012-01-01 01:00:00)", 0));
    feed(t::reset(15768000000));  // 2012-07-01 12:00:00 UTC, summer time
    EXPECT_TRUE(host.has_log("Reset: reftime: 15768000000 (2012-07-01 14:00:00)", 0));
    feed(t::reset(std::nullopt));  // null keeps the value
    EXPECT_EQ(session->reference_time, 15768000000);
    // The last log line is compared from its 19th character on. This shows the null reset logged
    // again with the value it kept, instead of some earlier line matching.
    EXPECT_EQ(host.log_lines().back().text.substr(18), "Reset: reftime: 15768000000 (2012-07-01 14:00:00)");
    // Outside the calendar: the handler still logs and does not fail.
    feed(t::reset(INT64_MAX));
    EXPECT_EQ(session->reference_time, INT64_MAX);
    // Only the text up to "(" is checked, because the rendering of a time outside the calendar is
    // not fixed.
    EXPECT_TRUE(host.has_log("Reset: reftime: 9223372036854775807 (", 0));
}

TEST_F(dispatch_test, session_terminated_reports_the_reason_and_counts_a_termination) {
    struct case_ {
        t::message message;
        int code;
        std::string reason;
    };
    const case_ cases[] = {
        {t::session_terminated(std::string("maintenance"), 42), 42, "Session terminated, reason: maintenance"},
        {t::session_terminated(std::string("bye")), 0, "Session terminated, reason: bye"},
        {t::session_terminated(std::nullopt), 0, "Session terminated, reason: ???"},
    };
    int terminations = 0;
    for (const case_& c : cases) {
        host.clear();
        feed(c.message);
        ASSERT_EQ(host.count("on_terminated"), 1u);
        EXPECT_EQ(host.events()[0].code, c.code);
        EXPECT_EQ(host.events()[0].text, c.reason);
        EXPECT_EQ(session->terminations, ++terminations);
    }
}

// Every host event throws. Each handler must still finish its own work: counting the termination,
// waking the wait on logged_off, and setting the reply text on a bad server hello. It then logs
// the failure at level 3 instead of passing the exception on.
TEST_F(dispatch_test, host_exceptions_stay_in_the_handler) {
    host.set_hook([](const t::recorded_event&) { throw std::runtime_error("host failure"); });
    feed(t::session_terminated(std::string("x")));
    // The termination still counts, so the read loop ends the connection.
    EXPECT_EQ(session->terminations, 1);
    feed(t::logged_off());
    EXPECT_TRUE(session->reply_event.wait(0));
    EXPECT_TRUE(session->sync_reply.received);
    feed(t::server_hello("QUIBV1", 1));
    EXPECT_EQ(session->sync_reply.text, "Unknown server protocol");
    EXPECT_TRUE(host.has_log("Message handler failed", 3));
}

// Unlike session_terminated, logged_off reports on_terminated with code 0 and empty text. It
// answers the pending wait with a nonzero code and counts no termination.
TEST_F(dispatch_test, logged_off_ends_a_log_on_wait_as_a_failure) {
    session->begin_sync_wait();
    feed(t::logged_off());
    ASSERT_EQ(host.count("on_terminated"), 1u);
    EXPECT_EQ(host.events()[0].code, 0);
    EXPECT_EQ(host.events()[0].text, "");
    EXPECT_TRUE(session->reply_event.wait(0));
    EXPECT_TRUE(session->sync_reply.received);
    EXPECT_NE(session->sync_reply.code, 0);
    EXPECT_EQ(session->sync_reply.text, "");
    // The connection stays up.
    EXPECT_EQ(session->terminations, 0);
    EXPECT_TRUE(session->disconnects.empty());
}

// The protocol name is compared case-sensitively, so "quibv2" fails. Version 0 fails while 1 and 7
// pass. When both checks fail, the name error comes before the version error. Each error has code
// -1 and names the server entry from `svc_server`.
TEST_F(dispatch_test, server_hello_checks_name_and_version) {
    struct case_ {
        t::bytes payload;
        std::vector<std::string> errors;
    };
    const case_ cases[] = {
        {t::server_hello("QUIBV2", 1).payload, {}},
        {t::server_hello("QUIBV2", 7).payload, {}},
        {t::server_hello("QUIBV1", 1).payload, {"Unknown server protocol"}},
        {t::server_hello("quibv2", 1).payload, {"Unknown server protocol"}},
        {t::server_hello("QUIBV2", 0).payload, {"Unsupported server protocol version"}},
        {t::server_hello("QUIBV1", 0).payload, {"Unknown server protocol", "Unsupported server protocol version"}},
        // No version at all cannot be checked: not supported.
        {t::wire_writer().string("QUIBV2").take(), {"Unsupported server protocol version"}},
    };
    for (const case_& c : cases) {
        host.clear();
        session->begin_sync_wait();
        feed(kind_server_hello, c.payload);
        const std::vector<t::recorded_event> errors = host.events("on_error");
        // The payload is printed as hex on a failure, so the failing case can be found.
        ASSERT_EQ(errors.size(), c.errors.size()) << t::to_hex(c.payload);
        for (std::size_t i = 0; i < errors.size(); ++i) {
            EXPECT_EQ(errors[i].code, -1);
            EXPECT_EQ(errors[i].text, c.errors[i]);
            EXPECT_EQ(errors[i].server, "svc@127.0.0.1:1");
        }
        if (c.errors.empty()) {
            EXPECT_FALSE(session->sync_reply.received);
            EXPECT_FALSE(session->reply_event.wait(0));
        } else {
            // The log-on wait ends with code 3 and the last text.
            EXPECT_TRUE(session->sync_reply.received);
            EXPECT_EQ(session->sync_reply.code, 3);
            EXPECT_EQ(session->sync_reply.text, c.errors.back());
            EXPECT_TRUE(session->reply_event.wait(0));
        }
    }
}

// Both cases reuse the same id, because each one must leave it free again. The observer checks the
// order of steps: at the moment of waking, the log-on request is already unregistered,
// logon_request is null, and allocating yields that same id. The observer then releases the id at
// once, so the id pool is left as it was.
TEST_F(dispatch_test, log_on_response_wakes_the_wait_and_unregisters_the_request) {
    const struct {
        const char* what;
        bool accept;
    } cases[] = {{"accepted", true}, {"refused", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t id = register_logon()->id;
        // The wait wakes with the log-on request gone and its id free.
        int wakes = 0;
        bool gone_at_wake = false;
        bool free_at_wake = false;
        {
            wake_observer observe([&](session_impl& woken) {
                ++wakes;
                gone_at_wake = !registered(id) && woken.logon_request == nullptr;
                const std::uint64_t next = woken.ids.allocate();
                free_at_wake = next == id;
                woken.ids.release(next);
            });
            session->begin_sync_wait();
            feed(c.accept ? t::logon_ok(id, 1, -2, 3) : t::logon_refused(id, 12, "Denied\r\n\x1b[2J"));
        }
        EXPECT_EQ(wakes, 1);
        EXPECT_TRUE(gone_at_wake);
        EXPECT_TRUE(free_at_wake);
        EXPECT_TRUE(session->reply_event.wait(0));
        EXPECT_TRUE(session->sync_reply.received);
        EXPECT_EQ(session->sync_reply.code, c.accept ? 0 : 12);
        // The refusal text reaches sync_reply unchanged, control bytes included.
        EXPECT_EQ(session->sync_reply.text, c.accept ? "" : "Denied\r\n\x1b[2J");
        EXPECT_EQ(session->logon_request, nullptr);
        EXPECT_EQ(session->ids.allocate(), id);
        session->ids.release(id);
        EXPECT_TRUE(host.has_log("Login response: " + std::to_string(c.accept ? 0 : 12) + " " + std::to_string(id), 0));
    }

    // A cut message answers nothing.
    const std::uint64_t id = register_logon()->id;
    session->begin_sync_wait();
    // A one-byte payload cannot be read as a full response. The wait stays unanswered and the
    // log-on request stays registered.
    feed(kind_logon_response, t::from_hex("03"));
    EXPECT_FALSE(session->reply_event.wait(0));
    EXPECT_FALSE(session->sync_reply.received);
    EXPECT_TRUE(registered(id));
}

// A response whose id is not the log-on request's still answers the wait with its code and text.
// It unregisters and fails nothing: not the live request 7, not the log-on request. It also raises
// no host event.
TEST_F(dispatch_test, a_log_on_response_under_another_id_wakes_the_wait_and_takes_no_request) {
    auto logon = register_logon();
    auto live = std::make_shared<request_impl>(io, session.get(), 7, "quote", format_text, 0, &host, false);
    session->register_request(7, live);
    const struct {
        t::message message;
        std::int64_t code;
        std::string text;
    } cases[] = {
        {t::logon_ok(7), 0, ""},  // a live request's id
        {t::logon_refused(7, 5, "x"), 5, "x"},
        {t::logon_ok(99), 0, ""},  // no request's id
        {t::logon_refused(99, 6, "y"), 6, "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(t::to_hex(c.message.payload));
        session->begin_sync_wait();
        feed(c.message);
        EXPECT_TRUE(session->reply_event.wait(0));
        EXPECT_TRUE(session->sync_reply.received);
        EXPECT_EQ(session->sync_reply.code, c.code);
        EXPECT_EQ(session->sync_reply.text, c.text);
        // The live request neither leaves nor fails, and the log-on request
        // stays for its connection attempt to remove.
        EXPECT_TRUE(registered(7));
        EXPECT_FALSE(live->failed);
        EXPECT_TRUE(registered(logon->id));
        EXPECT_EQ(session->logon_request, logon);
    }
    EXPECT_TRUE(host.events().empty());

    // Without a log-on under way, nothing takes one.
    session->remove_request(logon);
    EXPECT_EQ(session->logon_request, nullptr);
    feed(t::logon_ok(logon->id));
    feed(t::logon_ok(7));
    EXPECT_TRUE(registered(7));
    EXPECT_TRUE(host.events().empty());
}

// Id 5 is first registered through `register_request`. Its map entry, and a new one for 6, are
// then set directly under the lock to subscription-flagged requests. Only 5 has unsubscribe_sent.
// Of the ids 5, 6, 7 and 8 (8 was never registered), only 5 may leave the map.
TEST_F(dispatch_test, unsubscribed_ends_only_a_subscription_whose_end_was_asked_for) {
    auto asked = register_request(5);
    asked.reset();
    auto subscription = std::make_shared<request_impl>(io, session.get(), 5, "s", format_table, 0, nullptr, true);
    auto live = std::make_shared<request_impl>(io, session.get(), 6, "s", format_table, 0, nullptr, true);
    auto plain = register_request(7);
    {
        critical_section::scoped_lock guard(session->requests_lock);
        session->requests[5] = subscription;
        session->requests[6] = live;
    }
    subscription->unsubscribe_sent = true;
    for (std::uint64_t id : {5, 6, 7, 8}) feed(t::unsubscribed(id));
    EXPECT_FALSE(registered(5));
    EXPECT_TRUE(registered(6));  // never asked to end
    EXPECT_TRUE(registered(7));  // not a subscription
    // Every one sets the event, none answers the log-on wait.
    EXPECT_TRUE(session->reply_event.wait(0));
    EXPECT_FALSE(session->sync_reply.received);
}

// A noop, with or without its flag, raises no event and does not signal reply_event.
TEST_F(dispatch_test, noop_does_nothing) {
    feed(t::noop());
    feed(t::noop(true));
    EXPECT_TRUE(host.events().empty());
    EXPECT_FALSE(session->reply_event.wait(0));
}

}  // namespace
}}}
