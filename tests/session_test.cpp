// The session object: construction through the client, destruction and its
// deferred deletion, the id pool, the simple isession slots, and many host
// threads using sessions and requests at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "request/request_impl.h"
#include "session/id_pool.h"
#include "session/session_impl.h"
#include "support/recording_host.h"
#include "support/session_fixture.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using t::one_server;

// create_session returns 0 and fills the out pointer. After destroy_session, is_session_active
// reports false, as it also does for null.
TEST(session_lifecycle, created_and_destroyed_through_the_client) {
    t::recording_host logger;
    client_impl client(nullptr, false);
    client.set_logger(&logger);
    isession* session = nullptr;
    ASSERT_EQ(client.create_session(&session, nullptr, "127.0.0.1:1", "user", "secret", nullptr), 0);
    ASSERT_NE(session, nullptr);
    EXPECT_NE(dynamic_cast<session_impl*>(session), nullptr);
    EXPECT_TRUE(client.is_session_active(session));
    EXPECT_EQ(session->get_client(), &client);
    EXPECT_EQ(client.destroy_session(session), 0);
    EXPECT_FALSE(client.is_session_active(session));
    EXPECT_FALSE(client.is_session_active(nullptr));
}

// The fake clock fixes the time, so close_time and the housekeeping arguments are exact seconds.
TEST(session_lifecycle, a_destroyed_session_is_deleted_after_the_full_delay_from_its_destroy) {
    t::fake_clock_scope clock(1700000000);
    t::recording_host logger;
    client_impl client(nullptr, false);
    client.set_logger(&logger);
    isession* session = nullptr;
    ASSERT_EQ(client.create_session(&session, nullptr, "127.0.0.1:1", "user", "secret", nullptr), 0);
    irequest* request = nullptr;
    ASSERT_EQ(session->create_request(&request, "abc", format_table, false, nullptr), 0);
    // The destructor's log line carries the session's address and its count of live requests, so
    // seeing it proves the deletion.
    const std::string gone = "#" + format_address(session) + " Session ~destroyed: active requests: 1";

    // A destroy long after creation shows the delay is counted from the destroy, not from
    // creation.
    clock.now = 1700000100;  // destroyed long after its creation, never connected
    ASSERT_EQ(client.destroy_session(session), 0);
    EXPECT_EQ(static_cast<session_impl*>(session)->get_close_time(), 1700000100);
    client.housekeeping(1700000100 + 45);
    EXPECT_FALSE(logger.has_line(1, gone));
    // Still alive 45 seconds after the destroy and deleted at 46, so deletion needs more than 45
    // seconds to have passed.
    client.housekeeping(1700000100 + 46);
    EXPECT_TRUE(logger.has_line(1, gone));
    // Its requests went with it.
    EXPECT_EQ(logger.count_log("Request ~destroyed: abc, format: 1, subscribe: 0, conflation: 0, id: 0"), 1u);
}

TEST(session_lifecycle, construction_needs_servers_and_copies_the_proxy) {
    client_impl client(nullptr, false);
    boost::asio::io_context io;
    try {
        // The arguments are the client, io_context, events, proxy, no_resubscribe, reconnect
        // interval and server list; an empty list throws code 2 "Invalid address".
        session_impl refused(&client, io, nullptr, nullptr, 0, -1, {});
        ADD_FAILURE() << "an empty server list was accepted";
    } catch (const quib_exception& e) {
        EXPECT_EQ(e.get_code(), 2);
        EXPECT_STREQ(e.get_message(), "Invalid address");
    }

    session_impl direct(&client, io, nullptr, nullptr, 0, -1, one_server());
    EXPECT_EQ(direct.proxy, nullptr);

    proxy_settings settings;
    settings.type = proxy_socks5;
    std::strcpy(settings.host, "proxy.local");
    settings.port = 1080;
    session_impl proxied(&client, io, nullptr, &settings, 1, 5, one_server());
    ASSERT_NE(proxied.proxy, nullptr);
    // The session owns a copy of the proxy settings, so the caller's struct may go away
    // afterwards.
    EXPECT_NE(proxied.proxy.get(), &settings);
    EXPECT_STREQ(proxied.proxy->host, "proxy.local");
    EXPECT_EQ(proxied.proxy->port, 1080);
    EXPECT_EQ(proxied.no_resubscribe, 1);
    EXPECT_EQ(proxied.reconnect_interval, 5);
    // A new session starts closed and not logged on.
    EXPECT_TRUE(proxied.closed);
    EXPECT_FALSE(proxied.logged_on);
}

