// The connection loop and the log-on, against the protocol test server on
// loopback: the bytes of the hello and the log-on, refusals, failover over
// the server list, name lookup, time-outs and the final report.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/client_impl.h"
#include "client/traffic_statistics.h"
#include "session/session_impl.h"
#include "session/sha1.h"
#include "session/stack_buffer.h"
#include "support/full_listener.h"
#include "support/recording_host.h"
#include "support/session_fixture.h"
#include "support/test_server.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using t::full_listener;
using std::chrono::milliseconds;
using t::wait_idle;

// A port on which nothing listens: connects to it are refused.
std::string refused_address() {
    static t::test_server closed_server;
    static std::once_flag once;
    std::call_once(once, [] { closed_server.stop_listening(); });
    return closed_server.address();
}

// This machine's name as the system reports it to the test itself, not
// through the library's own query.
std::string system_node_name() {
    struct utsname names;
    if (uname(&names) != 0) throw std::runtime_error("uname failed");
    return names.nodename;
}

// Waits for the n-th on_error and then for the connection loop to end.
bool finish(t::recording_host& host, session_impl* session, std::size_t errors) {
    return host.wait_count("on_error", errors) && wait_idle(session);
}

class connection_test : public ::testing::Test {
protected:
    void SetUp() override { client->set_logger(&host); }

    session_impl* create(const std::string& address, int reconnect_interval = -1, const std::string& user = "user",
                         const std::string& password = "s3cr3t-pw") {
        isession* session = nullptr;
        EXPECT_EQ(client->create_session(&session, &host, address.c_str(), user.c_str(), password.c_str(), 0,
                                         reconnect_interval, nullptr),
                  0);
        return static_cast<session_impl*>(session);
    }

    // The session's on_error calls as (server, code, text).
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& e : host.events("on_error"))
            out.push_back(e.server + " | " + std::to_string(e.code) + " | " + e.text);
        return out;
    }

    t::recording_host host;
    t::test_server server;
    // With its housekeeping timer, which keeps the worker threads serving.
    std::unique_ptr<client_impl> client = std::make_unique<client_impl>(nullptr);
};

