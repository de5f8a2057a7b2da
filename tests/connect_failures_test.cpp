// What a host sees when connecting fails: each failure is made to happen
// against the protocol test server (or a scripted proxy), and what the host
// received is rendered as a row of the guide's table. The guide must hold
// that very row, so the table there is what the library does, not what
// someone remembered.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "client/client_impl.h"
#include "platform/platform.h"
#include "session/session_impl.h"
#include "support/fake_proxy.h"
#include "support/full_listener.h"
#include "support/recording_host.h"
#include "support/session_fixture.h"
#include "support/test_server.h"
#include "support/threads.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using t::full_listener;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One attempt to connect, set up by the case.
struct attempt {
    std::string address;              // the session's server list
    std::unique_ptr<proxy_settings> proxy;
    int connect_timeout = 30;
    std::vector<std::pair<std::string, std::string>> names;  // text in lines -> its name in the guide
    // The session's inactivity time-out (20 s) is reached by putting the
    // wall clock on, not by waiting for it.
    bool silent_for_long = false;
};

proxy_settings proxy_at(std::int32_t type, std::uint16_t port) {
    proxy_settings p;
    p.type = type;
    std::snprintf(p.host, sizeof p.host, "%s", "127.0.0.1");
    p.port = port;
    return p;
}

class connect_failures : public ::testing::Test {
protected:
    void SetUp() override {
        client->set_logger(&host);
        closed.stop_listening();
        std::ifstream in(QUIB_GUIDE_PATH);
        std::stringstream text;
        text << in.rdbuf();
        guide = text.str();
        ASSERT_FALSE(guide.empty()) << QUIB_GUIDE_PATH;
    }

    // Connects once and renders what the host received as the start of a
    // table row: | failure | on_error | on_disconnected | level-3 lines |
    std::string measure(const std::string& failure, attempt& a, std::size_t expected_errors) {
        host.clear();
        isession* created = nullptr;
        EXPECT_EQ(client->create_session(&created, &host, a.address.c_str(), "user", "s3cr3t-pw", 0, -1,
                                         a.proxy.get()),
                  0)
            << client->get_last_error();
        if (created == nullptr) return "";
        auto* session = static_cast<session_impl*>(created);
        session->set_connect_timeout(a.connect_timeout);
        std::unique_ptr<t::fake_clock_scope> clock;
        if (a.silent_for_long) clock = std::make_unique<t::fake_clock_scope>(platform::wall_clock());
        session->connect();
        // Each step puts the clock past the inactivity time-out; a tick that
        // still finds data received restarts the count.
        for (int step = 0; clock && step < 8 && !host.wait_count("on_error", 1, std::chrono::milliseconds(1500));
             ++step)
            t::fake_clock_scope::now += 21;
        EXPECT_TRUE(host.wait_count("on_error", expected_errors)) << failure;
        EXPECT_TRUE(t::wait_idle(session)) << failure;
        std::string errors, lines;
        for (const t::recorded_event& e : host.events("on_error"))
            errors += (errors.empty() ? "" : "<br>") + std::to_string(e.code) + " `" + named(e.text, a) + "`";
        for (const t::log_entry& l : host.log_lines()) {
            if (l.level != 3) continue;
            lines += (lines.empty() ? "" : "<br>") + ("`" + named(without_session(l.text), a) + "`");
        }
        EXPECT_EQ(client->destroy_session(created), 0);
        return "| " + failure + " | " + (errors.empty() ? "none" : errors) + " | " +
               std::to_string(host.count("on_disconnected")) + " | " + (lines.empty() ? "none" : lines) + " |";
    }

    // A session's log lines start with "#", its address in 16 hexadecimal
    // digits and a blank.
    static std::string without_session(const std::string& line) {
        if (line.size() < 18 || line[0] != '#' || line[17] != ' ') return line;
        for (std::size_t i = 1; i < 17; ++i)
            if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return line;
        return line.substr(18);
    }

    static std::string named(std::string text, const attempt& a) {
        for (const auto& n : a.names) text = replace_all(text, n.first, n.second);
        return text;
    }