TEST(session_lifecycle, destruction_joins_a_reconnect_thread_that_is_still_running) {
    client_impl client(nullptr, false);
    boost::asio::io_context io;
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    {
        session_impl session(&client, io, nullptr, nullptr, 0, -1, one_server());
        // The thread spins until release, so it is still running when the session is built around
        // it.
        session.reconnect_threads.push_back(std::make_unique<boost::thread>([&] {
            while (!release) boost::this_thread::yield();
            finished = true;
        }));
        release = true;
    }
    // finished is read after the session's scope closes; it holds true once the thread has
    // completed its loop.
    EXPECT_TRUE(finished);
}

TEST(id_pool, hands_out_the_lowest_free_id_and_grows_by_256) {
    id_pool pool;
    // Ids start at 0, and each allocate returns the lowest free id.
    EXPECT_EQ(pool.allocate(), 0u);
    for (std::uint64_t id = 1; id < 256; ++id) ASSERT_EQ(pool.allocate(), id);
    EXPECT_EQ(pool.capacity(), 256u);
    // Allocating the 257th id doubles the capacity from 256 to 512.
    EXPECT_EQ(pool.allocate(), 256u);
    EXPECT_EQ(pool.capacity(), 512u);
    // A released id becomes the lowest free one and is reused before 257.
    pool.release(3);
    EXPECT_EQ(pool.allocate(), 3u);
    EXPECT_EQ(pool.allocate(), 257u);
}

TEST(session_slots, time_outs_are_stored_logged_and_extend_the_deletion_delay) {
    t::recording_host logger;
    client_impl client(nullptr, false);
    client.set_logger(&logger);
    boost::asio::io_context io;
    session_impl session(&client, io, nullptr, nullptr, 0, -1, one_server());
    // Session log lines begin with "#", the session's address and a space.
    const std::string prefix = "#" + format_address(static_cast<isession*>(&session)) + " ";

    session.set_request_timeout(100);
    EXPECT_EQ(session.request_timeout.load(), 100);
    // The client's destroy delay is raised to the timeout plus 15: 100 gives 115.
    EXPECT_EQ(client.get_destroy_delay(), 115);
    EXPECT_TRUE(logger.has_line(1, prefix + "Request timeout set to 100"));
    // A smaller timeout leaves the delay at its highest value so far.
    session.set_request_timeout(5);  // the delay never shrinks
    EXPECT_EQ(client.get_destroy_delay(), 115);

    // Zero is stored and logged like any other value.
    session.set_connect_timeout(0);
    EXPECT_EQ(session.connect_timeout.load(), 0);
    EXPECT_TRUE(logger.has_line(1, prefix + "Connect timeout set to 0"));
}

TEST(session_slots, log_passes_the_text_unchanged_and_debug_only_when_enabled) {
    t::recording_host logger;
    client_impl client(nullptr, false);
    client.set_logger(&logger);
    boost::asio::io_context io;
    session_impl session(&client, io, nullptr, nullptr, 0, -1, one_server());
    isession& slots = session;

    // With debug off, level 0 lines are dropped; higher levels always pass.
    logger.set_debug(false);
    slots.log(0, "quiet line");
    slots.log(3, "loud line");
    logger.set_debug(true);
    slots.log(0, "debug line");
    EXPECT_FALSE(logger.has_line(0, "quiet line"));
    EXPECT_TRUE(logger.has_line(3, "loud line"));
    EXPECT_TRUE(logger.has_line(0, "debug line"));
}