TEST_F(connection_test, hello_and_log_on_are_byte_exact) {
    struct case_ {
        std::string service;
        std::string password;
        std::string digest;  // published SHA-1 test vectors
    };
    const case_ cases[] = {
        {"svc", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"", "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},  // 30 blanks; digest of the empty text
    };
    std::size_t logons = 0;
    for (const case_& c : cases) {
        host.clear();
        const std::uint64_t connects = stat_counters.connects.load();
        session_impl* session = create(server.address(c.service), -1, "user", c.password);
        session->connect();
        ASSERT_TRUE(host.wait_count("on_logged_on", 1));
        ASSERT_TRUE(server.wait_logons(++logons));

        t::logon_fields fields;
        fields.reqid = 0;  // the first id of a new session
        fields.user = "user";
        fields.password_digest = c.digest;
        fields.computer_name = system_node_name();
        fields.application_id = client->get_application_id();
        fields.library_id = client->get_library_id();
        t::bytes expected = t::encode(t::client_hello(c.service));
        const t::bytes logon = t::encode(t::client_logon(fields));
        expected.insert(expected.end(), logon.begin(), logon.end());
        const auto connection = server.last_connection();
        EXPECT_EQ(t::to_hex(connection->received_bytes()), t::to_hex(expected));
        EXPECT_EQ(connection->hello().service_field, (c.service + std::string(30, ' ')).substr(0, 30));

        EXPECT_EQ(host.names(), (std::vector<std::string>{"on_connecting", "on_logged_on"}));
        for (const auto& e : host.events()) {
            EXPECT_FALSE(e.flag);  // the first connection of a loop
            EXPECT_EQ(e.server, server.address(c.service));
        }
        EXPECT_TRUE(host.has_log("Connecting to " + server.address(c.service), 1));
        EXPECT_TRUE(host.has_log("Connected to " + server.address(c.service), 1));
        EXPECT_TRUE(host.has_log("Logging on as user", 1));
        EXPECT_TRUE(host.has_log("Login complete", 1));
        EXPECT_EQ(stat_counters.connects.load(), connects + 1);
        EXPECT_TRUE(session->logged_on);
        // The log-on request is gone and its id free again.
        EXPECT_TRUE(session->copy_requests().empty());
        EXPECT_EQ(session->ids.allocate(), 0u);
        if (!c.password.empty()) {
            for (const auto& line : host.log_lines()) EXPECT_EQ(line.text.find(c.password), std::string::npos);
        }
    }
    EXPECT_TRUE(server.errors().empty());
}

TEST_F(connection_test, refused_log_on_reports_the_server_text) {
    struct case_ {
        std::uint64_t status;
        std::string text;
        std::string reported;
        std::string line;
    };
    const case_ cases[] = {
        {5, "Bad password", "Bad password", "Login failed: 5 Bad password"},
        {1, "", "Login failed", "Login failed: 1 "},
    };
    for (const case_& c : cases) {
        host.clear();
        server.refuse_logons(c.status, c.text);
        const std::uint64_t connects = stat_counters.connects.load();
        session_impl* session = create(server.address());
        session->connect();
        ASSERT_TRUE(finish(host, session, 1));
        // One entry: its failure and no final report.
        EXPECT_EQ(errors(), (std::vector<std::string>{server.address() + " | 3 | " + c.reported}));
        EXPECT_TRUE(host.has_log(c.line, 3));
        EXPECT_EQ(host.count("on_logged_on"), 0u);
        EXPECT_FALSE(session->logged_on);
        EXPECT_EQ(stat_counters.connects.load(), connects + 1);  // counted although the log-on failed
        ASSERT_NE(server.last_connection(), nullptr);
        EXPECT_TRUE(server.last_connection()->wait_closed());
        EXPECT_TRUE(session->closed);
    }
}

TEST_F(connection_test, wrong_server_hello_fails_the_log_on) {
    struct case_ {
        t::hello_reply reply;
        std::vector<std::string> errors;
    };
    const std::string a = server.address() + " | ";
    const case_ cases[] = {
        {t::hello_reply::wrong_protocol, {a + "-1 | Unknown server protocol", a + "3 | Unknown server protocol"}},
        {t::hello_reply::version_zero,
         {a + "-1 | Unsupported server protocol version", a + "3 | Unsupported server protocol version"}},
        {t::hello_reply::wrong_both,
         {a + "-1 | Unknown server protocol", a + "-1 | Unsupported server protocol version",
          a + "3 | Unsupported server protocol version"}},
    };
    for (const case_& c : cases) {
        host.clear();
        server.set_hello_reply(c.reply);
        session_impl* session = create(server.address());
        session->connect();
        EXPECT_TRUE(finish(host, session, c.errors.size()));
        EXPECT_EQ(errors(), c.errors);
        EXPECT_EQ(host.count("on_logged_on"), 0u);
    }
}

TEST_F(connection_test, a_failing_entry_passes_on_to_the_next) {
    // The silent server accepts and never answers the log-on: the connect
    // time-out ends that wait through the read loop, which disconnects and,
    // with a reconnect interval, arms the reconnection. The loop still goes
    // on with the next entry at once, not when the reconnection is due.
    t::test_server silent;
    silent.ignore_logons();
    struct case_ {
        std::string first;
        int reconnect_interval;
        std::vector<std::string> events;
        std::string error;
    };
    const std::vector<std::string> refused_events = {"on_connecting", "on_error", "on_connecting", "on_logged_on"};
    const std::vector<std::string> silent_events = {"on_connecting", "on_disconnected", "on_error", "on_connecting",
                                                    "on_logged_on"};
    const std::string refused_error = " | 3 | Connect to " + refused_address() + " failed";
    const case_ cases[] = {
        {refused_address(), -1, refused_events, refused_error},
        {refused_address(), 3600, refused_events, refused_error},
        {silent.address(), -1, silent_events, " | 3 | no response (login 0)"},
        {silent.address(), 3600, silent_events, " | 3 | no response (login 0)"},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.first + ", reconnect interval " + std::to_string(c.reconnect_interval));
        host.clear();
        session_impl* session = create(c.first + ";" + server.address("next"), c.reconnect_interval);
        session->set_connect_timeout(1);
        // The next entry gets the time it needs on a busy machine.
        host.set_hook([session](const t::recorded_event& e) {
            if (e.name == "on_error") session->set_connect_timeout(30);
        });
        session->connect();
        // Well before the reconnection and the longest wait for handlers.
        ASSERT_TRUE(host.wait_count("on_logged_on", 1, milliseconds(15000)));
        host.set_hook(nullptr);
        EXPECT_EQ(host.names(), c.events);
        EXPECT_EQ(errors(), (std::vector<std::string>{c.first + c.error}));
        const auto logged_on = host.events("on_logged_on")[0];
        EXPECT_EQ(logged_on.server, server.address("next"));
        EXPECT_FALSE(logged_on.flag);
        EXPECT_EQ(session->server_index, 1);
        EXPECT_EQ(server.last_connection()->hello().service, "next");
        EXPECT_EQ(host.has_log("Connect to " + refused_address() + " failed", 3), c.first == refused_address());
        EXPECT_EQ(client->destroy_session(session), 0);
    }
}

