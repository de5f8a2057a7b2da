// Reconnection while the host goes on working, against the protocol test
// server: host calls while the session is down or logging on again, writes
// that fail on a lost connection, subscriptions destroyed while not logged
// on, one-off requests dropped and executed again, executing a request again
// while its reply is being handled, and when a host may free an events object.
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "session/session_impl.h"
#include "support/client_fixture.h"
#include "support/session_fixture.h"
#include "support/server_messages.h"
#include "support/threads.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using t::latch;
using t::seam_scope;

const std::vector<t::field_desc> quote_fields = {{"KEY", t::wire_kind::string, true}, {"PRICE", t::wire_kind::decimal}};

t::table one_quote() {
    t::table table;
    table.rows.push_back({1, {t::wire_value::string(0, "A"), t::wire_value::decimal(1, 125, -1)}});
    return table;
}

class reconnect_test : public t::client_fixture {
protected:
    // A session that has not connected yet.
    isession* new_session(int reconnect_interval) {
        isession* s = nullptr;
        EXPECT_EQ(client->create_session(&s, &host, server.address().c_str(), "user", "pw", 0, reconnect_interval,
                                         nullptr),
                  0);
        if (s != nullptr) sessions.push_back(s);
        return s;
    }

    void lose_connection_on_logging_on(bool in_on_logged_on);

    std::vector<std::string> queries_of(std::size_t connection, unsigned kind) const {
        std::vector<std::string> out;
        for (const auto& m : server.connection_at(connection)->messages(kind)) out.push_back(m.request.query);
        return out;
    }
};

TEST_F(reconnect_test, host_calls_between_connections_fail_with_5_and_reach_no_socket) {
    std::mutex mutex;
    std::map<std::size_t, std::uint64_t> logons;  // connection index -> its log-on's request id
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind == t::client_kind::logon) {
            std::lock_guard<std::mutex> lock(mutex);
            logons[c.index()] = m.logon.reqid;
            return;
        }
        t::answer_sync(c, m);
    });
    const stop_at_exit stopper{this};
    isession* s = open_session(1);
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    irequest* r = create(s, "Sync r", format_text);
    sync(r);

    // Log-ons after the first wait for the test to answer them.
    server.ignore_logons();
    constexpr std::size_t cycles = 3;
    for (std::size_t cycle = 1; cycle <= cycles; ++cycle) {
        server.close_all();
        ASSERT_TRUE(host.wait_count("on_disconnected", cycle));
        EXPECT_EQ(r->execute(), 5) << "while down, cycle " << cycle;
        EXPECT_STREQ(r->get_last_error(), "Not logged in");

        ASSERT_TRUE(server.wait_until([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return logons.count(cycle) != 0;
        }));
        EXPECT_EQ(r->execute(), 5) << "while logging on, cycle " << cycle;
        EXPECT_STREQ(r->get_last_error(), "Not logged in");
        const auto c = server.connection_at(cycle);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->message_count(t::client_kind::request), 0u) << "a host request went out ahead of the log-on";

        std::uint64_t reqid;
        {
            std::lock_guard<std::mutex> lock(mutex);
            reqid = logons[cycle];
        }
        ASSERT_TRUE(c->send(t::logon_ok(reqid)));
        ASSERT_TRUE(host.wait_count("on_logged_on", cycle + 1));
        sync(r);
    }
    EXPECT_EQ(host.count("on_disconnected"), cycles);
    const auto logged_on = host.events("on_logged_on");
    ASSERT_EQ(logged_on.size(), cycles + 1);
    for (std::size_t i = 0; i < logged_on.size(); ++i) EXPECT_EQ(logged_on[i].flag, i != 0) << i;
}

latch* write_failed = nullptr;
latch* write_release = nullptr;
std::atomic<std::thread::id> failing_writer;

void hold_failed_writer(session_impl&) {
    if (std::this_thread::get_id() != failing_writer.load()) return;
    write_failed->open();
    write_release->wait();
}

