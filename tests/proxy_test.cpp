// Proxy negotiation. Through real proxy servers from Debian packages (danted
// for SOCKS4 and SOCKS5, microsocks for SOCKS5 with user name and password,
// tinyproxy for HTTP CONNECT with Basic authorization) and through a
// scripted fake proxy for what no packaged server does: SOCKS4A, exact
// request bytes, broken, short, split, oversized and hostile replies, and an
// exchange that blocks until the connect time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "session/session_impl.h"
#include "support/fake_proxy.h"
#include "support/recording_host.h"
#include "support/session_fixture.h"
#include "support/test_server.h"

extern char** environ;

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;
using t::wait_idle;

// The proxy password: never in a log line or an error text. (No "!" in it:
// tinyproxy's configuration does not take one.)
const std::string secret = "pr0xy-S3cret";
const std::string proxy_user = "quib-user";
const std::string logged_on = "logged on";
// coreutils base64 of proxy_user ":" secret, and of ":" secret.
const std::string credentials_of_user = "cXVpYi11c2VyOnByMHh5LVMzY3JldA==";
const std::string credentials_without_user = "OnByMHh5LVMzY3JldA==";

std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

std::string port_bytes(std::uint16_t port) { return bytes_of({port >> 8, port & 0xFF}); }

// A loopback port that nothing listens on just now.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// A proxy server from its package, run as a child process with a generated
// configuration on a free loopback port, stopped by the destructor.
class proxy_daemon {
public:
    // Writes the configuration into dir and gives the command line.
    using setup = std::function<std::vector<std::string>(const std::string& dir, std::uint16_t port)>;

    proxy_daemon() = default;
    proxy_daemon(const proxy_daemon&) = delete;
    proxy_daemon& operator=(const proxy_daemon&) = delete;
    ~proxy_daemon() { stop(); }

    static bool installed(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

    // Empty on success, else why the daemon did not come up.
    std::string start(const setup& make_command) {
        char dir_template[] = "/tmp/quib-proxy-XXXXXX";
        if (!::mkdtemp(dir_template)) return "no temporary directory";
        dir_ = dir_template;
        port_ = free_port();
        const std::vector<std::string> command = make_command(dir_, port_);
        std::vector<char*> argv;
        for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = dir_ + "/output";
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return "cannot start " + command[0];
        }
        // Up when it accepts; a daemon that exits meanwhile has failed.
        const steady::time_point limit = steady::now() + milliseconds(10000);
        while (steady::now() < limit) {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return command[0] + " exited: " + output_text();
            }
            if (accepts(port_)) return std::string();
            std::this_thread::sleep_for(milliseconds(10));
        }
        return command[0] + " does not accept: " + output_text();
    }

    std::uint16_t port() const { return port_; }

    std::string output_text() const {
        std::ifstream in(dir_ + "/output");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            const steady::time_point limit = steady::now() + milliseconds(5000);
            int status;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (steady::now() >= limit) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(milliseconds(10));
            }
            pid_ = -1;
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
            dir_.clear();
        }
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string dir_;
};

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

const std::string danted = "/usr/sbin/danted";
const std::string tinyproxy = "/usr/bin/tinyproxy";
const std::string microsocks = "/usr/bin/microsocks";