    void expect_in_guide(const std::string& row) {
        EXPECT_NE(guide.find("\n" + row), std::string::npos)
            << "the guide's table of connection failures lacks the measured row:\n"
            << row;
    }

    t::recording_host host;
    t::test_server server;
    t::test_server closed;  // nothing listens on its port
    std::unique_ptr<client_impl> client = std::make_unique<client_impl>(nullptr);
    std::string guide;
};

TEST_F(connect_failures, without_a_proxy) {
    full_listener full;
    struct case_ {
        std::string failure;
        std::function<void(attempt&)> set_up;
        std::size_t errors;
    };
    const std::string server_address = server.address();
    const std::string nobody = closed.address();
    const case_ cases[] = {
        {"nothing listening", [&](attempt& a) { a.address = nobody; }, 1},
        {"connect time-out", [&](attempt& a) {
             a.address = full.address();
             a.connect_timeout = 1;
         }, 1},
        {"unknown host", [&](attempt& a) { a.address = std::string(64, 'a') + ".example:9000"; }, 1},
        {"log-on refused", [&](attempt& a) {
             server.refuse_logons(5, "Bad password");
             a.address = server_address;
         }, 1},
        // With the default time-outs.
        {"log-on never answered", [&](attempt& a) {
             server.ignore_logons();
             a.address = server_address;
             a.silent_for_long = true;
         }, 2},
        {"server closing during the log-on", [&](attempt& a) {
             server.ignore_logons();
             server.on_message([](t::connection& c, const t::client_message& m) {
                 if (m.kind == t::client_kind::logon) c.close();
             });
             a.address = server_address;
         }, 1},
        {"wrong hello", [&](attempt& a) {
             server.set_hello_reply(t::hello_reply::wrong_protocol);
             a.address = server_address;
         }, 2},
        {"port above 65535", [&](attempt& a) { a.address = "127.0.0.1:65536"; }, 1},
        {"two servers, nothing listening", [&](attempt& a) { a.address = nobody + ";" + nobody; }, 3},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.failure);
        server.accept_logons();
        server.set_hello_reply(t::hello_reply::valid);
        server.on_message(nullptr);
        attempt a;
        c.set_up(a);
        a.names = {{server_address, "<server>"}, {nobody, "<server>"}, {full.address(), "<server>"}};
        expect_in_guide(measure(c.failure, a, c.errors));
    }
}

// A port that belongs to another service: whatever it sends first is read
// as frames of this protocol.
// The foreign service speaks once the log-on has gone out: sooner, the
// read loop's end of the connection may beat the log-on's write, and the
// attempt then fails on that write instead.
t::latch* logon_written = nullptr;