TEST_F(reconnect_test, a_write_that_failed_on_a_lost_connection_does_not_count_against_the_next) {
    server.on_message([](t::connection& c, const t::client_message& m) { t::answer_sync(c, m); });
    latch strand_held, strand_release, failed, release;
    write_failed = &failed;
    write_release = &release;
    const seam_scope seam{session_impl::write_failed_for_tests, &hold_failed_writer};
    std::atomic<const void*> blocker{nullptr};
    host.set_hook([&](const t::recorded_event& e) {
        if (e.name != "on_text" || e.source != blocker.load()) return;
        strand_held.open();
        strand_release.wait();
    });
    const stop_at_exit stopper{this};
    isession* s = open_session(1);
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    irequest* hold = create(s, "Sync hold", format_text);
    irequest* r = create(s, "Sync r", format_text);
    sync(r);

    // The read loop is held in a callback, so only the writer can notice
    // that the server has reset the connection.
    blocker = hold;
    ASSERT_EQ(hold->execute(), 0);
    ASSERT_TRUE(strand_held.wait());
    server.reset_all();
    std::atomic<int> rc{-100};
    t::background writer([&] {
        failing_writer = std::this_thread::get_id();
        rc = r->execute();
    });
    ASSERT_TRUE(failed.wait());

    // The session reconnects while the failed writer has not yet returned.
    strand_release.open();
    ASSERT_TRUE(host.wait_count("on_logged_on", 2));
    release.open();
    ASSERT_TRUE(writer.join());
    EXPECT_EQ(rc.load(), 1);

    irequest* after = create(s, "Sync after", format_text);
    sync(after);
    sync(r);
    EXPECT_EQ(host.count("on_disconnected"), 1u);
    EXPECT_EQ(host.count("on_logged_on"), 2u);
}

TEST_F(reconnect_test, a_subscription_destroyed_while_not_logged_on_is_gone_for_good) {
    server.on_message([](t::connection& c, const t::client_message& m) {
        if (m.kind == t::client_kind::subscribe) c.send(t::text_reply(m.request.reqid, m.request.query, true));
        t::answer_sync(c, m);
    });
    const stop_at_exit stopper{this};
    isession* s = new_session(1);
    ASSERT_NE(s, nullptr);

    // Before the first log-on: closed and removed, nothing to unsubscribe.
    irequest* early = create(s, "Sub early", format_text, true);
    const std::uint64_t early_id = early->get_id();
    EXPECT_EQ(s->destroy_request(early), 0);
    EXPECT_STREQ(s->get_last_error(), "");
    EXPECT_EQ(s->destroy_request(early), 8);
    irequest* live = create(s, "Sub live", format_text, true);
    EXPECT_EQ(live->get_id(), early_id) << "the destroyed subscription's id went back";

    s->connect();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    ASSERT_EQ(live->execute(), 0);
    irequest* gone = create(s, "Sub gone", format_text, true);
    ASSERT_EQ(gone->execute(), 0);
    ASSERT_TRUE(wait_event(gone, "on_text", 1));
    ASSERT_TRUE(wait_event(live, "on_text", 1));

    // Never executed: the reconnection leaves it to the host.
    irequest* waiting = create(s, "Sub waiting", format_text, true);

    // While down: removed at once, and not resubscribed.
    server.close_all();
    ASSERT_TRUE(host.wait_count("on_disconnected", 1));
    EXPECT_EQ(s->destroy_request(gone), 0);
    ASSERT_TRUE(host.wait_count("on_logged_on", 2));
    ASSERT_TRUE(wait_event(live, "on_text", 2));
    irequest* last = create(s, "Sync last", format_text);
    sync(last);

    EXPECT_EQ(queries_of(1, t::client_kind::subscribe), std::vector<std::string>{"Sub live"});
    EXPECT_EQ(server.message_count(t::client_kind::unsubscribe), 0u);
    EXPECT_EQ(names_of(early), std::vector<std::string>{"on_closed"});
    EXPECT_TRUE(names_of(waiting).empty());
    EXPECT_EQ(names_of(gone), (std::vector<std::string>{"on_text", "on_closed"}));
}