TEST_F(connection_test, every_entry_failing_ends_with_the_final_report_or_the_reconnect_timer) {
    // The second entry is the same refused port by name: every address
    // that localhost resolves to is tried.
    const std::string first = refused_address();
    const std::string second = "localhost" + first.substr(first.rfind(':'));
    const std::string failed = " | 3 | Connect to ";
    {
        session_impl* session = create(first + ";" + second);
        session->connect();
        ASSERT_TRUE(finish(host, session, 3));
        EXPECT_EQ(errors(), (std::vector<std::string>{first + failed + first + " failed",
                                                      second + failed + second + " failed",
                                                      second + " | 3 | Connect failed to any of the servers"}));
    }
    {
        host.clear();
        session_impl* session = create(first + ";" + second, 5);
        session->connect();
        ASSERT_TRUE(finish(host, session, 2));
        EXPECT_EQ(errors(), (std::vector<std::string>{first + failed + first + " failed",
                                                      second + failed + second + " failed"}));
        EXPECT_TRUE(host.has_log("Reconnecting in 5s", 1));
        EXPECT_EQ(session->server_index, -1);
        const auto left = session->reconnect_timer.expiry() - std::chrono::steady_clock::now();
        EXPECT_GT(left, std::chrono::seconds(3));
        EXPECT_LE(left, std::chrono::seconds(5));
    }
}

TEST_F(connection_test, a_name_that_does_not_resolve_fails_promptly) {
    // Both fail inside the resolver, before any query leaves the machine.
    for (const std::string& host_name : {std::string(64, 'a') + ".example", std::string("bad host")}) {
        host.clear();
        const auto start = std::chrono::steady_clock::now();
        session_impl* session = create(host_name + ":1234");
        session->connect();
        ASSERT_TRUE(finish(host, session, 1));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(errors(), (std::vector<std::string>{host_name + ":1234 | 3 | Dns resolve failed"}));
        bool logged = false;
        for (const auto& line : host.log_lines())
            logged = logged || (line.level == 3 && line.text.size() == 18 + 18 &&
                                line.text.compare(18, std::string::npos, "Dns resolve failed") == 0);
        EXPECT_TRUE(logged);
    }
}

TEST_F(connection_test, connect_timeout_of_zero_times_every_entry_out) {
    session_impl* session = create(server.address() + ";" + server.address("second"));
    session->set_connect_timeout(0);
    session->connect();
    ASSERT_TRUE(finish(host, session, 3));
    // Each entry times out: the time-out cuts its TCP connect short (3, no
    // other endpoint to try) or is noticed once the connect is made (7),
    // whichever comes first.
    const std::vector<std::string> seen = errors();
    ASSERT_EQ(seen.size(), 3u);
    for (const std::string& entry : {server.address(), server.address("second")}) {
        const std::size_t i = entry == server.address() ? 0 : 1;
        EXPECT_TRUE(seen[i] == entry + " | 7 | Timeout" || seen[i] == entry + " | 3 | Connect to " + entry + " failed")
            << seen[i];
    }
    EXPECT_EQ(seen[2], server.address("second") + " | 3 | Connect failed to any of the servers");
    EXPECT_EQ(server.logon_count(), 0u);
}

