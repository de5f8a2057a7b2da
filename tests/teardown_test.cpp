// Teardown and concurrency: destroying a session, a request or the client
// while other threads are inside the library (a name lookup, a host
// callback, a write the server does not read), and resubscription under
// every interleaving. Each race is forced through a seam, never by timing.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

// ---- a destroy made inside a host call while another request executes

// True once the request's execute has passed its log-on check: from there
// it goes on to the field-set cache without waiting for anything else.
bool began_executing(irequest* request) {
    request_impl* r = static_cast<request_impl*>(request);
    const auto limit = std::chrono::steady_clock::now() + bound;
    while (!r->executed.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    return r->executed.load();
}

std::function<void(session_impl&)>* before_armed_write = nullptr;
std::atomic<bool> write_armed{false};

void run_before_armed_write(session_impl& session, std::uint8_t kind) {
    if (kind == kind_request && write_armed.exchange(false)) (*before_armed_write)(session);
}

// Request B's call (its first record on a worker, or its on_closed on a host
// thread) holds until the host lets it go on to execute request C; the host
// then destroys B or the whole session from another call, and that destroy
// waits for B's call to end. Nothing the library holds across that other
// call may keep C's execute waiting, or neither ever ends.
TEST(teardown, a_destroy_inside_a_host_call_waits_for_host_code_alone) {
    quick_waits waits;
    enum class from {
        cached_field_set,    // A's on_field_set of a cached field set, on the thread executing A
        arriving_field_set,  // A's on_field_set of a field set that arrives, on a worker
        failed_write,        // on_disconnected of A's field-set request that could not be written
        host_thread,         // a host thread in no call
    };
    enum class held { record, closed };
    constexpr int any = -100;
    const struct {
        const char* what;
        from where;
        held call;
        int c_format;
        bool whole_session;
        int c_rc;  // what C's execute returns, any when it races with the session's close
    } cases[] = {
        {"destroy_request in a cached on_field_set, C a table", from::cached_field_set, held::record, format_table,
         false, 0},
        {"destroy_request in a cached on_field_set, C a text", from::cached_field_set, held::record, format_xml, false,
         0},
        {"destroy_session in a cached on_field_set, C a table", from::cached_field_set, held::record, format_table,
         true, any},
        {"destroy_request from a host thread, C a table", from::host_thread, held::record, format_table, false, 0},
        {"destroy_request in on_disconnected of a failed field-set request, C a table", from::failed_write,
         held::record, format_table, false, 5},
        {"destroy_session in an arriving on_field_set, C a table in B's on_closed", from::arriving_field_set,
         held::closed, format_table, true, any},
    };
    const std::vector<t::field_desc> fields = {{"KEY", t::wire_kind::string, true}};
    t::table rows;
    rows.rows = {{1, {t::wire_value::string(0, "K1")}}, {2, {t::wire_value::string(0, "K2")}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        t::test_server server;
        server.on_message([&](t::connection& conn, const t::client_message& m) {
            if (m.kind != t::client_kind::request) return;
            if (m.is_field_set_request()) {
                conn.send(t::field_set_reply(m.request.reqid, fields));
            } else if (m.request.format == format_table) {
                conn.send(t::table_reply(m.request.reqid, rows));
            } else {
                conn.send(t::text_reply(m.request.reqid, "<c/>"));
            }
        });
        t::recording_host host;
        auto client = std::make_unique<client_impl>(nullptr, true);
        isession* session = logged_on_session(client.get(), host, server);
        ASSERT_NE(session, nullptr);
        auto create = [&](const char* text, int format) {
            irequest* out = nullptr;
            EXPECT_EQ(session->create_request(&out, text, format, false, &host), 0);
            return out;
        };
        irequest* primer = create("Cached", format_table);
        ASSERT_EQ(primer->execute(), 0);
        ASSERT_TRUE(host.wait_count("on_table_end", 1));
        irequest* a = create(c.where == from::cached_field_set ? "Cached" : "Fresh", format_table);
        irequest* b = create("Rows", format_table);
        irequest* other = create("Other", c.c_format);

        latch in_call, go, destroyed;
        std::atomic<int> executed{any - 1};
        std::atomic<int> destroy_rc{any - 1};
        std::atomic<bool> b_held{false};
        std::atomic<bool> armed{false};
        // Lets B's call go on, and destroys once C's execute is on its way.
        auto destroy = [&] {
            go.open();
            EXPECT_TRUE(began_executing(other));
            destroy_rc = c.whole_session ? client->destroy_session(session) : session->destroy_request(b);
            destroyed.open();
        };
        const char* held_call = c.call == held::record ? "on_record" : "on_closed";
        host.set_hook([&](const t::recorded_event& e) {
            if (e.source == b && e.name == held_call && !b_held.exchange(true)) {
                in_call.open();
                go.wait();
                executed = other->execute();
            } else if (e.source == a && e.name == "on_field_set" && armed.exchange(false)) {
                destroy();
            } else if (e.source == session && e.name == "on_disconnected" && armed.exchange(false)) {
                destroy();
            }
        });
        std::function<void(session_impl&)> fail_the_write = [&](session_impl& s) {
            go.open();
            EXPECT_TRUE(began_executing(other));
            ::shutdown(s.socket.native_handle(), SHUT_WR);
        };
        before_armed_write = &fail_the_write;
        seam_scope hook(session_impl::before_write_for_tests, &run_before_armed_write);

        std::unique_ptr<background> closing;
        if (c.call == held::record) {
            ASSERT_EQ(b->execute(), 0);
        } else {
            closing = std::make_unique<background>([&] { session->destroy_request(b); });
        }
        ASSERT_TRUE(in_call.wait());
        std::unique_ptr<background> trigger;
        if (c.where == from::host_thread) {
            trigger = std::make_unique<background>(destroy);
        } else {
            armed = true;
            write_armed = c.where == from::failed_write;
            trigger = std::make_unique<background>([&] { a->execute(); });
        }
        if (!destroyed.wait() || !trigger->join() || (closing && !closing->join())) {
            ADD_FAILURE() << "the destroy and the execute wait for each other";
            std::fflush(stdout);
            std::_Exit(1);
        }
        EXPECT_EQ(destroy_rc.load(), 0);
        // The destroy waited for B's call, C's execute included.
        EXPECT_NE(executed.load(), any - 1);
        if (c.c_rc != any) {
            EXPECT_EQ(executed.load(), c.c_rc);
        }
        if (!c.whole_session && c.where != from::failed_write) {
            // A's and C's replies are each read as what they answer.
            const auto table_ends = [&](irequest* r) {
                return host.wait_until([&](const std::vector<t::recorded_event>& events) {
                    return std::any_of(events.begin(), events.end(), [&](const t::recorded_event& e) {
                        return e.source == r && e.name == (r == other && c.c_format != format_table ? "on_text"
                                                                                                      : "on_table_end");
                    });
                });
            };
            if (c.where != from::host_thread) {
                EXPECT_TRUE(table_ends(a));
            }
            EXPECT_TRUE(table_ends(other));
        }
        host.set_hook(nullptr);
        if (!c.whole_session) {
            EXPECT_EQ(client->destroy_session(session), 0);
        }
    }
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
    // A short write: the bytes the frame had, and those the socket took.
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(error, "Write failed");
    std::size_t short_writes = 0;
    for (const t::log_entry& line : host.log_lines()) {
        unsigned long expected = 0, written = 0;
        char session_text[64];
        if (line.level == 3 &&
            std::sscanf(line.text.c_str(), "#%63s write failed: %lu -> %lu", session_text, &expected, &written) == 3) {
            ++short_writes;
            EXPECT_LT(written, expected) << line.text;
        }
    }
    EXPECT_EQ(short_writes, 1u);
    EXPECT_TRUE(host.wait_count("on_disconnected", 1));
    // The lost connection is told by on_disconnected alone (the requests
    // left unanswered may time out meanwhile).
    for (const std::string& e : t::session_errors(host)) EXPECT_EQ(e, "7 Timeout");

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