TEST_F(reconnect_test, a_one_off_request_dropped_by_a_disconnection_is_answered_when_executed_again) {
    std::atomic<bool> answer{false};
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (t::answer_sync(c, m)) return;
        if (m.kind == t::client_kind::request && answer) c.send(t::text_reply(m.request.reqid, "answered"));
    });
    const stop_at_exit stopper{this};
    isession* s = open_session(1);
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    irequest* q = create(s, "Quiet", format_text);
    ASSERT_EQ(q->execute(), 0);
    ASSERT_TRUE(server.wait_messages(t::client_kind::request, 1));

    server.close_all();
    ASSERT_TRUE(host.wait_count("on_disconnected", 1));
    ASSERT_TRUE(host.wait_count("on_logged_on", 2));
    EXPECT_TRUE(host.events("on_logged_on")[1].flag);
    answer = true;
    ASSERT_EQ(q->execute(), 0);
    ASSERT_TRUE(wait_event(q, "on_text", 1));
    EXPECT_FALSE(q->get_failed());
    EXPECT_EQ(s->destroy_request(q), 0);
    EXPECT_EQ(names_of(q), (std::vector<std::string>{"on_text", "on_closed"}));
    EXPECT_EQ(host.count("on_error"), 0u);
}

TEST_F(reconnect_test, a_field_set_reply_is_read_as_one_even_after_the_request_was_executed_again) {
    // The first execution's field-set request is answered only once the
    // second execution, which found the field set cached meanwhile, has sent
    // its request: the field set then comes first.
    std::atomic<std::uint64_t> held_id{~std::uint64_t(0)};
    std::atomic<bool> holding{false};
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind != t::client_kind::request) return;
        if (m.is_field_set_request()) {
            if (m.request.reqid == held_id.load()) {
                holding = true;
                return;
            }
            c.send(t::field_set_reply(m.request.reqid, quote_fields));
            return;
        }
        if (m.request.reqid == held_id.load() && holding.exchange(false))
            c.send(t::field_set_reply(m.request.reqid, quote_fields));
        c.send(t::table_reply(m.request.reqid, one_quote()));
    });
    const stop_at_exit stopper{this};
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    irequest* r = create(s, "Quotes", format_table);
    irequest* other = create(s, "Quotes", format_table);
    held_id = r->get_id();
    ASSERT_EQ(r->execute(), 0);
    ASSERT_TRUE(server.wait_until([&] { return holding.load(); }));
    ASSERT_EQ(other->execute(), 0);
    ASSERT_TRUE(wait_event(other, "on_table_end", 1));
    ASSERT_EQ(r->execute(), 0);

    ASSERT_TRUE(wait_event(r, "on_table_end", 2));
    EXPECT_EQ(events_of(r, "on_error").size(), 0u);
    EXPECT_FALSE(r->get_failed());
    EXPECT_EQ(host.records_of(r).size(), 2u);
}

TEST_F(reconnect_test, executing_again_while_replies_are_handled_keeps_each_reply_whole) {
    server.on_message([](t::connection& c, const t::client_message& m) {
        if (m.kind != t::client_kind::request) return;
        if (m.is_field_set_request()) {
            c.send(t::field_set_reply(m.request.reqid, quote_fields));
        } else {
            c.send(t::table_reply(m.request.reqid, one_quote()));
        }
    });
    const stop_at_exit stopper{this};
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    irequest* r = create(s, "Quotes;text", format_table);
    constexpr std::size_t executions = 300;
    t::background executor([&] {
        for (std::size_t i = 0; i < executions; ++i) ASSERT_EQ(r->execute(), 0);
    });
    ASSERT_TRUE(executor.join());
    ASSERT_TRUE(wait_event(r, "on_table_end", executions));
    EXPECT_EQ(events_of(r, "on_error").size(), 0u);
    EXPECT_EQ(host.records_of(r).size(), executions);
}

