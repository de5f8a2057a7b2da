/*
 * Runs a loopback TCP listener that gives each accepted connection its own thread running a
 * test-supplied script, so tests can act as a proxy. A script can read what the client sent,
 * reply, split a reply at a chosen byte, wait for the close or relay to a real server port. The
 * proxy and every peer share one eventfd as a stop signal. The destructor writes to it, and since
 * nothing ever reads it back it stays readable, waking each poll. Peers are held by shared_ptr in
 * peers_, so received() still works after their scripts end.
 */
#include "support/fake_proxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zorv { namespace quib { namespace test_support {

namespace {

using steady = std::chrono::steady_clock;

// A past deadline is clamped to 0 so poll returns at once; a negative timeout would make poll wait
// forever.
int remaining_ms(steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is readable (or hung up); false when stop_fd fired or the
// deadline passed.
bool wait_readable(int fd, int stop_fd, steady::time_point deadline) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int n = ::poll(fds, 2, remaining_ms(deadline));
        if (n < 0 && errno == EINTR) continue;
        // n == 0 is a timeout and n < 0 another error; the stop signal wins even when fd is also
        // readable.
        if (n <= 0 || (fds[1].revents & POLLIN)) return false;
        return true;
    }
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL makes a closed peer produce an error return instead of SIGPIPE ending the
        // test process; k == 0 is also treated as failure.
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

bool addresses(int fd, sockaddr_in& local, sockaddr_in& remote) {
    socklen_t n = sizeof(local);
    socklen_t m = sizeof(remote);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) == 0 &&
           ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &m) == 0;
}

// Whether fd (still) is the client end of the proxy connection whose proxy
// end has these addresses.
bool is_client_end(int fd, const sockaddr_in& proxy_local, const sockaddr_in& proxy_remote) {
    sockaddr_in local{}, remote{};
    // The match is crosswise: the client end's local address equals the proxy end's remote one,
    // and vice versa.
    return addresses(fd, local, remote) && same_address(local, proxy_remote) && same_address(remote, proxy_local);
}

// The descriptor of the client end within this process, -1 when there is
// none (any more).
int find_client_end(int proxy_fd) {
    // Works only because the client runs in this same process: it scans /proc/self/fd, skipping
    // non-numeric entries, the proxy's own descriptor and anything that is not a socket.
    sockaddr_in local{}, remote{};
    if (!addresses(proxy_fd, local, remote)) return -1;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == proxy_fd) continue;
        struct stat st{};
        if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (is_client_end(static_cast<int>(fd), local, remote)) {
            found = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

// The peer owns fd and closes it in its destructor; stop_fd is only borrowed from the proxy.
fake_peer::fake_peer(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

fake_peer::~fake_peer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
}

// Returns -1 on stop or after default_wait with nothing to read, 0 on end of stream or a recv
// error, and 1 once bytes are appended.
int fake_peer::read_some() {
    const steady::time_point deadline = steady::now() + fake_proxy::default_wait;
    if (!wait_readable(fd_, stop_fd_, deadline)) return -1;
    char buffer[4096];
    ssize_t k;
    do {
        k = ::recv(fd_, buffer, sizeof(buffer), 0);
    } while (k < 0 && errno == EINTR);
    if (k <= 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(buffer, static_cast<std::size_t>(k));
    return 1;
}

bool fake_peer::read(std::size_t n, std::string& out) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // received_ keeps every byte for received(); consumed_ marks how far the script has
            // read.
            if (received_.size() - consumed_ >= n) {
                out = received_.substr(consumed_, n);
                consumed_ += n;
                return true;
            }
        }
        // The lock is released before blocking, so received() on another thread is not held up.
        if (read_some() <= 0) return false;
    }
}

bool fake_peer::read_until(const std::string& end, std::string& out) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Searching from consumed_, out includes the terminator: with "AB\r\n\r\nC" pending
            // and end "\r\n\r\n", out is "AB\r\n\r\n" and "C" stays unread.
            const std::size_t at = received_.find(end, consumed_);
            if (at != std::string::npos) {
                out = received_.substr(consumed_, at + end.size() - consumed_);
                consumed_ = at + end.size();
                return true;
            }
        }
        if (read_some() <= 0) return false;
    }
}

bool fake_peer::send(const std::string& bytes) { return write_all(fd_, bytes.data(), bytes.size()); }