// SOCKS4 and SOCKS5 without authentication.
std::vector<std::string> danted_command(const std::string& dir, std::uint16_t port) {
    std::string conf = "logoutput: stderr\n";
    conf += "internal: 127.0.0.1 port = " + std::to_string(port) + "\n";
    conf += "external: 127.0.0.1\n";
    conf += "socksmethod: none\n";
    conf += "clientmethod: none\n";
    // As root it must be told whom to run as; otherwise it stays who it is.
    if (::geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
    conf += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    conf += "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    write_file(dir + "/danted.conf", conf);
    return {danted, "-f", dir + "/danted.conf", "-p", dir + "/danted.pid", "-N", "1"};
}

// HTTP CONNECT, Basic authorization as proxy_user and secret.
std::vector<std::string> tinyproxy_command(const std::string& dir, std::uint16_t port) {
    std::string conf = "Port " + std::to_string(port) + "\n";
    conf += "Listen 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Info\n";
    conf += "BasicAuth " + proxy_user + " " + secret + "\n";
    write_file(dir + "/tinyproxy.conf", conf);
    return {tinyproxy, "-d", "-c", dir + "/tinyproxy.conf"};
}

// SOCKS5 with user name and password: proxy_user and secret.
std::vector<std::string> microsocks_command(const std::string&, std::uint16_t port) {
    return {microsocks, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", proxy_user, "-P", secret};
}

// What a scripted proxy does on one connection, in order.
struct step {
    enum kind_t { read, read_header, send, send_split, relay, hold } kind;
    std::size_t n = 0;
    std::string bytes;
};
step read_n(std::size_t n) { return {step::read, n, {}}; }
step read_header() { return {step::read_header, 0, {}}; }
step send(const std::string& bytes) { return {step::send, 0, bytes}; }
// The first `at` bytes, and the rest once the client has read them.
step send_split(const std::string& bytes, std::size_t at) { return {step::send_split, at, bytes}; }
step relay() { return {step::relay, 0, {}}; }
step hold() { return {step::hold, 0, {}}; }  // until the client closes

class proxy_test : public ::testing::Test {
protected:
    void SetUp() override { client->set_logger(&host); }

    // Neither the log nor any error text ever holds the proxy password; no
    // log line holds the Basic credentials, nor a control character that the
    // host did not give itself (in an address), whatever a proxy echoes.
    void TearDown() override {
        for (const auto& line : host.log_lines()) {
            for (const std::string& credential : {secret, credentials_of_user, credentials_without_user})
                EXPECT_EQ(line.text.find(credential), std::string::npos) << line.text;
            std::string text = line.text;
            for (const std::string& address : addresses)
                for (std::size_t at; (at = text.find(address)) != std::string::npos;) text.erase(at, address.size());
            for (const char c : text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line.text;
        }
        for (const auto& e : host.events()) EXPECT_EQ(e.text.find(secret), std::string::npos) << e.text;
    }

    static proxy_settings settings(int type, std::uint16_t port, const std::string& user = "",
                                   const std::string& password = "") {
        proxy_settings p;
        p.type = type;
        std::snprintf(p.host, sizeof(p.host), "127.0.0.1");
        p.port = port;
        std::snprintf(p.user, sizeof(p.user), "%s", user.c_str());
        std::snprintf(p.password, sizeof(p.password), "%s", password.c_str());
        return p;
    }

    session_impl* create(const proxy_settings& proxy, const std::string& address = "") {
        isession* session = nullptr;
        const std::string target = address.empty() ? server.address() : address;
        addresses.push_back(target);
        EXPECT_EQ(client->create_session(&session, &host, target.c_str(), "user", "pw", 0, -1, &proxy), 0);
        return static_cast<session_impl*>(session);
    }

    // Connects and gives the attempt's outcome: logged_on, or "code | text"
    // of its error.
    std::string run(session_impl* session) {
        host.clear();
        session->connect();
        const bool ended = host.wait_until([](const std::vector<t::recorded_event>& events) {
            for (const auto& e : events)
                if (e.name == "on_logged_on" || e.name == "on_error") return true;
            return false;
        });
        if (!ended || !wait_idle(session)) return "no outcome";
        const auto errors = host.events("on_error");
        if (!errors.empty()) return std::to_string(errors[0].code) + " | " + errors[0].text;
        return logged_on;
    }

    // An exact log line of the session: "#<session> " and text.
    bool session_line(session_impl* session, int level, const std::string& text) {
        const std::string line = "#" + format_address(static_cast<const isession*>(session)) + " " + text;
        for (const auto& l : host.log_lines())
            if (l.level == level && l.text == line) return true;
        return false;
    }

    bool plain_line(int level, const std::string& text) {
        for (const auto& l : host.log_lines())
            if (l.level == level && l.text == text) return true;
        return false;
    }

    std::string error_text() {
        std::string text;
        for (const auto& l : host.log_lines())
            if (l.level == 3) text += l.text + "\n";
        return text;
    }

    std::size_t error_lines() {
        std::size_t n = 0;
        for (const auto& l : host.log_lines()) n += l.level == 3;
        return n;
    }

    // A fake proxy that plays steps on every connection.
    std::unique_ptr<t::fake_proxy> scripted(const std::vector<step>& steps) {
        return std::make_unique<t::fake_proxy>([this, steps](t::fake_peer& peer) {
            for (const step& s : steps) {
                std::string ignored;
                bool ok = true;
                switch (s.kind) {
                case step::read:
                    ok = peer.read(s.n, ignored);
                    break;
                case step::read_header:
                    ok = peer.read_until("\r\n\r\n", ignored);
                    break;
                case step::send:
                    ok = peer.send(s.bytes);
                    break;
                case step::send_split:
                    ok = peer.send_split(s.bytes, s.n);
                    break;
                case step::relay:
                    ok = peer.relay(server.port());
                    break;
                case step::hold:
                    ok = peer.wait_closed();
                    break;
                }
                if (!ok) return;
            }
        });
    }

    t::recording_host host;
    t::test_server server;
    std::vector<std::string> addresses;  // the host's own texts
    std::unique_ptr<client_impl> client = std::make_unique<client_impl>(nullptr);
};

TEST_F(proxy_test, basic_credentials_are_the_base64_of_user_colon_password) {
    // References from coreutils base64.
    struct case_ {
        std::string user, password, expected;
    };
    const case_ cases[] = {
        {"user", "password", "dXNlcjpwYXNzd29yZA=="},
        {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"", secret, "OnByMHh5LVMzY3JldA=="},
        {"", "", "Og=="},
        {std::string(39, 'u'), std::string(39, 'p'),
         "dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1OnBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcA=="},
    };
    session_impl* session = create(settings(proxy_http, 1));
    for (const case_& c : cases) EXPECT_EQ(session->make_basic_credentials(c.user, c.password), c.expected);
}

// One proxy connection through a real proxy: how it ends and the level-3
// line it leaves ("" for none).
struct real_case {
    const char* name;
    int type;
    std::string user, password;
    bool refused_target;  // a target port on which nothing listens
    std::string outcome;
    std::string line;
    std::string host = "127.0.0.1";  // of the target
};

class real_proxy_test : public proxy_test {
protected:
    void run_cases(const std::string& program, const proxy_daemon::setup& command, const std::vector<real_case>& cases,
                   const std::string& type_line) {
        if (!proxy_daemon::installed(program)) GTEST_SKIP() << program << " is not installed (scripts/setup)";
        proxy_daemon daemon;
        const std::string failed = daemon.start(command);
        ASSERT_EQ(failed, "");
        std::size_t logons = server.logon_count();
        for (const real_case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string address = c.host + ":" + std::to_string(c.refused_target ? free_port() : server.port());
            session_impl* session = create(settings(c.type, daemon.port(), c.user, c.password), address);
            EXPECT_EQ(run(session), c.outcome) << daemon.output_text();
            if (c.outcome == logged_on) {
                EXPECT_TRUE(server.wait_logons(++logons));
            }
            EXPECT_TRUE(session_line(session, 1,
                                     "Connecting to " + address + " via proxy 127.0.0.1:" +
                                         std::to_string(daemon.port())));
            EXPECT_TRUE(session_line(session, 1, "Connected to proxy 127.0.0.1"));
            EXPECT_TRUE(plain_line(1, type_line));
            if (c.line.empty()) {
                EXPECT_EQ(error_lines(), 0u);
            } else {
                EXPECT_TRUE(session_line(session, 3, c.line)) << error_text();
            }
            EXPECT_EQ(client->destroy_session(session), 0);
        }
        EXPECT_TRUE(server.errors().empty());
    }
};

TEST_F(real_proxy_test, danted_socks4_and_socks5) {
    run_cases(danted, danted_command,
              {
                  {"socks4 without user name", proxy_socks4, "", "", false, logged_on, ""},
                  {"socks4 with a user name", proxy_socks4, proxy_user, "", false, logged_on, ""},
                  {"socks4 target refused", proxy_socks4, "", "", true, "4 | Connection refused by proxy",
                   "Connection refused by proxy: 91"},
              },
              "Proxy type: SOCKS4");
    host.clear();
    run_cases(danted, danted_command,
              {
                  {"socks5 without authentication", proxy_socks5, "", "", false, logged_on, ""},
                  // Looked up here: the request carries its first IPv4 address.
                  {"socks5 to a host name", proxy_socks5, "", "", false, logged_on, "", "localhost"},
                  {"socks5 target refused", proxy_socks5, "", "", true, "4 | Connection refused by proxy",
                   "Connection refused by proxy: 5"},
              },
              "Proxy type: SOCKS5");
}

TEST_F(real_proxy_test, microsocks_socks5_with_user_name_and_password) {
    run_cases(microsocks, microsocks_command,
              {
                  {"right password", proxy_socks5, proxy_user, secret, false, logged_on, ""},
                  {"wrong password", proxy_socks5, proxy_user, "wrong-pw", false, "4 | Proxy logon failed",
                   "Proxy logon failed: 2"},
                  {"no user name: method 0 refused", proxy_socks5, "", "", false,
                   "4 | Proxy authentication negotiation failed", "Proxy authentication negotiation failed: 255"},
              },
              "Proxy type: SOCKS5");
}

TEST_F(real_proxy_test, tinyproxy_http_connect_with_basic_authorization) {
    run_cases(tinyproxy, tinyproxy_command,
              {
                  {"right password", proxy_http, proxy_user, secret, false, logged_on, ""},
                  {"wrong password", proxy_http, proxy_user, "wrong-pw", false, "4 | Proxy connect failed",
                   "Proxy connect failed: 'HTTP/1.0 401 Unauthorized'"},
                  {"no credentials", proxy_http, "", "", false, "4 | Proxy connect failed",
                   "Proxy connect failed: 'HTTP/1.0 407 Proxy Authentication Required'"},
                  {"target refused", proxy_http, proxy_user, secret, true, "4 | Proxy connect failed",
                   "Proxy connect failed: 'HTTP/1.1 500 Unable to connect'"},
              },
              "Proxy type: HTTP");
}

TEST_F(proxy_test, a_proxy_host_that_refuses_the_connection_fails_the_connect) {
    const std::uint16_t port = free_port();
    session_impl* session = create(settings(proxy_socks5, port));
    EXPECT_EQ(run(session), "3 | Connect to 127.0.0.1 failed");
    EXPECT_TRUE(session_line(session, 3, "Connect to 127.0.0.1 failed"));
}

TEST_F(proxy_test, an_invalid_proxy_type_sends_nothing) {
    for (int type : {4, -1}) {
        auto proxy = scripted({hold()});
        session_impl* session = create(settings(type, proxy->port(), proxy_user, secret));
        EXPECT_EQ(run(session), "2 | Invalid proxy type");
        EXPECT_TRUE(session_line(session, 1, "Connected to proxy 127.0.0.1"));
        EXPECT_EQ(error_lines(), 0u);
        ASSERT_TRUE(proxy->wait_done(1));
        EXPECT_EQ(proxy->received(), std::vector<std::string>{""});
    }
}

// One scripted exchange: what the client must send first, and how it ends.
struct scripted_case {
    const char* name;
    int type;
    std::string user;
    std::vector<step> steps;
    std::string request;  // what the proxy receives before the relay (all of it when failing)
    std::string outcome;
    std::string line;  // level-3 line, "" for none
    std::string address = "";
};

class scripted_proxy_test : public proxy_test {
protected:
    static std::string type_line(int type) {
        const char* names[] = {"SOCKS4", "SOCKS4A", "SOCKS5", "HTTP"};
        return std::string("Proxy type: ") + names[type];
    }

    void run_cases(const std::vector<scripted_case>& cases) {
        std::size_t logons = server.logon_count();
        for (const scripted_case& c : cases) {
            SCOPED_TRACE(c.name);
            auto proxy = scripted(c.steps);
            session_impl* session = create(settings(c.type, proxy->port(), c.user, secret), c.address);
            EXPECT_EQ(run(session), c.outcome);
            if (c.outcome == logged_on) {
                EXPECT_TRUE(server.wait_logons(++logons));
            } else {
                // The failed attempt closed its connection: the script ends.
                EXPECT_TRUE(proxy->wait_done(1));
            }
            const std::vector<std::string> received = proxy->received();
            ASSERT_EQ(received.size(), 1u);
            if (c.outcome == logged_on) {
                EXPECT_EQ(t::to_hex(t::bytes(received[0].begin(), received[0].begin() +
                                                  std::min(received[0].size(), c.request.size()))),
                          t::to_hex(t::bytes(c.request.begin(), c.request.end())));
            } else {
                EXPECT_EQ(t::to_hex(t::bytes(received[0].begin(), received[0].end())),
                          t::to_hex(t::bytes(c.request.begin(), c.request.end())));
            }
            EXPECT_TRUE(plain_line(1, type_line(c.type)));
            if (c.line.empty()) {
                EXPECT_EQ(error_lines(), 0u);
            } else {
                EXPECT_TRUE(session_line(session, 3, c.line)) << error_text();
                EXPECT_EQ(error_lines(), 1u);
            }
            EXPECT_EQ(client->destroy_session(session), 0);
        }
        EXPECT_TRUE(server.errors().empty());
    }
};

TEST_F(scripted_proxy_test, socks4_and_socks4a) {
    const std::string port = port_bytes(server.port());
    const std::string socks4 = bytes_of({4, 1}) + port + bytes_of({127, 0, 0, 1, 0});
    // SOCKS4A carries the name; one that only the proxy knows (with a blank,
    // so that a look-up here would fail at once).
    const std::string name = "only the proxy knows";
    const std::string name_address = name + ":" + std::to_string(server.port());
    const std::string socks4a = bytes_of({4, 1}) + port + bytes_of({0, 0, 0, 16}) + "u" + bytes_of({0}) + name +
                                bytes_of({0});
    const std::string granted_with_garbage = bytes_of({0xEE, 90, 1, 2, 3, 4, 5, 6});
    const std::string refused = bytes_of({0, 91, 0, 0, 0, 0, 0, 0});
    run_cases({
        {"granted, the other bytes ignored", proxy_socks4, "", {read_n(9), send(granted_with_garbage), relay()},
         socks4, logged_on, ""},
        {"refused", proxy_socks4, "", {read_n(9), send(refused), hold()}, socks4, "4 | Connection refused by proxy",
         "Connection refused by proxy: 91"},
        {"proxy closes within the reply", proxy_socks4, "", {read_n(9), send(refused.substr(0, 4))}, socks4,
         "4 | Error logging on to proxy", "Proxy read error"},
        {"proxy closes", proxy_socks4, "", {read_n(9)}, socks4, "4 | Error logging on to proxy", "Proxy read error"},
        {"4a: a name only the proxy resolves", proxy_socks4a, "u",
         {read_n(socks4a.size()), send(granted_with_garbage), relay()}, socks4a, logged_on, "", name_address},
        {"4a refused", proxy_socks4a, "u", {read_n(socks4a.size()), send(refused), hold()}, socks4a,
         "4 | Connection refused by proxy", "Connection refused by proxy: 91", name_address},
        {"4a: user and host name too long for the request", proxy_socks4a, "u", {hold()}, "",
         "4 | Host name too long for proxy", "Host name too long for proxy",
         std::string(198, 'h') + ":" + std::to_string(server.port())},
    });
}

TEST_F(scripted_proxy_test, socks5) {
    const std::string connect = bytes_of({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(server.port());
    const std::string offer_password = bytes_of({5, 1, 2});
    const std::string offer_none = bytes_of({5, 1, 0});
    const std::string credentials = bytes_of({1, static_cast<int>(proxy_user.size())}) + proxy_user +
                                    bytes_of({static_cast<int>(secret.size())}) + secret;
    const std::string ipv4_reply = bytes_of({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34});
    const std::string ipv6_reply = bytes_of({5, 0, 0, 4}) + std::string(16, '\x01') + bytes_of({0x12, 0x34});
    const std::string empty_name_reply = bytes_of({5, 0, 0, 3, 0, 0x12, 0x34});
    const std::string u = proxy_user;
    run_cases({
        {"with a user name, the proxy picks no authentication", proxy_socks5, u,
         {read_n(3), send(bytes_of({5, 0})), read_n(10), send(ipv4_reply), relay()}, offer_password + connect,
         logged_on, ""},
        {"user name and password", proxy_socks5, u,
         {read_n(3), send(bytes_of({5, 2})), read_n(credentials.size()), send(bytes_of({1, 0})), read_n(10),
          send(ipv4_reply), relay()},
         offer_password + credentials + connect, logged_on, ""},
        {"without a user name, the proxy picks user name and password", proxy_socks5, "",
         {read_n(3), send(bytes_of({5, 2})), read_n(3), send(bytes_of({1, 0})), read_n(10), send(ipv4_reply),
          relay()},
         offer_none + bytes_of({1, 0, 0}) + connect, logged_on, ""},
        {"bound address IPv6, read whole", proxy_socks5, "",
         {read_n(3), send(bytes_of({5, 0})), read_n(10), send(ipv6_reply), relay()}, offer_none + connect, logged_on,
         ""},
        {"bound address an empty name, read no further", proxy_socks5, "",
         {read_n(3), send(bytes_of({5, 0})), read_n(10), send(empty_name_reply), relay()}, offer_none + connect,
         logged_on, ""},
        {"no acceptable method", proxy_socks5, u, {read_n(3), send(bytes_of({5, 255})), hold()}, offer_password,
         "4 | Proxy authentication negotiation failed", "Proxy authentication negotiation failed: 255"},
        {"logon refused", proxy_socks5, u,
         {read_n(3), send(bytes_of({5, 2})), read_n(credentials.size()), send(bytes_of({1, 1})), hold()},
         offer_password + credentials, "4 | Proxy logon failed", "Proxy logon failed: 1"},
        {"connect refused", proxy_socks5, "",
         {read_n(3), send(bytes_of({5, 0})), read_n(10), send(bytes_of({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})), hold()},
         offer_none + connect, "4 | Connection refused by proxy", "Connection refused by proxy: 5"},
        {"proxy closes within the connect reply", proxy_socks5, "",
         {read_n(3), send(bytes_of({5, 0})), read_n(10), send(bytes_of({5, 0, 0}))}, offer_none + connect,
         "4 | Error connecting through proxy", "Proxy read error"},
        {"proxy closes within the connect reply's address", proxy_socks5, "",
         {read_n(3), send(bytes_of({5, 0})), read_n(10), send(bytes_of({5, 0, 0, 1, 10, 0}))}, offer_none + connect,
         "4 | Error connecting through proxy", "Proxy read error"},
        {"unknown bound address type", proxy_socks5, "",
         {read_n(3), send(bytes_of({5, 0})), read_n(10), send(bytes_of({5, 0, 0, 9, 0, 0, 0, 0, 0, 0})), hold()},
         offer_none + connect, "4 | Invalid reply from proxy", "Invalid reply from proxy: address type 9"},
        {"proxy closes within the method reply", proxy_socks5, "", {read_n(3), send(bytes_of({5}))},
         offer_none, "4 | Error logging on to proxy", "Proxy read error"},
        {"proxy closes", proxy_socks5, "", {read_n(3)}, offer_none, "4 | Error logging on to proxy",
         "Proxy read error"},
        // SOCKS5 requests carry an IPv4 address.
        {"server without an IPv4 address", proxy_socks5, "", {hold()}, "", "4 | Error looking up IP address", "",
         "[::1]:" + std::to_string(server.port())},
    });
}

TEST_F(scripted_proxy_test, socks_replies_split_at_every_byte_still_log_on) {
    // Each exchange as the requests' sizes and the proxy's replies. The
    // service's first message (a ping) follows the last reply at once: the
    // session must find it, so no reply is read past its end.
    struct exchange {
        const char* name;
        int type;
        std::string user;
        std::vector<std::pair<std::size_t, std::string>> turns;
        std::string address = "";
    };
    const std::string u = proxy_user;
    const std::string name = "only the proxy knows";
    const std::string grant = bytes_of({0, 90, 1, 2, 3, 4, 5, 6});
    const std::string ipv4_reply = bytes_of({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34});
    const std::string name_reply = bytes_of({5, 0, 0, 3, 4}) + "host" + bytes_of({0x12, 0x34});
    const std::size_t credentials = 3 + proxy_user.size() + secret.size();
    const std::vector<exchange> exchanges = {
        {"socks4", proxy_socks4, "", {{9, grant}}},
        {"socks4a", proxy_socks4a, "u", {{10 + 1 + name.size(), grant}}, name + ":" + std::to_string(server.port())},
        {"socks5", proxy_socks5, "", {{3, bytes_of({5, 0})}, {10, ipv4_reply}}},
        {"socks5 with a user", proxy_socks5, u, {{3, bytes_of({5, 2})}, {credentials, bytes_of({1, 0})}, {10, ipv4_reply}}},
        {"socks5 bound to a name", proxy_socks5, "", {{3, bytes_of({5, 0})}, {10, name_reply}}},
    };
    const t::bytes ping_message = t::encode(t::ping(7));
    const std::string ping(ping_message.begin(), ping_message.end());

    std::size_t logons = server.logon_count();
    for (const exchange& x : exchanges) {
        for (std::size_t split_reply = 0; split_reply < x.turns.size(); ++split_reply) {
            const std::size_t reply_size = x.turns[split_reply].second.size();
            for (std::size_t at = 1; at < reply_size; ++at) {
                SCOPED_TRACE(std::string(x.name) + ": reply " + std::to_string(split_reply) + " split after byte " +
                             std::to_string(at));
                std::vector<step> steps;
                for (std::size_t i = 0; i < x.turns.size(); ++i) {
                    steps.push_back(read_n(x.turns[i].first));
                    const std::string reply = x.turns[i].second + (i + 1 == x.turns.size() ? ping : "");
                    steps.push_back(i == split_reply ? send_split(reply, at) : send(reply));
                }
                steps.push_back(relay());
                auto proxy = scripted(steps);
                session_impl* session = create(settings(x.type, proxy->port(), x.user, secret), x.address);
                ASSERT_EQ(run(session), logged_on) << error_text();
                EXPECT_TRUE(server.wait_logons(++logons));
                EXPECT_TRUE(host.wait_count("on_ping", 1));
                EXPECT_EQ(error_lines(), 0u);
                EXPECT_EQ(client->destroy_session(session), 0);
            }
        }
    }
    EXPECT_TRUE(server.errors().empty());
}

TEST_F(scripted_proxy_test, http_connect) {
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\n";
    const std::string with_credentials = request + "Authorization: Basic " + credentials_of_user + "\r\n" +
                                         "Proxy-Authorization: Basic " + credentials_of_user + "\r\n\r\n";
    auto reply = [&](const std::string& text) {
        return std::vector<step>{read_header(), send(text), hold()};
    };
    const std::string u = proxy_user;
    run_cases({
        {"HTTP/1.0 200", proxy_http, u, {read_header(), send("HTTP/1.0 200 Connection established\r\n\r\n"), relay()},
         with_credentials, logged_on, ""},
        {"HTTP/1.1 200 alone, bare line feeds", proxy_http, u,
         {read_header(), send("HTTP/1.1 200\nProxy-agent: x\n\r\r\n"), relay()}, with_credentials, logged_on, ""},
        {"HTTP/1.1 200, a carriage return before the line's own", proxy_http, u,
         {read_header(), send("HTTP/1.1 200\r\r\n\r\n"), relay()}, with_credentials, logged_on, ""},
        {"407", proxy_http, u, reply("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"), with_credentials,
         "4 | Proxy connect failed", "Proxy connect failed: 'HTTP/1.1 407 Proxy Authentication Required'"},
        // Control characters from the proxy never reach the log as they are.
        {"407 with a terminal sequence", proxy_http, u, reply("HTTP/1.1 407 \x1b]0;owned\x07\\ No\r\n\r\n"),
         with_credentials, "4 | Proxy connect failed", "Proxy connect failed: 'HTTP/1.1 407 \\x1B]0;owned\\x07\\\\ No'"},
        // A carriage return is dropped wherever it stands, a lone one too: the
        // line is logged as it was read, and no viewer lets a part of it
        // overwrite another.
        {"407 with a lone carriage return", proxy_http, u, reply("HTTP/1.1 407 No\rHTTP/1.1 200 OK\r\r\n\r\n"),
         with_credentials, "4 | Proxy connect failed", "Proxy connect failed: 'HTTP/1.1 407 NoHTTP/1.1 200 OK'"},
        // A proxy that echoes what it was sent (or knows the password) puts
        // no credential into the log.
        {"407 echoing the credentials", proxy_http, u,
         reply("HTTP/1.1 407 Got: Proxy-Authorization: Basic " + credentials_of_user + "\r(" + secret + ")\x01\r\n\r\n"),
         with_credentials, "4 | Proxy connect failed",
         "Proxy connect failed: 'HTTP/1.1 407 Got: Proxy-Authorization: Basic ***(***)\\x01'"},
        {"invalid reply echoing the credentials", proxy_http, u,
         reply("Basic " + credentials_of_user + secret + "\n\r\n"), with_credentials, "4 | Invalid reply from proxy",
         "Invalid reply from proxy: 'Basic ***'"},
        {"escape before the status", proxy_http, u, reply("\x1b[2JHTTP/1.1 200 OK\r\n\r\n"), with_credentials,
         "4 | Invalid reply from proxy", "Invalid reply from proxy: '\\x1B[2JHTTP/1.1 200 OK'"},
        {"lowercase http", proxy_http, u, reply("http/1.1 200 OK\r\n\r\n"), with_credentials,
         "4 | Invalid reply from proxy", "Invalid reply from proxy: 'http/1.1 200 OK'"},
        {"HTTP/1.1 alone", proxy_http, u, reply("HTTP/1.1\r\n\r\n"), with_credentials, "4 | Invalid reply from proxy",
         "Invalid reply from proxy: 'HTTP/1.1'"},
        {"empty first line", proxy_http, u, reply("\r\n\r\n"), with_credentials, "4 | Invalid reply from proxy",
         "Invalid reply from proxy: ''"},
        {"leading space", proxy_http, u, reply(" HTTP/1.1 200 OK\r\n\r\n"), with_credentials,
         "4 | Invalid reply from proxy", "Invalid reply from proxy: ' HTTP/1.1 200 OK'"},
        {"header larger than 16 KiB", proxy_http, u,
         reply("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n"), with_credentials,
         "4 | Invalid reply from proxy", "Invalid reply from proxy: header too long"},
        {"proxy closes before the empty line", proxy_http, u, {read_header(), send("HTTP/1.1 200 OK\r\n")},
         with_credentials, "4 | Error logging on to proxy", "Proxy read error"},
        // A host that would add lines to the request is never sent.
        {"line break in the host", proxy_http, u, {hold()}, "", "4 | Invalid host name for proxy",
         "Invalid host name for proxy", "evil\r\nX-Injected yes:" + std::to_string(server.port())},
    });
}

TEST_F(scripted_proxy_test, http_credentials_go_out_only_when_given) {
    struct case_ {
        std::string user, password, expected;
    };
    const std::string request = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\n";
    const case_ cases[] = {
        {"", "", request + "\r\n"},
        // base64 of ":" and the password
        {"", secret,
         request + "Authorization: Basic OnByMHh5LVMzY3JldA==\r\nProxy-Authorization: Basic OnByMHh5LVMzY3JldA==\r\n\r\n"},
    };
    std::size_t logons = 0;
    for (const case_& c : cases) {
        auto proxy = scripted({read_header(), send("HTTP/1.1 200 OK\r\n\r\n"), relay()});
        session_impl* session = create(settings(proxy_http, proxy->port(), c.user, c.password));
        EXPECT_EQ(run(session), logged_on);
        EXPECT_TRUE(server.wait_logons(++logons));
        EXPECT_EQ(proxy->received()[0].substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(client->destroy_session(session), 0);
    }
}

TEST_F(scripted_proxy_test, bytes_after_the_http_reply_stay_for_the_session) {
    // A ping right behind the reply's empty line: the session must read it as
    // its first message and answer it.
    const t::bytes ping = t::encode(t::ping(7));
    auto proxy = scripted({read_header(), send("HTTP/1.1 200 OK\r\n\r\n" + std::string(ping.begin(), ping.end())),
                           relay()});
    session_impl* session = create(settings(proxy_http, proxy->port()));
    EXPECT_EQ(run(session), logged_on);
    EXPECT_TRUE(host.wait_count("on_ping", 1));
    EXPECT_TRUE(server.wait_messages(6, 1));
}

TEST_F(proxy_test, a_connect_timeout_during_the_exchange_ends_the_attempt_as_timed_out) {
    const std::vector<step> blocked[] = {{read_n(3), hold()}, {read_header(), hold()}};
    const int types[] = {proxy_socks5, proxy_http};
    for (int i = 0; i < 2; ++i) {
        auto proxy = scripted(blocked[i]);
        session_impl* session = create(settings(types[i], proxy->port(), proxy_user, secret));
        session->set_connect_timeout(1);
        EXPECT_EQ(run(session), "7 | Timeout");
        EXPECT_EQ(error_lines(), 0u);  // no proxy error reported
        EXPECT_TRUE(proxy->wait_done(1));
        EXPECT_EQ(client->destroy_session(session), 0);
    }
}

TEST_F(proxy_test, destroying_the_session_ends_a_blocked_exchange) {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    t::fake_proxy proxy([&](t::fake_peer& peer) {
        std::string request;
        if (!peer.read_until("\r\n\r\n", request)) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            waiting = true;
        }
        changed.notify_all();
        peer.wait_closed();
    });
    session_impl* session = create(settings(proxy_http, proxy.port()));
    session->set_connect_timeout(600);
    session->connect();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, milliseconds(10000), [&] { return waiting; }));
    }
    EXPECT_EQ(client->destroy_session(session), 0);
    // Long before the connect time-out.
    EXPECT_TRUE(proxy.wait_done(1, milliseconds(5000)));
    EXPECT_TRUE(wait_idle(session));
}

}  // namespace
}}}