// The server closes the connection as the session logs on again: as its
// log-on is accepted (before the session takes it as logged on), or while
// the host is inside on_logged_on. The host hears of a log-on only for a
// connection that is there, and of its loss after its on_logged_on, not
// before or during it; then the session logs on again and works.
void reconnect_test::lose_connection_on_logging_on(bool in_on_logged_on) {
    server.on_message([](t::connection& c, const t::client_message& m) { t::answer_sync(c, m); });
    const stop_at_exit stopper{this};
    // Closes the second connection and waits until the session has closed it.
    static t::test_server* peer;
    static t::recording_host* watcher;
    peer = &server;
    watcher = &host;
    static auto lose_second = [] {
        const std::shared_ptr<t::connection> c = peer->connection_at(1);
        if (c == nullptr || !c->is_open()) return;
        c->close();
        EXPECT_TRUE(watcher->wait_log_count("Session closed", 2));
    };
    std::atomic<std::size_t> lost_during{0};
    const seam_scope seam{session_impl::logon_accepted_for_tests, in_on_logged_on ? nullptr : +[](session_impl&) {
        lose_second();
    }};
    isession* s = open_session(1);
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    irequest* marker = create(s, "Sync", format_text);
    if (in_on_logged_on) {
        host.set_hook([&](const t::recorded_event& e) {
            if (e.name != "on_logged_on" || !e.flag || server.connection_count() != 2) return;
            const std::size_t before = host.count("on_disconnected");
            lose_second();
            lost_during = host.count("on_disconnected") - before;
        });
    }
    server.close_all();
    // The second connection's log-on, if the host heard of it, and the third's.
    ASSERT_TRUE(host.wait_count("on_logged_on", in_on_logged_on ? 3 : 2, t::milliseconds(30000)));
    sync(marker);
    EXPECT_EQ(lost_during.load(), 0u) << "on_disconnected came while on_logged_on ran";
    // Between two log-ons a loss, and none before the first.
    std::vector<std::string> order;
    for (const std::string& name : host.names())
        if (name == "on_logged_on" || name == "on_disconnected") order.push_back(name);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "on_logged_on");
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_FALSE(order[i] == "on_logged_on" && order[i - 1] == "on_logged_on") << "two log-ons with no loss between";
    if (!in_on_logged_on) {
        bool refused = false;
        for (const auto& e : host.events("on_error")) refused = refused || (e.code == 3 && e.text == "no response (login 1)");
        EXPECT_TRUE(refused) << "the lost attempt reported no failure";
    }
}

TEST_F(reconnect_test, a_connection_lost_as_its_log_on_is_accepted_is_a_failed_attempt) {
    lose_connection_on_logging_on(false);
}

TEST_F(reconnect_test, a_connection_lost_while_the_host_is_in_on_logged_on_is_reported_after_it) {
    lose_connection_on_logging_on(true);
}

// The read loop's loss of the connection has begun (the host is inside its
// on_disconnected, the close not yet under way) as the log-on's answer is
// taken: the attempt fails as one whose connection closed before the
// answer, the host hears of that connection's loss once and of no log-on,
// and the next connection logs on.
TEST_F(reconnect_test, a_log_on_answered_while_its_loss_is_being_told_fails) {
    server.on_message([](t::connection& c, const t::client_message& m) { t::answer_sync(c, m); });
    latch telling, told, read_loop_done;
    host.set_hook([&](const t::recorded_event& e) {
        if (e.name != "on_disconnected" || telling.is_open()) return;
        telling.open();
        EXPECT_TRUE(told.wait());
    });
    const stop_at_exit stopper{this};
    // The first log-on's answer has been taken: its connection ends, and
    // the attempt goes on once the host is in that loss's on_disconnected.
    static t::test_server* peer;
    static latch* in_on_disconnected;
    static std::atomic<bool> first;
    peer = &server;
    in_on_disconnected = &telling;
    first = true;
    const seam_scope seam{session_impl::logon_accepted_for_tests, +[](session_impl&) {
        if (!first.exchange(false)) return;
        peer->connection_at(0)->close();
        EXPECT_TRUE(in_on_disconnected->wait());
    }};
    isession* s = open_session();
    auto* session = static_cast<session_impl*>(s);
    ASSERT_TRUE(host.wait_until([](const std::vector<t::recorded_event>& events) {
        for (const auto& e : events)
            if (e.name == "on_error" || e.name == "on_logged_on") return true;
        return false;
    }));
    told.open();
    // Behind the read loop's disconnection in the strand.
    boost::asio::post(session->strand, [&] { read_loop_done.open(); });
    ASSERT_TRUE(read_loop_done.wait());
    ASSERT_TRUE(t::wait_idle(session));

    auto without_pings = [&] {
        std::vector<std::string> names;
        for (const std::string& name : names_of(s))
            if (name != "on_ping") names.push_back(name);
        return names;
    };
    EXPECT_EQ(without_pings(), (std::vector<std::string>{"on_connecting", "on_disconnected", "on_error"}));
    const auto logon = server.connection_at(0)->logon();
    EXPECT_EQ(t::session_errors(host),
              std::vector<std::string>{"3 no response (login " + std::to_string(logon.reqid) + ")"});
    EXPECT_FALSE(host.has_log("Login complete"));

    // The mark of the lost connection does not refuse the next one.
    s->connect();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    sync(create(s, "Sync", format_text));
    EXPECT_EQ(host.count("on_disconnected"), 1u);
    EXPECT_TRUE(host.has_log("Login complete"));
}