bool fake_peer::send_split(const std::string& bytes, std::size_t at) {
    if (!write_all(fd_, bytes.data(), at)) return false;
    // The first part has been read when the kernel holds it neither in this
    // end's send queue nor in the client end's receive queue.
    const int client = find_client_end(fd_);
    sockaddr_in local{}, remote{};
    if (client >= 0 && addresses(fd_, local, remote)) {
        const steady::time_point deadline = steady::now() + fake_proxy::default_wait;
        // is_client_end is checked again each round, since the client may close that descriptor
        // and the number may be reused. The wait is bounded by default_wait, and a client end that
        // cannot be found sends the second part at once.
        while (steady::now() < deadline && is_client_end(client, local, remote)) {
            int unsent = 0;
            int unread = 0;
            if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0 || ::ioctl(client, SIOCINQ, &unread) != 0) break;
            if (unsent == 0 && unread == 0) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return write_all(fd_, bytes.data() + at, bytes.size() - at);
}

// Bytes still arriving are appended and skipped; true only on end of stream, false on stop or
// timeout.
bool fake_peer::wait_closed() {
    for (;;) {
        const int k = read_some();
        if (k == 0) return true;
        if (k < 0) return false;
    }
}

// Returns false only when the socket or connect fails. After that it pumps both directions until
// either side closes, a write fails or the stop signal fires, and still returns true.
bool fake_peer::relay(std::uint16_t port) {
    const int target = ::socket(AF_INET, SOCK_STREAM, 0);
    if (target < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(target);
        return false;
    }
    // Bytes the script has not consumed belong to the server.
    std::string pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Leftover client bytes are forwarded first and marked consumed, so the server sees the
        // stream from where the script stopped reading.
        pending = received_.substr(consumed_);
        consumed_ = received_.size();
    }
    bool ok = write_all(target, pending.data(), pending.size());
    while (ok) {
        pollfd fds[3] = {{fd_, POLLIN, 0}, {target, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // No timeout: only traffic, a close or the stop eventfd ends the wait.
        const int n = ::poll(fds, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || (fds[2].revents & POLLIN)) break;
        char buffer[4096];
        if (fds[0].revents) {
            const ssize_t k = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (k <= 0) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Relayed client bytes are also recorded, so received() shows the client's whole
                // stream.
                received_.append(buffer, static_cast<std::size_t>(k));
                consumed_ = received_.size();
            }
            ok = write_all(target, buffer, static_cast<std::size_t>(k));
        }
        if (ok && fds[1].revents) {
            const ssize_t k = ::recv(target, buffer, sizeof(buffer), 0);
            if (k <= 0) break;
            ok = write_all(fd_, buffer, static_cast<std::size_t>(k));
        }
    }
    ::close(target);
    return true;
}

std::string fake_peer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

fake_proxy::fake_proxy(script run) : script_(std::move(run)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A blocking eventfd counter; written once by the destructor and never read.
    stop_fd_ = ::eventfd(0, 0);
    if (listen_fd_ < 0 || stop_fd_ < 0) throw std::runtime_error("fake_proxy: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, which getsockname then reads back into port_.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listen_fd_);
        ::close(stop_fd_);
        throw std::runtime_error("fake_proxy: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, so port_ is set before any connection is handled.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

fake_proxy::~fake_proxy() {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
    accept_thread_.join();
    // threads_ is swapped out under the lock but joined outside it, because each finishing script
    // thread locks mutex_ to count itself; joining under the lock would deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

void fake_proxy::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || (fds[1].revents & POLLIN)) return;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        // A connection counts in connection_count() from here on, even before its script runs.
        std::shared_ptr<fake_peer> peer(new fake_peer(fd, stop_fd_));
        std::lock_guard<std::mutex> lock(mutex_);
        peers_.push_back(peer);
        threads_.emplace_back([this, peer] {
            try {
                // A script's exception is swallowed, so a failing script still counts as done.
                script_(*peer);
            } catch (...) {
            }
            // Close the client's connection now, not with the proxy.
            ::shutdown(peer->fd_, SHUT_RDWR);
            std::lock_guard<std::mutex> done_lock(mutex_);
            ++done_;
            changed_.notify_all();
        });
        // changed_ fires on every accept as well as every finished script; wait_done only checks
        // done_.
        changed_.notify_all();
    }
}

std::size_t fake_proxy::connection_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.size();
}

// done_ counts finished scripts over all connections; false when fewer than n finished before the
// timeout.
bool fake_proxy::wait_done(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done_ >= n; });
}

std::vector<std::string> fake_proxy::received() const {
    // The list is copied under the lock and each peer is read under its own lock, in accept order.
    std::vector<std::shared_ptr<fake_peer>> peers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peers = peers_;
    }
    std::vector<std::string> out;
    for (const auto& peer : peers) out.push_back(peer->received());
    return out;
}

}}}
