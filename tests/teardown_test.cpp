// Teardown and concurrency: destroying a session, a request or the client
// while other threads are inside the library (a name lookup, a host
// callback, a write the server does not read), and resubscription under
// every interleaving. Each race is forced through a seam, never by timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "client/callback_gate.h"
#include "client/client_impl.h"
#include "request/request_impl.h"
#include "session/session_impl.h"
#include "support/fake_proxy.h"
#include "support/recording_host.h"
#include "support/server_messages.h"
#include "support/session_fixture.h"
#include "support/test_server.h"
#include "support/threads.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using std::chrono::milliseconds;
using t::background;
using t::bound;
using t::latch;
using t::seam_scope;

// A session of client on server, logged on; null when it did not log on.
isession* logged_on_session(iclient* client, t::recording_host& host, t::test_server& server,
                            int reconnect_interval = -1) {
    client->set_logger(&host);
    isession* session = nullptr;
    if (client->create_session(&session, &host, server.address().c_str(), "user", "pw", 0, reconnect_interval,
                               nullptr) != 0)
        return nullptr;
    session->connect();
    return host.wait_count("on_logged_on", 1) ? session : nullptr;
}

// ---- a connection attempt in its name lookup

latch* lookup_entered = nullptr;
latch* lookup_released = nullptr;

endpoint_list slow_lookup(const std::string&, int port) {
    lookup_entered->open();
    lookup_released->wait();
    return {boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                           static_cast<unsigned short>(port))};
}

// Puts slow_lookup in place of the resolver for the scope's life.
struct slow_lookup_scope {
    slow_lookup_scope() { set_resolver_for_tests(&slow_lookup); }
    ~slow_lookup_scope() { set_resolver_for_tests(nullptr); }
};

// Lets the held lookup go on once teardown has reached the session's
// destructor, or waits for the worker that runs the attempt.
class releasing_host : public t::recording_host {
public:
    void log(int level, const char* text) override {
        recording_host::log(level, text);
        if (std::strstr(text, "Session ~destroyed") || std::strstr(text, "worker thread busy"))
            lookup_released->open();
    }
};

TEST(teardown, a_slow_proxy_lookup_outlives_neither_its_session_nor_its_client) {
    slow_lookup_scope hook;
    seam_scope<int, int> warn{client_impl::worker_join_warning_seconds, 0};
    enum class order { session_first, client_only, client_only_attempt_on_a_worker };
    for (const order how : {order::session_first, order::client_only, order::client_only_attempt_on_a_worker}) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE("order " + std::to_string(static_cast<int>(how)) + ", round " + std::to_string(round));
            latch entered, released;
            lookup_entered = &entered;
            lookup_released = &released;
            t::fake_proxy proxy([](t::fake_peer& peer) { peer.wait_closed(); });
            releasing_host host;
            auto client = std::make_unique<client_impl>(nullptr, true);
            client->set_logger(&host);
            proxy_settings settings;
            settings.type = proxy_socks5;
            std::strcpy(settings.host, "127.0.0.1");
            settings.port = proxy.port();
            isession* session = nullptr;
            ASSERT_EQ(client->create_session(&session, &host, "127.0.0.1:1", "user", "pw", 0, -1, &settings), 0);
            if (how == order::client_only_attempt_on_a_worker) {
                // Called on a worker, the attempt runs inside the call.
                boost::asio::post(client->get_io_service(), [session] { session->connect(); });
            } else {
                session->connect();
            }
            ASSERT_TRUE(entered.wait());
            if (how == order::session_first) {
                EXPECT_EQ(client->destroy_session(session), 0);
            }
            background teardown([&] { client.reset(); });
            EXPECT_TRUE(teardown.join());
            released.open();
            // The attempt never went on to the proxy: no hello went to it raw,
            // nor anything else.
            for (const std::string& bytes : proxy.received()) EXPECT_EQ(bytes, "");
        }
    }
}

// ---- a worker inside a host callback

struct quick_waits {
    seam_scope<int, int> warn{client_impl::worker_join_warning_seconds, 0};
    seam_scope<int, int> gate{callback_gate::slow_call_seconds, 0};
    seam_scope<int, int> close{session_impl::close_wait_ms, 200};
};