// The answer to a ping, read with the log-on's answer, fails to go out as
// the log-on is accepted: that write has lost the connection and told the
// host, so the attempt fails instead of reporting a log-on.
TEST_F(reconnect_test, a_log_on_answered_as_a_write_fails_fails) {
    server.ignore_logons();
    server.on_message([](t::connection& c, const t::client_message& m) {
        if (m.kind != t::client_kind::logon) return;
        c.send_raw(t::cat({t::encode(t::logon_ok(c.logon().reqid)), t::encode(t::ping(1))}));
    });
    latch telling, told;
    host.set_hook([&](const t::recorded_event& e) {
        if (e.name != "on_disconnected" || telling.is_open()) return;
        telling.open();
        EXPECT_TRUE(told.wait());
    });
    const stop_at_exit stopper{this};
    static std::atomic<bool> first;
    static latch* in_on_disconnected;
    first = true;
    in_on_disconnected = &telling;
    const seam_scope failing{session_impl::before_write_for_tests, +[](session_impl& session, std::uint8_t kind) {
        if (kind == client::kind_pong && first.exchange(false)) ::shutdown(session.open_socket.load(), SHUT_WR);
    }};
    // The attempt looks at its connection once the failed write is telling
    // the host.
    const seam_scope accepted{session_impl::logon_accepted_for_tests,
                              +[](session_impl&) { EXPECT_TRUE(in_on_disconnected->wait()); }};
    isession* s = open_session();
    ASSERT_TRUE(host.wait_until([](const std::vector<t::recorded_event>& events) {
        for (const auto& e : events)
            if (e.name == "on_error" || e.name == "on_logged_on") return true;
        return false;
    }));
    told.open();
    ASSERT_TRUE(t::wait_idle(static_cast<session_impl*>(s)));
    std::vector<std::string> names;
    for (const std::string& name : names_of(s))
        if (name != "on_ping") names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"on_connecting", "on_disconnected", "on_error"}));
    EXPECT_EQ(t::session_errors(host),
              std::vector<std::string>{"3 no response (login " + std::to_string(server.connection_at(0)->logon().reqid) +
                                       ")"});
    EXPECT_FALSE(host.has_log("Login complete"));
}

// Failed reconnection attempts, each a disconnection of its own.
TEST_F(reconnect_test, each_failed_reconnection_attempt_reports_on_disconnected_after_its_on_error) {
    std::atomic<int> logons{0};
    server.ignore_logons();
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind != t::client_kind::logon) {
            t::answer_sync(c, m);
            return;
        }
        switch (logons++) {
        case 1: c.send(t::logon_refused(m.logon.reqid, 5, "Bad user")); break;
        case 2: break;  // never answered: the connect time-out ends the wait
        default: c.send(t::logon_ok(m.logon.reqid)); break;
        }
    });
    const stop_at_exit stopper{this};
    isession* s = open_session(1);
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    irequest* r = create(s, "Sync r", format_text);

    // The attempts: nothing listening, the log-on refused, the log-on never
    // answered (its connection is lost by the read loop as well), then one
    // that logs on. Each report is made on the thread of its attempt.
    std::mutex mutex;
    std::vector<int> executed_while_down;
    std::atomic<int> errors{0};
    host.set_hook([&](const t::recorded_event& e) {
        if (e.source != s) return;
        if (e.name == "on_disconnected") {
            const int rc = r->execute();
            std::lock_guard<std::mutex> lock(mutex);
            executed_while_down.push_back(rc);
        } else if (e.name == "on_error") {
            switch (++errors) {
            case 1: server.resume_listening(); break;
            case 2: s->set_connect_timeout(1); break;
            default: s->set_connect_timeout(30); break;
            }
        }
    });
    server.stop_listening();
    server.close_all();
    ASSERT_TRUE(host.wait_count("on_logged_on", 2, std::chrono::milliseconds(30000)));
    host.set_hook(nullptr);

    std::vector<std::string> names;
    for (const std::string& name : names_of(s))
        if (name != "on_ping") names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"on_connecting", "on_logged_on", "on_disconnected",
                                               "on_connecting", "on_error", "on_disconnected",
                                               "on_connecting", "on_error", "on_disconnected",
                                               "on_connecting", "on_error", "on_disconnected",
                                               "on_connecting", "on_logged_on"}));
    const auto errors_seen = host.events("on_error");
    ASSERT_EQ(errors_seen.size(), 3u);
    EXPECT_EQ(errors_seen[0].text, "Connect to " + server.address() + " failed");
    EXPECT_EQ(errors_seen[1].text, "Bad user");
    EXPECT_EQ(errors_seen[2].text.rfind("no response (login ", 0), 0u) << errors_seen[2].text;
    for (const auto& e : errors_seen) EXPECT_EQ(e.code, 3) << e.text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(executed_while_down, (std::vector<int>{5, 5, 5, 5}));
    }
    EXPECT_TRUE(host.events("on_logged_on")[1].flag);
    sync(r);
}

