// Runs arbitrary proxy replies through the real proxy exchange of a session:
// SOCKS4, SOCKS4A, SOCKS5 with and without a user name, HTTP CONNECT with
// and without credentials. The reply waits in a socket pair whose proxy end
// is shut after it, so every exchange ends. Checks that no log line carries
// a control character, and that a successful exchange took no byte past
// the reply's end.
//
// Input: byte 0: bits 0-1 the proxy type, bit 2: a user name and password.
// The rest is what the proxy sends.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support.h"

using namespace zorv::quib::client;
using namespace zorv::quib::fuzz_support;

namespace {

struct line_checker : ilogger {
    void log(int, const char* text) override {
        for (const char* p = text; *p != '\0'; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            check(c >= 0x20 && c != 0x7F);
        }
    }
    bool is_debug_enabled() override { return true; }
};

// A client whose I/O service runs for the life of the process: the
// exchange's sends and receives complete on it.
struct running_client {
    running_client() : client(nullptr, false), work(boost::asio::make_work_guard(client.get_io_service())) {
        client.set_logger(&lines);
        runner = std::thread([this] { client.get_io_service().run(); });
        runner.detach();
    }
    line_checker lines;
    client_impl client;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread runner;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static running_client* running = new running_client;
    if (size < 1 || size > 32768) return 0;  // the reply fits the socket pair's buffer

    // A session per proxy type, with and without credentials: its settings
    // are fixed for its life.
    static fuzz_session* sessions[8] = {};
    const unsigned form = data[0] & 0x07;
    if (sessions[form] == nullptr) {
        proxy_settings settings;
        settings.type = static_cast<std::int32_t>(form & 0x03);
        std::strcpy(settings.host, "127.0.0.1");
        settings.port = 1080;
        if (form & 0x04) {
            std::strcpy(settings.user, "user");
            std::strcpy(settings.password, "secret");
        }
        sessions[form] = new fuzz_session(running->client, nullptr, &settings);
    }
    fuzz_session* session = sessions[form];
    static const std::vector<server_entry> servers = one_server();

    int pair[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    const std::uint8_t* reply = data + 1;
    const std::size_t reply_size = size - 1;
    check(::send(pair[1], reply, reply_size, MSG_DONTWAIT) == static_cast<ssize_t>(reply_size));
    ::shutdown(pair[1], SHUT_WR);
    {
        std::lock_guard<std::mutex> guard(session->write_lock);
        boost::system::error_code ignored;
        session->socket.close(ignored);
        session->socket.assign(boost::asio::ip::tcp::v4(), pair[0]);
    }
    session->connect_timed_out_event.reset();
    session->connect_timer.expires_after(std::chrono::seconds(30));

    bool ok = true;
    try {
        session->connect_proxy(&servers[0]);
    } catch (const quib_exception&) {
        ok = false;
    }
    if (ok) {
        // What the exchange took is the reply, and no more.
        boost::system::error_code error;
        const std::size_t left = session->socket.available(error);
        check(!error && left <= reply_size);
        const std::size_t taken = reply_size - left;
        if ((data[0] & 0x03) == proxy_http) {
            // The empty line ends the header: the last line taken holds
            // nothing but carriage returns.
            check(taken >= 1 && reply[taken - 1] == '\n');
            std::size_t at = taken - 1;
            while (at > 0 && reply[at - 1] == '\r') --at;
            check(at == 0 || reply[at - 1] == '\n');
        }
    }
    ::close(pair[1]);
    return 0;
}