TEST_F(connect_failures, a_foreign_service) {
    t::latch ssh_logon, http_logon;
    // A secure-shell server sends its banner and waits for the client's.
    t::fake_proxy ssh([&](t::fake_peer& p) {
        if (ssh_logon.wait() && p.send("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n")) p.wait_closed();
    });
    // A web server answers what it cannot read and closes.
    t::fake_proxy http([&](t::fake_peer& p) {
        std::string in;
        if (p.read(1, in) && http_logon.wait())
            p.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    const t::seam_scope seam{session_impl::after_write_for_tests, +[](session_impl&, std::uint8_t kind) {
                                 if (kind == kind_logon && logon_written != nullptr) logon_written->open();
                             }};
    struct case_ {
        std::string failure;
        std::uint16_t port;
        t::latch* logon;
    };
    const case_ cases[] = {
        {"another service (an SSH server)", ssh.port(), &ssh_logon},
        {"another service (a web server)", http.port(), &http_logon},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.failure);
        logon_written = c.logon;
        attempt a;
        a.address = "127.0.0.1:" + std::to_string(c.port);
        a.names = {{a.address, "<server>"}};
        expect_in_guide(measure(c.failure, a, 2));
    }
    logon_written = nullptr;
}

// With a late timer, the strand is held (as by busy workers) until the
// attempt has ended or written its log-on, so that the time-out's handler
// cannot run before either, and the TCP connect completes before the
// attempt first looks at it.
std::shared_ptr<t::latch> timer_may_run;

// Not a row of the table. A time-out of 0 or below has expired as the
// attempt begins, so the attempt never reaches its log-on, however late the
// timer's handler runs: it ends as timed out once its TCP connect is made,
// or with the connect failed when that connect is cut short.
TEST_F(connect_failures, a_connect_time_out_of_zero_or_below_ends_the_attempt_at_once) {
    const t::seam_scope starts{session_impl::connect_loop_starts_for_tests, +[](session_impl& s) {
                                   if (std::shared_ptr<t::latch> gate = timer_may_run)
                                       boost::asio::post(s.strand, [gate] { gate->wait(); });
                               }};
    const t::seam_scope issued{session_impl::connect_issued_for_tests,
                               +[](session_impl&, const std::function<bool()>& done) {
                                   if (!timer_may_run) return;
                                   const auto limit = std::chrono::steady_clock::now() + t::bound;
                                   while (!done() && std::chrono::steady_clock::now() < limit)
                                       std::this_thread::yield();
                               }};
    const t::seam_scope written{session_impl::after_write_for_tests, +[](session_impl&, std::uint8_t kind) {
                                    if (kind != kind_logon) return;
                                    if (std::shared_ptr<t::latch> gate = timer_may_run) gate->open();
                                }};
    host.set_hook([](const t::recorded_event& e) {
        if (e.name != "on_error") return;
        if (std::shared_ptr<t::latch> gate = timer_may_run) gate->open();
    });
    for (const bool late_timer : {false, true}) {
        for (const int seconds : {0, -1}) {
            SCOPED_TRACE(std::to_string(seconds) + (late_timer ? " late timer" : ""));
            timer_may_run = late_timer ? std::make_shared<t::latch>() : nullptr;
            attempt a;
            a.address = server.address();
            a.connect_timeout = seconds;
            const auto start = std::chrono::steady_clock::now();
            const std::string row = measure("zero", a, 1);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            EXPECT_TRUE(row == "| zero | 7 `Timeout` | 0 | none |" ||
                        row == "| zero | 3 `Connect to " + server.address() + " failed` | 0 | `Connect to " +
                                   server.address() + " failed` |")
                << row;
            EXPECT_EQ(server.logon_count(), 0u);
            if (timer_may_run) timer_may_run->open();
            timer_may_run = nullptr;
        }
    }
    host.set_hook(nullptr);
}

TEST_F(connect_failures, through_a_proxy) {
    // SOCKS5 without a user: the method choice, then the connect refused
    // ("connection refused", 5).
    t::fake_proxy socks5([](t::fake_peer& p) {
        std::string in;
        if (!p.read(3, in) || !p.send(std::string("\x05\x00", 2)) || !p.read(10, in)) return;
        p.send(std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
    });
    t::fake_proxy http([](t::fake_peer& p) {
        std::string in;
        if (p.read_until("\r\n\r\n", in)) p.send("HTTP/1.1 403 Forbidden\r\n\r\n");
    });
    struct case_ {
        std::string failure;
        std::int32_t type;
        std::uint16_t port;
    };
    const case_ cases[] = {
        {"proxy down (SOCKS5)", proxy_socks5, closed.port()},
        {"proxy refusing (SOCKS5)", proxy_socks5, socks5.port()},
        {"proxy refusing (HTTP)", proxy_http, http.port()},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.failure);
        attempt a;
        a.address = server.address();
        a.proxy = std::make_unique<proxy_settings>(proxy_at(c.type, c.port));
        a.names = {{server.address(), "<server>"},
                   {"127.0.0.1:" + std::to_string(c.port), "<proxy>"},
                   {"127.0.0.1", "<proxy host>"}};
        expect_in_guide(measure(c.failure, a, 1));
    }
    EXPECT_EQ(server.connection_count(), 0u);
}

}  // namespace
}}}
