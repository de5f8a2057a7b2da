// The life of a connection: read loop, session tick, disconnect, close and
// reconnection. The steps are driven directly on a session that no I/O
// service runs, with time through the clock seam; the whole life runs
// against the protocol test server on loopback.
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "client/client_impl.h"
#include "client/server_list.h"
#include "platform/platform.h"
#include "request/request_impl.h"
#include "session/session_impl.h"
#include "support/recording_host.h"
#include "support/session_fixture.h"
#include "support/test_server.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

using t::fake_clock_scope;
using t::wait_idle;

// ---- Steps driven directly

template <class Session>
class offline_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        client.set_logger(&host);
        io.stop();  // handlers armed here are never run, nor waited for
    }

    std::shared_ptr<Session> make(int reconnect_interval = -1, int no_resubscribe = 0) {
        std::vector<server_entry> servers;
        parse_server_list("svc@127.0.0.1:1;127.0.0.1:2", servers);
        return std::make_shared<Session>(&client, io, &host, nullptr, no_resubscribe, reconnect_interval, servers);
    }

    std::shared_ptr<request_impl> request(session_impl& session, bool subscribe) {
        irequest* out = nullptr;
        EXPECT_EQ(session.create_request(&out, "quote", format_text, subscribe, &host), 0);
        std::shared_ptr<request_impl> found;
        session.find_request(out->get_id(), found);
        return found;
    }

    t::recording_host host;
    boost::asio::io_context io;  // never run: no handler of the session runs
    client_impl client{nullptr, false};
};

using tick_test = offline_fixture<t::offline_session>;

TEST_F(tick_test, inactivity_fires_only_after_more_than_20_silent_seconds) {
    auto session = make();
    const std::time_t start = 1700000000;
    fake_clock_scope clock(start);
    session->last_activity = start;

    struct step {
        std::time_t at;
        int received;  // chunks since the last tick
        bool fires;
    };
    const step steps[] = {
        {start + 20, 0, false},  // exactly 20 s: not yet
        {start + 21, 0, true},
        {start + 30, 1, false},  // data: the clock restarts at this tick
        {start + 50, 0, false},
        {start + 51, 0, true},
    };
    std::size_t errors = 0;
    for (const step& s : steps) {
        clock.now = s.at;
        session->received_count = s.received;
        session->on_tick({});
        if (s.fires) ++errors;
        ASSERT_EQ(host.count("on_error"), errors) << s.at - start;
        EXPECT_EQ(session->disconnects.size(), errors) << s.at - start;
        if (s.fires || s.received) {
            EXPECT_EQ(session->last_activity, s.at);
        }
    }
    const t::recorded_event e = host.events("on_error")[0];
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.text, "Inactivity timeout");
    EXPECT_EQ(e.server, "svc@127.0.0.1:1");
    EXPECT_EQ(session->disconnects[0], "Inactivity");
    EXPECT_TRUE(host.has_log("Inactivity timeout: in_callback: 0", 3));
    EXPECT_TRUE(session->tick_stopped_event.wait(0));
}

TEST_F(tick_test, inactivity_of_a_destroyed_session_disconnects_without_an_event) {
    auto session = make();
    fake_clock_scope clock(1700000000);
    session->last_activity = 1700000000 - 60;
    session->mark_destroying();
    session->on_tick({});
    EXPECT_EQ(host.count("on_error"), 0u);
    EXPECT_EQ(session->disconnects, std::vector<std::string>{"Inactivity"});
}

TEST_F(tick_test, stopped_tick_only_signals) {
    auto session = make();
    session->on_tick(boost::asio::error::operation_aborted);
    EXPECT_TRUE(session->tick_stopped_event.wait(0));
    session->closing = true;
    session->last_activity = 0;  // would be inactive
    session->on_tick({});
    EXPECT_TRUE(session->tick_stopped_event.wait(0));
    EXPECT_TRUE(host.events().empty());
    EXPECT_TRUE(session->disconnects.empty());
}