TEST_F(connection_test, log_on_wait_ends_by_the_request_timeout_or_the_connect_timeout) {
    // The reply comes after the request time-out.
    server.set_logon_delay(milliseconds(3000));
    session_impl* session = create(server.address());
    session->set_request_timeout(1);
    const auto start = std::chrono::steady_clock::now();
    session->connect();
    ASSERT_TRUE(finish(host, session, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(errors(), (std::vector<std::string>{server.address() + " | 7 | Timeout"}));
    EXPECT_TRUE(session->copy_requests().empty());

    // No reply at all, and the connect time-out shorter than the request's:
    // the time-out closes the connection and the wait ends without a reply.
    host.clear();
    server.ignore_logons();
    session = create(server.address());
    session->set_connect_timeout(1);
    session->set_request_timeout(30);
    session->connect();
    ASSERT_TRUE(finish(host, session, 1));
    EXPECT_EQ(errors(), (std::vector<std::string>{server.address() + " | 3 | no response (login 0)"}));
    EXPECT_TRUE(host.has_log("no response (login 0)", 3));
    EXPECT_EQ(host.count("on_logged_on"), 0u);
    EXPECT_TRUE(session->copy_requests().empty());
}

TEST_F(connection_test, logged_off_during_the_log_on_fails_it) {
    server.ignore_logons();
    server.on_message([](t::connection& c, const t::client_message& m) {
        if (m.kind == t::client_kind::logon) c.send(t::logged_off());
    });
    session_impl* session = create(server.address());
    session->connect();
    ASSERT_TRUE(finish(host, session, 1));
    ASSERT_EQ(host.count("on_terminated"), 1u);
    EXPECT_EQ(host.events("on_terminated")[0].code, 0);
    EXPECT_EQ(host.events("on_terminated")[0].text, "");
    // The log-on ended without a refusal's text.
    EXPECT_EQ(errors(), (std::vector<std::string>{server.address() + " | 3 | Login failed"}));
    EXPECT_TRUE(host.has_log("Login failed: -1 ", 3));
    EXPECT_EQ(host.count("on_logged_on"), 0u);
    EXPECT_FALSE(session->logged_on);
}

TEST_F(connection_test, log_on_texts_too_long_for_the_message_are_refused) {
    session_impl* session = create(server.address(), -1, std::string(1000, 'u'));
    session->connect();
    ASSERT_TRUE(finish(host, session, 1));
    EXPECT_EQ(errors(), (std::vector<std::string>{server.address() + " | 2 | Login message too long"}));
    // The server registers the connection on its own thread.
    ASSERT_TRUE(server.wait_connections(1));
    ASSERT_NE(server.last_connection(), nullptr);
    ASSERT_TRUE(server.last_connection()->wait_closed());
    EXPECT_EQ(server.message_count(t::client_kind::hello), 1u);
    EXPECT_EQ(server.message_count(t::client_kind::logon), 0u);
    EXPECT_TRUE(session->copy_requests().empty());
}

TEST_F(connection_test, a_host_exception_in_the_loop_is_reported_as_unhandled) {
    host.set_hook([](const t::recorded_event& e) {
        if (e.name == "on_connecting") throw std::runtime_error("host failure");
    });
    session_impl* session = create(server.address() + ";" + server.address("second"));
    session->connect();
    ASSERT_TRUE(finish(host, session, 1));
    // The loop ends at the first entry.
    EXPECT_EQ(errors(), (std::vector<std::string>{server.address() + " | 9999 | Unhandled exception"}));
    EXPECT_EQ(server.connection_count(), 0u);
}

// A host that retries from on_error: the loop (or the reconnection) whose
// error it is holds the attempt lock on that very thread, whether it runs on
// a thread of its own (connect() from a host thread), on a worker (connect()
// from a worker, as a host does inside another session's events) or on a
// reconnection's thread. The call is ignored and starts no loop.
std::atomic<int> loop_starts{0};

TEST_F(connection_test, a_connect_from_the_attempts_own_on_error_is_ignored) {
    session_impl::connect_loop_starts_for_tests = [](session_impl&) { ++loop_starts; };
    struct case_ {
        const char* started;
        bool from_worker;
        int reconnect_interval;
        std::size_t errors;  // with a reconnect interval, the second is a reconnection's
    };
    const case_ cases[] = {
        {"from a host thread", false, -1, 1},
        {"from a worker", true, -1, 1},
        {"with reconnections", false, 1, 2},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.started);
        host.clear();
        loop_starts = 0;
        session_impl* session = create(refused_address(), c.reconnect_interval);
        host.set_hook([session](const t::recorded_event& e) {
            if (e.name == "on_error") session->connect();
        });
        if (c.from_worker) {
            boost::asio::post(client->get_io_service(), [session] { session->connect(); });
        } else {
            session->connect();
        }
        ASSERT_TRUE(finish(host, session, c.errors));
        EXPECT_EQ(loop_starts.load(), 1);
        if (c.reconnect_interval < 1) {
            EXPECT_EQ(host.count("on_connecting"), 1u);
            // The host's retry once the loop has ended starts one; its own
            // retry from on_error is ignored again.
            session->connect();
            ASSERT_TRUE(finish(host, session, 2));
            EXPECT_EQ(loop_starts.load(), 2);
            EXPECT_EQ(host.count("on_connecting"), 2u);
        }
        host.set_hook(nullptr);
        EXPECT_EQ(client->destroy_session(session), 0);
    }
    session_impl::connect_loop_starts_for_tests = nullptr;
}

// The endpoints the resolver seam answers with, for any name.
std::vector<std::uint16_t> seam_ports;
endpoint_list seam_endpoints(const std::string&, int) {
    endpoint_list out;
    for (std::uint16_t port : seam_ports)
        out.emplace_back(boost::asio::ip::address_v4::loopback(), port);
    return out;
}

TEST_F(connection_test, the_connect_time_out_fails_the_connect_in_progress_and_the_next_endpoint_is_tried) {
    full_listener full;
    struct case_ {
        std::vector<std::uint16_t> endpoints;  // empty: the resolver's for the entry
        std::string error;                     // the on_error of the attempt after the entry
        std::size_t accepted;                  // connections the test server saw
    };
    const case_ cases[] = {
        // Nothing else to try: the connect failed.
        {{}, " | 3 | Connect to " + full.address() + " failed", 0},
        // Another endpoint accepts after the time-out: the attempt timed out.
        {{full.port(), server.port()}, " | 7 | Timeout", 1},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.error);
        host.clear();
        seam_ports = c.endpoints;
        set_resolver_for_tests(c.endpoints.empty() ? nullptr : &seam_endpoints);
        const std::string address = c.endpoints.empty() ? full.address() : server.address();
        session_impl* session = create(address);
        session->set_connect_timeout(1);
        const auto start = std::chrono::steady_clock::now();
        session->connect();
        const bool finished = finish(host, session, 1);
        set_resolver_for_tests(nullptr);
        ASSERT_TRUE(finished);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        EXPECT_EQ(errors(), (std::vector<std::string>{address + c.error}));
        EXPECT_EQ(host.has_log("Connect to " + full.address() + " failed", 3),
                  c.endpoints.empty());
        EXPECT_TRUE(server.wait_connections(c.accepted));
        EXPECT_EQ(server.connection_count(), c.accepted);
        EXPECT_EQ(client->destroy_session(session), 0);
    }
}

TEST(log_on_texts, ansi_to_utf8_and_its_buffers) {
    EXPECT_EQ(ansi_to_utf8(""), "");
    const std::string long_text(700, 'x');  // its UTF-8 buffer (3n + 2) comes from the heap
    EXPECT_EQ(ansi_to_utf8(long_text), long_text);
    EXPECT_EQ(ansi_to_utf8(std::string("ab\0cd", 5)), "ab");  // up to the first NUL
    EXPECT_EQ(get_computer_name(), system_node_name());
    EXPECT_FALSE(get_computer_name().empty());

    EXPECT_FALSE((stack_buffer<char, 2048>(2048).on_heap()));
    EXPECT_TRUE((stack_buffer<char, 2048>(3 * 700 + 2).on_heap()));
    EXPECT_FALSE((stack_buffer<wchar_t, 2048>(2 * 1023 + 2).on_heap()));
    EXPECT_TRUE((stack_buffer<wchar_t, 2048>(2 * 1024 + 2).on_heap()));
}

}  // namespace
}}}