// Frees itself, as far as the test can tell, at the last event that the
// header promises for an automatically destroyed request; counts whatever
// reaches it afterwards.
class last_event_host : public irequest_events {
public:
    void on_closed(irequest* request) override {
        seen("closed");
        if (!request->get_failed()) freed = true;
    }
    void on_error(irequest*, int, const char*) override {
        seen("error");
        freed = true;
    }
    void on_table_begin(irequest*, std::int64_t, bool) override { seen("table_begin"); }
    void on_table_end(irequest*) override { seen("table_end"); }
    void on_subscription_notice(irequest*) override { seen("notice"); }
    void on_field_set(irequest*, const field_set_definition_impl*) override { seen("field_set"); }
    void on_record(irequest*, std::uint64_t, const char*, const field_value*, std::uint64_t, int) override {
        seen("record");
    }
    void on_text(irequest*, const char*) override { seen("text"); }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls_;
    }
    std::atomic<int> after_free{0};

private:
    void seen(const char* name) {
        if (freed) ++after_free;
        std::lock_guard<std::mutex> lock(mutex);
        calls_.push_back(name);
    }
    std::atomic<bool> freed{false};
    std::mutex mutex;
    std::vector<std::string> calls_;
};

TEST_F(reconnect_test, nothing_reaches_an_automatically_destroyed_request_after_its_last_event) {
    server.on_message([](t::connection& c, const t::client_message& m) {
        if (t::answer_sync(c, m) || m.kind != t::client_kind::request) return;
        if (m.request.query == "Refused") {
            c.send(t::error_status(m.request.reqid, 4, "no such item"));
            c.send(t::text_reply(m.request.reqid, "late"));
        } else if (m.request.query == "Answered") {
            c.send(t::text_reply(m.request.reqid, "answered"));
            c.send(t::text_reply(m.request.reqid, "late"));
        }
    });
    const stop_at_exit stopper{this};
    isession* s = open_session(1);
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    // Before the others, so that it never takes an id whose late reply is on its way.
    irequest* marker = create(s, "Sync marker", format_text);
    struct item {
        const char* query;
        std::vector<std::string> calls;
        last_event_host events;
        irequest* request = nullptr;
    } items[] = {{"Refused", {"closed", "error"}, {}},
                 {"Answered", {"text", "closed"}, {}},
                 {"Never answered", {"closed"}, {}}};
    // All created before any is answered: an id whose answers have all come
    // goes back to the pool, and the server's extra "late" text would reach
    // a request created after that.
    for (item& i : items) {
        ASSERT_EQ(s->create_request(&i.request, i.query, format_text, false, &i.events), 0);
        i.request->set_auto_destroy(true);
    }
    for (item& i : items) ASSERT_EQ(i.request->execute(), 0);
    sync(marker);
    // The unanswered one is closed with the connection.
    server.close_all();
    ASSERT_TRUE(host.wait_count("on_logged_on", 2));
    sync(marker);
    for (item& i : items) {
        EXPECT_EQ(i.events.calls(), i.calls) << i.query;
        EXPECT_EQ(i.events.after_free.load(), 0) << i.query;
    }
}

}  // namespace
}}}