TEST(teardown, destroying_waits_for_a_worker_inside_a_host_callback) {
    quick_waits waits;
    for (const bool whole_client : {false, true}) {
        SCOPED_TRACE(whole_client ? "destroy_client" : "destroy_session");
        t::test_server server;
        server.on_message([](t::connection& c, const t::client_message& m) {
            if (m.kind == t::client_kind::request) c.send(t::text_reply(m.request.reqid, "<a/>"));
        });
        t::recording_host host;
        latch in_callback, release;
        host.set_hook([&](const t::recorded_event& e) {
            if (e.name != "on_text") return;
            in_callback.open();
            release.wait();
        });
        client_factory factory;
        iclient* client = factory.create_client();
        isession* session = logged_on_session(client, host, server);
        ASSERT_NE(session, nullptr);
        irequest* request = nullptr;
        ASSERT_EQ(session->create_request(&request, "Slow", format_xml, false, &host), 0);
        ASSERT_EQ(request->execute(), 0);
        ASSERT_TRUE(in_callback.wait());

        background teardown([&] {
            if (whole_client) {
                factory.destroy_client(client);
            } else {
                client->destroy_session(session);
            }
        });
        // It says why it waits, and it does wait.
        EXPECT_TRUE(host.wait_log("Destroy waits for a host callback running for more than 0 s"));
        EXPECT_FALSE(teardown.finished());
        release.open();
        EXPECT_TRUE(teardown.join());
        EXPECT_EQ(host.count("on_text"), 1u);
        if (!whole_client) factory.destroy_client(client);
    }
}

// ---- a request destroyed while its rows are being delivered

// Holds the first record until released and counts what comes after the
// destroy has returned.
class holding_events final : public irequest_events {
public:
    void on_closed(irequest*) override { note(); }
    void on_error(irequest*, int, const char*) override { note(); }
    void on_table_begin(irequest*, std::int64_t, bool) override { note(); }
    void on_table_end(irequest*) override { note(); }
    void on_subscription_notice(irequest*) override { note(); }
    void on_field_set(irequest*, const field_set_definition_impl*) override { note(); }
    void on_record(irequest*, std::uint64_t, const char*, const field_value*, std::uint64_t, int) override {
        note();
        if (records++ == 0) {
            in_record.open();
            release.wait();
        }
    }
    void on_text(irequest*, const char*) override { note(); }

    void note() {
        if (destroyed) ++late;
    }

    latch in_record, release;
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};
    std::atomic<int> records{0};
};

TEST(teardown, no_event_reaches_a_request_after_its_destroy_returned) {
    quick_waits waits;
    t::table rows;
    for (int i = 1; i <= 500; ++i) rows.rows.push_back({i, {t::wire_value::string(0, "K" + std::to_string(i))}});
    const std::vector<t::field_desc> fields = {{"KEY", t::wire_kind::string, true}};
    t::test_server server;
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind != t::client_kind::request) return;
        c.send(m.is_field_set_request() ? t::field_set_reply(m.request.reqid, fields)
                                        : t::table_reply(m.request.reqid, rows));
    });
    t::recording_host host;
    auto client = std::make_unique<client_impl>(nullptr, true);
    isession* session = logged_on_session(client.get(), host, server);
    ASSERT_NE(session, nullptr);

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto events = std::make_unique<holding_events>();
        irequest* request = nullptr;
        ASSERT_EQ(session->create_request(&request, "Rows", format_table, false, events.get()), 0);
        ASSERT_EQ(request->execute(), 0);
        ASSERT_TRUE(events->in_record.wait());
        const std::size_t warnings = host.count_log("Destroy waits for a host callback");
        background destroy([&] {
            session->destroy_request(request);
            events->destroyed = true;
        });
        ASSERT_TRUE(host.wait_log_count("Destroy waits for a host callback", warnings + 1));
        EXPECT_FALSE(destroy.finished());
        events->release.open();
        ASSERT_TRUE(destroy.join());
        // The events object goes at once, as a snapshot requester's does.
        EXPECT_EQ(events->late.load(), 0);
        events.reset();
    }
    EXPECT_EQ(client->destroy_session(session), 0);
}

// ---- a server that stops reading

TEST(teardown, a_write_the_server_does_not_take_ends_by_the_request_time_out) {
    latch held, release;
    t::test_server server;
    server.on_message([&](t::connection&, const t::client_message& m) {
        if (m.kind == t::client_kind::request && m.request.query == "Hold") {
            held.open();
            release.wait(milliseconds(60000));
        }
    });
    t::recording_host host;
    auto client = std::make_unique<client_impl>(nullptr, true);
    isession* session = logged_on_session(client.get(), host, server);
    ASSERT_NE(session, nullptr);
    session->set_request_timeout(1);
    irequest* subscription = nullptr;
    ASSERT_EQ(session->create_request(&subscription, "Sub", format_xml, true, &host), 0);
    irequest* hold = nullptr;
    ASSERT_EQ(session->create_request(&hold, "Hold", format_xml, false, &host), 0);
    ASSERT_EQ(hold->execute(), 0);
    ASSERT_TRUE(held.wait());

    // Requests as long as the protocol allows, until one cannot be written.
    const std::string query(60000, 'q');
    int rc = 0;
    std::string error;
    std::atomic<bool> stop{false};
    background writer([&] {
        for (int i = 0; i < 5000 && rc == 0 && !stop; ++i) {
            irequest* r = nullptr;
            if (session->create_request(&r, query.c_str(), format_xml, false, &host) != 0) break;
            rc = r->execute();
            if (rc != 0) error = r->get_last_error();
        }
    });
    if (!writer.join()) {
        // rc, error and the session stay the writer's: it goes once the
        // server reads again, and the writer's end is awaited on the way out.
        stop = true;
        release.open();
        FAIL() << "a write blocked past its deadline";
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(error, "Write timed out");
    EXPECT_TRUE(host.has_log("Write timed out after 1 s", 3));
    EXPECT_TRUE(host.wait_count("on_disconnected", 1));
    const std::vector<std::string> errors = t::session_errors(host);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "7 Write timed out"), 1);

    // Every later call that writes returns at once.
    EXPECT_NE(subscription->execute(), 0);
    EXPECT_EQ(session->destroy_request(subscription), 0);
    EXPECT_EQ(client->destroy_session(session), 0);
    EXPECT_EQ(host.count("on_disconnected"), 1u);
    release.open();
}

