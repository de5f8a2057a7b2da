#ifndef QUIB_TESTS_SUPPORT_FULL_LISTENER_H
#define QUIB_TESTS_SUPPORT_FULL_LISTENER_H

// A listener on 127.0.0.1 whose backlog is full: a connect to it stays in
// progress until the client gives it up, as to a host that drops packets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv { namespace quib { namespace test_support {

class full_listener {
public:
    full_listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(at);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            throw std::runtime_error("no listener");
        port_ = ntohs(at.sin_port);
        // The backlog of 0 holds one connection that is never accepted; the
        // handshakes of later ones are dropped.
        for (int i = 0; i < 2; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof(at));
            fillers_.push_back(filler);
        }
    }
    ~full_listener() {
        for (int filler : fillers_) ::close(filler);
        ::close(fd_);
    }
    full_listener(const full_listener&) = delete;
    full_listener& operator=(const full_listener&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

}}}

#endif