TEST_F(tick_test, destroyed_requests_are_released_after_30_seconds_in_order) {
    auto session = make();
    const std::time_t now = 1700000000;
    fake_clock_scope clock(now);
    session->last_activity = now;
    std::vector<std::weak_ptr<request_impl>> watched;
    for (std::int64_t age : {40, 31, 30, 45, 1}) {  // order of destruction; 45 stays behind 30
        auto r = std::make_shared<request_impl>(io, session.get(), 100 + age, "x", format_text, 0, nullptr, false);
        r->destroy_time = now - age;
        session->destroyed_requests.push_back(r);
        watched.push_back(r);
    }
    session->on_tick({});
    ASSERT_EQ(session->destroyed_requests.size(), 3u);
    EXPECT_TRUE(watched[0].expired());
    EXPECT_TRUE(watched[1].expired());
    EXPECT_EQ(session->destroyed_requests.front()->destroy_time, now - 30);
    clock.now = now + 1;
    session->on_tick({});
    EXPECT_EQ(session->destroyed_requests.size(), 1u);
}

// The strand alone writes record storage, so the tick frees it: a request
// in its grace keeps none, while a live one keeps its slots.
TEST_F(tick_test, a_tick_frees_the_record_storage_of_destroyed_requests_in_their_grace) {
    auto session = make();
    const std::time_t now = 1700000000;
    fake_clock_scope clock(now);
    session->last_activity = now;
    auto destroyed = request(*session, false);
    auto live = request(*session, false);
    for (request_impl* r : {destroyed.get(), live.get()}) {
        r->record.value_storage.resize(16);
        r->record.values = r->record.value_storage.data();
        r->record.count = 16;
        r->record.key_text.assign(1000, 'k');
    }
    ASSERT_EQ(session->destroy_request(destroyed.get()), 0);
    session->on_tick({});
    ASSERT_EQ(session->destroyed_requests.size(), 1u) << "still in its grace";
    EXPECT_EQ(destroyed->record.value_storage.capacity(), 0u);
    EXPECT_EQ(destroyed->record.values, nullptr);
    EXPECT_LT(destroyed->record.key_text.capacity(), 1000u);
    EXPECT_EQ(live->record.value_storage.size(), 16u);
    EXPECT_EQ(live->record.key_text.size(), 1000u);
}

TEST_F(tick_test, read_loop_ends_by_its_first_matching_condition) {
    struct case_ {
        const char* name;
        boost::system::error_code error;
        std::size_t bytes;
        int terminations;
        bool closing;
        bool destroying;
        const char* reason;  // nullptr: no disconnect
        bool aborted;
        bool parsed;
    };
    const boost::system::error_code none;
    const case_ cases[] = {
        {"closing", boost::asio::error::connection_reset, 0, 1, true, false, nullptr, false, false},
        {"error", boost::asio::error::connection_reset, 5, 0, false, false, "Communication error", true, false},
        {"cancelled", boost::asio::error::operation_aborted, 0, 0, false, false, "Communication error", true, false},
        {"end of stream", boost::asio::error::eof, 0, 0, false, false, "Session disconnected", true, false},
        {"no bytes", none, 0, 0, false, false, "Session disconnected", true, false},
        {"terminated", none, 3, 1, false, false, "Close", false, false},
        // A termination counts only once the stream still stands.
        {"error, terminated", boost::asio::error::connection_reset, 5, 1, false, false, "Communication error", true,
         false},
        {"end of stream, terminated", boost::asio::error::eof, 0, 1, false, false, "Session disconnected", true, false},
        {"no bytes, terminated", none, 0, 1, false, false, "Session disconnected", true, false},
        {"terminated, destroying", none, 3, 1, false, true, "Close", false, false},
        {"error, destroying", boost::asio::error::connection_reset, 5, 0, false, true, "Communication error", true,
         false},
        {"destroying", none, 3, 0, false, true, nullptr, false, false},
        {"data", none, 3, 0, false, false, nullptr, false, true},
    };
    for (const case_& c : cases) {
        auto session = make();
        session->terminations = c.terminations;
        session->closing = c.closing;
        session->destroying = c.destroying;
        session->read_buffer[0] = 0xFF;  // fillers only
        session->read_buffer[1] = 0xFF;
        session->read_buffer[2] = 0xFF;
        session->on_read(c.error, c.bytes);
        if (c.reason) {
            EXPECT_EQ(session->disconnects, std::vector<std::string>{c.reason}) << c.name;
        } else {
            EXPECT_TRUE(session->disconnects.empty()) << c.name;
        }
        EXPECT_EQ(session->read_aborted.load(), c.aborted) << c.name;
        EXPECT_EQ(session->received_count.load(), c.parsed ? 1 : 0) << c.name;
        // The loop goes on only after a parsed chunk; otherwise it says it stopped.
        EXPECT_EQ(session->pending_handlers.load(), c.parsed ? 1 : 0) << c.name;
        EXPECT_EQ(session->read_stopped_event.wait(0), !c.parsed) << c.name;
    }
}