TEST(session_slots, mark_destroying_detaches_the_events) {
    t::fake_clock_scope clock(1700000500);
    client_impl client(nullptr, false);
    boost::asio::io_context io;
    t::recording_host events;
    session_impl session(&client, io, &events, nullptr, 0, -1, one_server());
    int calls = 0;
    // Events are still attached here, so this call runs once.
    session.call_session_events([&](isession_events*) { ++calls; });
    // Detaches the events and sets close_time from the clock, so the second call_session_events
    // does nothing.
    session.mark_destroying();
    session.call_session_events([&](isession_events*) { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(session.destroying);
    EXPECT_EQ(session.events.load(), nullptr);
    EXPECT_EQ(session.get_close_time(), 1700000500);
}

// Host threads create and destroy sessions and requests while others call
// the slots of one shared session; run under ThreadSanitizer in CI.
TEST(session_threads, concurrent_hosts_share_sessions_and_requests) {
    t::recording_host logger;
    logger.set_debug(false);
    client_impl client(nullptr, false);
    client.set_logger(&logger);
    isession* shared = nullptr;
    // The shared session is used by the second group of threads below.
    ASSERT_EQ(client.create_session(&shared, nullptr, "127.0.0.1:1", "user", "secret", nullptr), 0);

    // Counted atomically from all threads and checked once after the joins.
    std::atomic<int> failures{0};
    // The client's own slots keep one last error for all callers: they are
    // called one at a time here, the session's slots are not.
    std::mutex client_calls;
    std::vector<std::thread> threads;
    // Three threads each create and destroy 20 sessions of their own.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                isession* own = nullptr;
                int created;
                {
                    std::lock_guard<std::mutex> guard(client_calls);
                    created = client.create_session(&own, nullptr, "127.0.0.1:1", "user", "secret", nullptr);
                }
                if (created != 0) {
                    ++failures;
                    continue;
                }
                irequest* request = nullptr;
                // Alternate rounds toggle the subscribe flag, so both kinds of request are
                // exercised.
                if (own->create_request(&request, "abc", format_table, round % 2 == 0, nullptr) != 0) ++failures;
                // These sessions never connect, and the test expects every execute on them to
                // return 5.
                if (request && request->execute() != 5) ++failures;
                if (request) own->destroy_request(request);
                // The guard lasts to the end of the round, so it covers destroy_session.
                std::lock_guard<std::mutex> guard(client_calls);
                if (client.destroy_session(own) != 0) ++failures;
            }
        });
    }
    // Three threads call the shared session's slots 100 times each, with no lock.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 100; ++round) {
                irequest* request = nullptr;
                if (shared->create_request(&request, "shared", format_text, false, nullptr) != 0) {
                    ++failures;
                    continue;
                }
                if (request->execute() != 5) ++failures;
                shared->get_last_error();
                if (shared->destroy_request(request) != 0) ++failures;
                // Timeouts of 30 to 34 keep raising the client's destroy delay concurrently.
                shared->set_request_timeout(30 + round % 5);
                shared->set_connect_timeout(10);
                shared->log(1, "host line");
                static_cast<session_impl*>(shared)->is_in_callback();
                client.is_session_active(shared);
            }
        });
    }
    // Every thread is joined before failures or the requests list is read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(client.destroy_session(shared), 0);
    {
        // The object is still readable after destroy_session because deletion is deferred to
        // housekeeping. An empty list means every request created above was destroyed.
        session_impl* session = static_cast<session_impl*>(shared);
        critical_section::scoped_lock guard(session->requests_lock);
        EXPECT_TRUE(session->requests.empty());
    }
}

}  // namespace
}}}
