#ifndef QUIB_TESTS_SUPPORT_FAKE_PROXY_H
#define QUIB_TESTS_SUPPORT_FAKE_PROXY_H

// A scripted proxy on 127.0.0.1 for tests: for every accepted connection it
// runs the test's script on a thread of its own. The script reads what the
// client sends, answers whatever bytes it likes, and may then hand the
// connection over to a relay to a real server (the protocol test server).
//
//   fake_proxy proxy([&](fake_peer& p) {
//       std::string request;
//       if (!p.read(9, request)) return;
//       p.send(std::string("\0\x5a\0\0\0\0\0\0", 8));
//       p.relay(server.port());
//   });
//
// Every wait is bounded; the destructor ends the scripts' waits and joins
// their threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorv { namespace quib { namespace test_support {

class fake_proxy;

// One client connection of the fake proxy, used by its script.
class fake_peer {
public:
    fake_peer(const fake_peer&) = delete;
    fake_peer& operator=(const fake_peer&) = delete;
    ~fake_peer();

    // Exactly n bytes; false when the client closed, the proxy stops or the
    // bound passed first.
    bool read(std::size_t n, std::string& out);
    // The bytes up to and including the first occurrence of end.
    bool read_until(const std::string& end, std::string& out);
    // Writes all of bytes.
    bool send(const std::string& bytes);
    // Writes bytes in two TCP segments: the first `at` bytes, then, once the
    // client (a socket of this process) has read them all, the rest. A
    // client that closes or never reads meanwhile gets the rest anyway.
    bool send_split(const std::string& bytes, std::size_t at);
    // True once the client has closed its side; bytes that still come in are
    // kept with the others.
    bool wait_closed();
    // Connects to 127.0.0.1:port and copies bytes both ways until either
    // side closes or the proxy stops.
    bool relay(std::uint16_t port);
    // Every byte read from the client so far.
    std::string received() const;

private:
    friend class fake_proxy;
    fake_peer(int fd, int stop_fd);
    // Reads what is there into received_; 0 at the end of the stream or on
    // an error, -1 when the proxy stops or the bound passed.
    int read_some();

    const int fd_;
    const int stop_fd_;
    mutable std::mutex mutex_;
    std::string received_;
    std::size_t consumed_ = 0;  // bytes of received_ handed to read and read_until
};

class fake_proxy {
public:
    using script = std::function<void(fake_peer&)>;
    static constexpr std::chrono::milliseconds default_wait{10000};

    explicit fake_proxy(script run);
    ~fake_proxy();
    fake_proxy(const fake_proxy&) = delete;
    fake_proxy& operator=(const fake_proxy&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t connection_count() const;
    // Waits until the scripts of n connections have returned (and their
    // connections are closed).
    bool wait_done(std::size_t n, std::chrono::milliseconds timeout = default_wait) const;
    // What each connection received from the client, in order of acceptance.
    std::vector<std::string> received() const;

private:
    void accept_loop();

    script script_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::thread accept_thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<fake_peer>> peers_;
    std::vector<std::thread> threads_;
    std::size_t done_ = 0;
};

}}}

#endif