using close_test = offline_fixture<session_impl>;

TEST_F(close_test, close_of_a_closed_session_only_logs) {
    auto session = make();
    EXPECT_FALSE(session->close());
    ASSERT_FALSE(host.log_lines().empty());
    EXPECT_EQ(host.log_lines().back().text.substr(18), "Close session 1 0, active requests: 0");
    EXPECT_EQ(host.log_lines().back().level, 0);
    EXPECT_EQ(session->get_close_time(), 0);
    EXPECT_TRUE(session->closed);
    EXPECT_FALSE(session->closing);
}

TEST_F(close_test, disconnect_prepares_the_requests_for_a_reconnection) {
    struct case_ {
        int interval;
        int no_resubscribe;
        bool one_off_stays;
        std::size_t closed_events;
        bool armed;
    };
    const case_ cases[] = {
        {0, 0, true, 0, false},  // no reconnection: nothing changes
        {5, 0, false, 0, true},  // one-off requests dropped, subscriptions kept
        {5, 1, true, 2, true},   // everything kept, every request told
    };
    for (const case_& c : cases) {
        host.clear();
        auto session = make(c.interval, c.no_resubscribe);
        auto one_off = request(*session, false);
        one_off->awaiting_response = true;  // in flight
        auto idle = request(*session, false);
        auto subscription = request(*session, true);
        session->disconnect("test");
        EXPECT_EQ(host.count("on_disconnected"), 1u);
        EXPECT_TRUE(host.has_log("Disconnect, reason: test", 1));
        std::shared_ptr<request_impl> found;
        session->find_request(subscription->id, found);
        EXPECT_EQ(found, subscription);
        session->find_request(one_off->id, found);
        EXPECT_EQ(found != nullptr, c.one_off_stays);
        // Dropped as well though nothing of it was in flight.
        session->find_request(idle->id, found);
        EXPECT_EQ(found != nullptr, c.one_off_stays);
        EXPECT_EQ(host.count("on_closed"), c.closed_events + (c.no_resubscribe != 0 ? 1u : 0u));
        EXPECT_EQ(host.has_log("Reconnecting in 5s", 1), c.armed);
        if (c.armed) {
            const auto left = session->reconnect_timer.expiry() - steady::now();
            EXPECT_GT(left, std::chrono::seconds(4));
            EXPECT_LE(left, std::chrono::seconds(5));
        }
        if (!c.one_off_stays) {
            // Dropped, but still valid for the host, who may destroy it: not registered.
            EXPECT_EQ(session->destroy_request(one_off.get()), 8);
            // Its id is still taken: the lowest free ids never include it.
            for (std::uint64_t i = 0; i <= one_off->id; ++i) EXPECT_NE(session->ids.allocate(), one_off->id);
        }
    }
}

// ---- The whole life against the test server

class life_test : public ::testing::Test {
protected:
    void SetUp() override { client->set_logger(&host); }

    session_impl* create(const std::string& address, int reconnect_interval = -1) {
        isession* session = nullptr;
        EXPECT_EQ(client->create_session(&session, &host, address.c_str(), "user", "pw", 0, reconnect_interval, nullptr),
                  0);
        return static_cast<session_impl*>(session);
    }

    session_impl* connected(const std::string& address, int reconnect_interval = -1) {
        session_impl* session = create(address, reconnect_interval);
        session->connect();
        EXPECT_TRUE(host.wait_count("on_logged_on", 1));
        return session;
    }

    bool deleted() { return host.has_log("Session ~destroyed"); }

    t::recording_host host;
    t::test_server server;
    t::test_server second;
    std::unique_ptr<client_impl> client = std::make_unique<client_impl>(nullptr);
};