// A worker wedged in a write: a host callback that executes requests
// until the socket, which the server no longer reads, takes no more.
latch* write_blocked = nullptr;
void note_write_blocked() { write_blocked->open(); }

TEST(teardown, destroying_releases_a_worker_wedged_in_a_write) {
    seam_scope hook(session_impl::write_blocked_for_tests, &note_write_blocked);
    for (const bool whole_client : {false, true}) {
        SCOPED_TRACE(whole_client ? "destroy_client" : "destroy_session");
        latch held, release, blocked;
        write_blocked = &blocked;
        t::test_server server;
        server.on_message([&](t::connection& c, const t::client_message& m) {
            if (m.kind != t::client_kind::request || m.request.query != "Go") return;
            c.send(t::text_reply(m.request.reqid, "<go/>"));
            held.open();
            release.wait(milliseconds(60000));
        });
        t::recording_host host;
        client_factory factory;
        iclient* client = factory.create_client();
        isession* session = logged_on_session(client, host, server);
        ASSERT_NE(session, nullptr);
        const std::string query(60000, 'q');
        std::atomic<int> last_rc{0};
        host.set_hook([&](const t::recorded_event& e) {
            if (e.name != "on_text") return;
            for (int i = 0; i < 5000 && last_rc == 0; ++i) {
                irequest* r = nullptr;
                if (session->create_request(&r, query.c_str(), format_xml, false, nullptr) != 0) break;
                last_rc = r->execute();
            }
        });
        irequest* go = nullptr;
        ASSERT_EQ(session->create_request(&go, "Go", format_xml, false, &host), 0);
        ASSERT_EQ(go->execute(), 0);
        ASSERT_TRUE(held.wait());
        ASSERT_TRUE(blocked.wait());

        // Long before the 60 s request time-out that bounds the write.
        background destroy([&] {
            if (whole_client) {
                factory.destroy_client(client);
            } else {
                client->destroy_session(session);
            }
        });
        EXPECT_TRUE(destroy.join());
        EXPECT_NE(last_rc.load(), 0);
        if (!whole_client) factory.destroy_client(client);
        release.open();
    }
}

// ---- resubscription

// Holds the thread that sent the first resubscription until the server's
// answer to it has been handled.
std::atomic<bool> hold_next_subscribe{false};
std::function<bool()>* answer_handled = nullptr;

void hold_after_subscribe(session_impl& session, std::uint8_t kind) {
    if (kind != kind_subscribe || session.strand.running_in_this_thread()) return;
    if (!hold_next_subscribe.exchange(false)) return;
    (*answer_handled)();
}

TEST(teardown, queued_resubscriptions_drain_when_answers_come_at_once) {
    seam_scope hook(session_impl::after_write_for_tests, &hold_after_subscribe);
    constexpr std::size_t count = 32;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        t::test_server server;
        server.on_message([](t::connection& c, const t::client_message& m) {
            if (m.kind == t::client_kind::subscribe) c.send(t::text_reply(m.request.reqid, "<s/>", true));
        });
        t::recording_host host;
        auto client = std::make_unique<client_impl>(nullptr, true);
        isession* session = logged_on_session(client.get(), host, server, 1);
        ASSERT_NE(session, nullptr);
        for (std::size_t i = 0; i < count; ++i) {
            irequest* r = nullptr;
            ASSERT_EQ(session->create_request(&r, ("S" + std::to_string(i)).c_str(), format_xml, true, &host), 0);
            ASSERT_EQ(r->execute(), 0);
        }
        ASSERT_TRUE(host.wait_count("on_text", count));

        std::function<bool()> wait_answer = [&] { return host.wait_count("on_text", count + 1); };
        answer_handled = &wait_answer;
        hold_next_subscribe = true;
        ASSERT_TRUE(server.wait_connections(1));
        server.last_connection()->close();
        ASSERT_TRUE(host.wait_count("on_logged_on", 2));
        EXPECT_TRUE(host.wait_count("on_text", 2 * count));
        EXPECT_TRUE(server.wait_messages(t::client_kind::subscribe, 2 * count));
        EXPECT_EQ(client->destroy_session(session), 0);
    }
}

}  // namespace
}}}