TEST_F(life_test, ping_pong_and_logged_off_keep_the_connection) {
    connected(server.address());
    auto connection = server.last_connection();
    connection->send(t::ping(5));
    t::client_message pong;
    ASSERT_TRUE(server.wait_message(t::client_kind::pong, 1, pong));
    EXPECT_EQ(pong.request.reqid, 5u);
    ASSERT_TRUE(host.wait_count("on_ping", 1));
    const t::recorded_event ping = host.events("on_ping")[0];
    EXPECT_EQ(ping.values[0], 0);
    EXPECT_EQ(ping.values[1], 0);
    EXPECT_EQ(ping.values[2], 0);

    connection->send(t::logged_off());
    connection->send(t::ping(6, 1, 2, 3));
    ASSERT_TRUE(host.wait_count("on_ping", 2));
    ASSERT_EQ(host.count("on_terminated"), 1u);
    EXPECT_EQ(host.events("on_terminated")[0].code, 0);
    EXPECT_EQ(host.events("on_terminated")[0].text, "");
    EXPECT_TRUE(connection->is_open());
    EXPECT_EQ(host.count("on_disconnected"), 0u);
    EXPECT_TRUE(server.errors().empty());
}

TEST_F(life_test, termination_closes_the_connection_at_once) {
    connected(server.address());
    auto connection = server.last_connection();
    const auto start = steady::now();
    connection->send(t::session_terminated(std::string("shutdown"), 3));
    ASSERT_TRUE(host.wait_count("on_terminated", 1));
    connection->send(t::noop());  // the next read ends the connection
    ASSERT_TRUE(host.wait_log("Session closed"));
    // The close ran inside the strand: it never waits for its own handlers.
    EXPECT_LT(steady::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(host.has_log("Disconnect, reason: Close", 1));
    ASSERT_EQ(host.count("on_terminated"), 1u);
    EXPECT_EQ(host.events("on_terminated")[0].text, "Session terminated, reason: shutdown");
    EXPECT_EQ(host.events("on_terminated")[0].code, 3);
    EXPECT_TRUE(connection->wait_closed());
}

TEST_F(life_test, inactivity_ends_a_silent_connection) {
    fake_clock_scope clock(platform::wall_clock());
    session_impl* session = connected(server.address());
    // Each step puts the clock 21 s on; the first tick after a step may
    // still find the log-on's data and restart the count there, the next
    // one ends the silent connection.
    const auto began = steady::now();
    for (int step = 0; step < 4 && !host.wait_count("on_disconnected", 1, milliseconds(1500)); ++step)
        clock.now += 21;
    ASSERT_EQ(host.count("on_disconnected"), 1u);
    ASSERT_TRUE(host.wait_log("Session closed"));
    EXPECT_LT(steady::now() - began, std::chrono::seconds(8));
    const auto errors = host.events("on_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, -1);
    EXPECT_EQ(errors[0].text, "Inactivity timeout");
    EXPECT_TRUE(host.has_log("Disconnect, reason: Inactivity", 1));
    EXPECT_TRUE(server.last_connection()->wait_closed());
    EXPECT_TRUE(session->closed);
}

TEST_F(life_test, dropped_connections_reconnect_to_the_next_server_and_wrap) {
    session_impl* session = connected(server.address("a") + ";" + second.address("b"), 1);
    irequest* subscription = nullptr;
    irequest* one_off = nullptr;
    ASSERT_EQ(session->create_request(&subscription, "quote;text", format_text, true, &host), 0);
    ASSERT_EQ(session->create_request(&one_off, "news;text", format_text, false, &host), 0);
    ASSERT_EQ(subscription->execute(), 0);
    ASSERT_EQ(one_off->execute(), 0);
    ASSERT_TRUE(server.wait_messages(t::client_kind::subscribe, 1));
    ASSERT_TRUE(server.wait_messages(t::client_kind::request, 1));

    server.close_all();
    ASSERT_TRUE(host.wait_count("on_logged_on", 2));
    ASSERT_TRUE(second.wait_messages(t::client_kind::subscribe, 1));
    t::client_message resubscribed;
    ASSERT_TRUE(second.wait_message(t::client_kind::subscribe, 1, resubscribed));
    EXPECT_EQ(resubscribed.request.reqid, subscription->get_id());
    EXPECT_EQ(resubscribed.request.query, "quote");
    EXPECT_EQ(second.message_count(t::client_kind::request), 0u);  // the one-off was dropped
    EXPECT_EQ(session->destroy_request(one_off), 8);
    EXPECT_FALSE(session->read_aborted);  // cleared by the new connection

    second.close_all();
    ASSERT_TRUE(host.wait_count("on_logged_on", 3));
    ASSERT_TRUE(server.wait_messages(t::client_kind::subscribe, 2));

    const auto connecting = host.events("on_connecting");
    const auto logged_on = host.events("on_logged_on");
    ASSERT_EQ(connecting.size(), 3u);
    const std::vector<std::string> order{server.address("a"), second.address("b"), server.address("a")};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(connecting[i].server, order[i]);
        EXPECT_EQ(logged_on[i].server, order[i]);
        EXPECT_EQ(logged_on[i].flag, i > 0);  // reconnections report true
        EXPECT_EQ(connecting[i].flag, i > 0);
    }
    EXPECT_EQ(host.count("on_disconnected"), 2u);
    EXPECT_TRUE(host.has_log("Disconnect, reason: Session disconnected", 1));
    EXPECT_EQ(host.count("on_error"), 0u);
}

// Told by a reconnection that finds a connection attempt under way, and by
// the test's reconnecting thread once it returns.
struct reconnect_probe {
    reconnect_probe() {
        waited = false;
        session_impl::reconnect_waits_for_tests = [](session_impl&) {
            waited = true;
            event().set();
        };
    }
    ~reconnect_probe() { session_impl::reconnect_waits_for_tests = nullptr; }
    static win32_event& event() {
        static win32_event e(true);
        return e;
    }
    static inline std::atomic<bool> waited{false};
};

TEST_F(life_test, a_reconnection_waits_for_the_connection_loop) {
    // The loop's log-on reply is held until a reconnection has found the
    // loop under way: the reconnection must wait for the loop to end, and
    // then finds the session connected.
    server.ignore_logons();
    reconnect_probe probe;
    for (std::size_t round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        host.clear();
        reconnect_probe::waited = false;
        reconnect_probe::event().reset();
        session_impl* session = create(server.address(), 1);
        session->connect();
        ASSERT_TRUE(server.wait_messages(t::client_kind::logon, round + 1));
        std::size_t logged_on_when_done = 99;
        std::thread reconnection([&] {
            session->reconnect();
            logged_on_when_done = host.count("on_logged_on");
            reconnect_probe::event().set();
        });
        EXPECT_TRUE(reconnect_probe::event().wait(10000));
        EXPECT_TRUE(reconnect_probe::waited);
        const auto connection = server.last_connection();
        connection->send(t::logon_ok(connection->logon().reqid));
        reconnection.join();
        EXPECT_EQ(logged_on_when_done, 1u);
        EXPECT_EQ(server.connection_count(), round + 1);
        EXPECT_EQ(host.count("on_connecting"), 1u);
        EXPECT_EQ(session->server_index, 0);
        EXPECT_EQ(client->destroy_session(session), 0);
    }
}

TEST_F(life_test, timed_out_reconnections_keep_trying) {
    session_impl* session = create(server.address(), 1);
    session->set_connect_timeout(0);
    session->connect();
    // The loop's own attempt, then two reconnections, each timing out: the
    // time-out either cuts the TCP connect short (3, nothing else to try) or
    // is noticed once it is made (7), whichever comes first.
    ASSERT_TRUE(host.wait_count("on_error", 3));
    const std::string refused = "Connect to " + server.address() + " failed";
    for (const auto& e : host.events("on_error")) {
        EXPECT_TRUE((e.code == 7 && e.text == "Timeout") || (e.code == 3 && e.text == refused))
            << e.code << " " << e.text;
    }
    session->set_connect_timeout(5);
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    EXPECT_TRUE(host.events("on_logged_on")[0].flag == false);  // no log-on before: still the first
}

TEST_F(life_test, destroying_returns_promptly_and_deletion_follows_the_delay) {
    // The client's own housekeeping deletes the session once the clock has
    // passed its close by the deletion delay.
    fake_clock_scope clock(platform::wall_clock());
    enum class phase { logging_on, connected, reconnecting };
    for (phase p : {phase::logging_on, phase::connected, phase::reconnecting}) {
        host.clear();
        server.accept_logons();
        session_impl* session;
        if (p == phase::logging_on) {
            server.ignore_logons();
            session = create(server.address());
            session->set_request_timeout(30);
            session->connect();
            ASSERT_TRUE(server.wait_until([&] { return server.last_connection() &&
                                                      server.last_connection()->logon().user == "user"; }));
        } else {
            session = connected(server.address(), 1);
            if (p == phase::reconnecting) {
                const std::size_t before = server.message_count(t::client_kind::logon);
                server.ignore_logons();
                session->set_request_timeout(30);
                server.close_all();
                ASSERT_TRUE(server.wait_messages(t::client_kind::logon, before + 1));
            }
        }
        const auto start = steady::now();
        ASSERT_EQ(client->destroy_session(session), 0);
        EXPECT_TRUE(wait_idle(session, milliseconds(2000)));
        EXPECT_LT(steady::now() - start, std::chrono::seconds(2));
        const std::size_t events = host.events().size();

        EXPECT_FALSE(deleted());
        const auto deleting = steady::now();
        clock.now += client->get_destroy_delay() + 1;
        EXPECT_TRUE(host.wait_log("Session ~destroyed"));
        // One housekeeping tick, and a destructor that does not wait.
        EXPECT_LT(steady::now() - deleting, std::chrono::seconds(3));
        EXPECT_EQ(host.events().size(), events);  // nothing reached the host afterwards
    }
}

// Hosts create, connect and destroy sessions while the server pings,
// terminates, sends garbage and drops connections, and the client deletes
// destroyed sessions. Run under TSan in CI.
std::atomic<std::time_t> racing_now{0};
// Every reading is a minute later: sessions go inactive at each tick and
// the housekeeping deletes every destroyed session at its next pass.
std::time_t racing_clock() { return racing_now.fetch_add(60); }

TEST_F(life_test, stress_sessions_against_a_hostile_server) {
    racing_now = platform::wall_clock();
    platform::set_clock_for_tests(&racing_clock);
    std::atomic<bool> stop{false};
    server.on_message([](t::connection& c, const t::client_message& m) {
        if (m.kind != t::client_kind::logon) return;
        switch (c.index() % 5) {
        case 0: c.post([](t::connection& k) { k.send(t::ping(1, 2, 3, 4)); }, milliseconds(2)); break;
        case 1:
            c.post([](t::connection& k) { k.send(t::session_terminated(std::string("go"))); }, milliseconds(3));
            c.post([](t::connection& k) { k.send(t::noop()); }, milliseconds(6));
            break;
        case 2: c.post([](t::connection& k) { k.send_raw(t::from_hex("82 03 41 42 43 C7 00")); }, milliseconds(1)); break;
        case 3: c.post([](t::connection& k) { k.reset(); }, milliseconds(2)); break;
        default: c.post([](t::connection& k) { k.close(); }, milliseconds(1)); break;
        }
    });
    std::mutex create_lock;
    const std::string list = server.address() + ";" + second.address();
    auto worker = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!stop) {
            isession* session = nullptr;
            int rc;
            {
                // Address lists are parsed one at a time here: TSan cannot see
                // the atomics inside the uninstrumented regex library.
                std::lock_guard<std::mutex> lock(create_lock);
                rc = client->create_session(&session, &host, list.c_str(), "u", "p", 0,
                                            static_cast<int>(random() % 2), nullptr);
            }
            if (rc != 0) continue;
            session->set_request_timeout(1);
            session->connect();
            irequest* request = nullptr;
            if (session->create_request(&request, "quote;text", format_text, true, &host) == 0) request->execute();
            if (random() % 2) {
                // Half of them live until logged on (or a little longer).
                host.wait_until(
                    [&](const std::vector<t::recorded_event>& events) {
                        for (const auto& e : events)
                            if (e.name == "on_logged_on" && e.source == session) return true;
                        return false;
                    },
                    milliseconds(200));
            }
            client->destroy_session(session);
        }
    };
    {
        std::vector<std::thread> hosts;
        struct join_all {
            std::atomic<bool>& stop;
            std::vector<std::thread>& hosts;
            ~join_all() {
                stop = true;
                for (auto& h : hosts) h.join();
            }
        } joined{stop, hosts};
        for (unsigned i = 0; i < 3; ++i) hosts.emplace_back(worker, i + 1);
        // Every hostile turn has met logged-on sessions, and housekeeping
        // passes have deleted destroyed ones meanwhile.
        EXPECT_TRUE(host.wait_count("on_logged_on", 20));
        EXPECT_TRUE(host.wait_count("on_ping", 1));
        EXPECT_TRUE(host.wait_count("on_terminated", 1));
        EXPECT_TRUE(host.wait_log("Protocol error"));
        EXPECT_TRUE(host.wait_log_count("Session ~destroyed", 5));
    }
    client.reset();  // ends without deadlock; the sessions left are deleted here
    platform::set_clock_for_tests(nullptr);
}

}  // namespace
}}}
