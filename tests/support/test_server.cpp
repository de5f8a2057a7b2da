/*
 * Runs a loopback TCP server for tests. An accept thread waits on a stop eventfd, a wake eventfd
 * and the listener; every served client gets a connection with its own reader thread. Each reader
 * thread polls its own stop and wake eventfds and its socket, runs posted timed tasks, decodes
 * incoming frames, answers hello and logon as the server's settings say, and then calls the test's
 * handler. The server mutex guards the settings, the message log, the counters and every
 * connection's open flag. Each state change calls changed(), which bumps a generation counter and
 * notifies the condition variable so that wait_until re-checks its predicate. Each connection's
 * writes are serialized by its write mutex.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zorv { namespace quib { namespace test_support {

namespace {

int make_eventfd() {
    // Non-blocking, so a drain with nothing pending returns instead of blocking the loop.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    return fd;
}

void signal_fd(int fd) {
    // Adds one to the eventfd counter, which keeps the fd readable until it is drained.
    std::uint64_t one = 1;
    ssize_t rc = ::write(fd, &one, sizeof one);
    (void)rc;  // an eventfd cannot overflow at these counts
}

void drain_fd(int fd) {
    std::uint64_t value;
    // One read resets the counter to zero, so several signals sent before the drain cause only one
    // wake.
    ssize_t rc = ::read(fd, &value, sizeof value);
    (void)rc;
}

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    // Set to -1 so a second close of the same fd does nothing.
    fd = -1;
}

void set_reset_on_close(int fd) {
    linger l{};
    l.l_onoff = 1;
    // A linger time of zero makes close() send RST and discard unsent data instead of closing with
    // FIN.
    l.l_linger = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

// ---- connection

connection::connection(test_server& server, std::size_t index, int fd)
    : server_(server), index_(index), stop_fd_(make_eventfd()), wake_fd_(make_eventfd()), fd_(fd), open_(fd >= 0) {}

connection::~connection() {
    // The reader thread is joined before the fds are closed so it never polls a closed fd.
    if (thread_.joinable())
        thread_.join();
    close_fd(fd_);
    close_fd(stop_fd_);
    close_fd(wake_fd_);
}

// Called only for accepted sockets (fd >= 0). Connections recorded with fd -1 never get a thread.
void connection::start() { thread_ = std::thread(&connection::run, this); }

bool connection::on_reader_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

// Each turn checks the stop request first, so a close wins over pending data. It then drains any
// wake and runs due tasks before reading, so posted actions run even when the client is silent.
void connection::run() {
    std::vector<std::uint8_t> buffer(65536);
    std::vector<wire_message> arrived;
    while (fd_ >= 0) {
        pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        // The timeout ends at the next task's due time, so a delayed action is not held up by a
        // quiet socket.
        int rc = ::poll(fds, 3, poll_timeout());
        if (rc < 0 && errno != EINTR) {
            server_.add_error("poll: " + std::string(std::strerror(errno)));
            close_socket(close_mode::fin);
            break;
        }
        if (fds[0].revents) {
            // request_close stores the mode before it signals stop_fd_, so the mode read here is
            // already set.
            close_socket(close_request_.load() == int(close_mode::rst) ? close_mode::rst : close_mode::fin);
            break;
        }
        if (fds[1].revents)
            drain_fd(wake_fd_);
        run_due_tasks();
        // A task may have closed the socket. Without readable data the loop just polls again.
        if (fd_ < 0 || !fds[2].revents)
            continue;
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        // A return of 0 is an orderly close by the peer. EAGAIN after a spurious wake is not an
        // error.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close_socket(close_mode::fin);  // the client left
            break;
        }
        if (n < 0)
            continue;
        {
            // received_ is read by received_bytes on other threads, so it is appended under the
            // server mutex.
            std::lock_guard<std::mutex> lock(server_.mutex_);
            if (server_.keep_messages_)
                received_.insert(received_.end(), buffer.data(), buffer.data() + n);
        }
        arrived.clear();
        try {
            // The reader keeps an incomplete frame between calls, so one recv may produce zero,
            // one or several messages.
            reader_.feed(buffer.data(), static_cast<std::size_t>(n), arrived);
        } catch (const wire_error& e) {
            // The frames before the fault still count; the stream is lost after it.
            for (wire_message& w : arrived)
                handle(std::move(w));
            server_.add_error("connection " + std::to_string(index_) + ": framing: " + e.what());
            close_socket(close_mode::fin);
            break;
        }
        // Stops if a handler closed the connection, leaving the remaining messages unhandled.
        for (wire_message& w : arrived) {
            handle(std::move(w));
            if (fd_ < 0)
                break;
        }
    }
}

int connection::poll_timeout() {
    std::lock_guard<std::mutex> lock(task_mutex_);
    // -1 makes poll wait without limit until a socket event or a wake.
    if (tasks_.empty())
        return -1;
    auto wait = tasks_.begin()->first - std::chrono::steady_clock::now();
    if (wait <= wait.zero())
        return 0;
    // Rounding up avoids a spin on waits under one millisecond: 0.4 ms becomes 1 and 2.1 ms
    // becomes 3.
    return static_cast<int>(std::chrono::ceil<milliseconds>(wait).count());
}

// Takes one task at a time under task_mutex_ and runs it with the lock released, since an action
// may call post(), which takes that mutex again. Stops as soon as the socket is closed, leaving
// later tasks unrun.
void connection::run_due_tasks() {
    while (fd_ >= 0) {
        std::function<void(connection&)> action;
        {
            std::lock_guard<std::mutex> lock(task_mutex_);
            if (tasks_.empty() || tasks_.begin()->first > std::chrono::steady_clock::now())
                return;
            action = std::move(tasks_.begin()->second);
            tasks_.erase(tasks_.begin());
        }
        try {
            action(*this);
        } catch (const std::exception& e) {
            // A throwing action is recorded as a server error, and the remaining due tasks still
            // run.
            server_.add_error("connection " + std::to_string(index_) + ": posted action: " + e.what());
        }
    }
}

void connection::handle(wire_message w) {
    client_message m = decode_client_message(std::move(w));
    m.connection = index_;
    // A message with a decode error is recorded but is still answered, handed to the handler and
    // logged.
    if (!m.decode_error.empty())
        server_.add_error("connection " + std::to_string(index_) + ": client message kind " +
                          std::to_string(m.kind) + ": " + m.decode_error);

    message_handler handler;
    {
        std::lock_guard<std::mutex> lock(server_.mutex_);
        // The handler is copied under the lock and called without it, so a handler may call
        // methods that take the server mutex, such as is_open.
        handler = server_.handler_;
        if (m.kind == client_kind::hello)
            hello_ = m.hello;
        if (m.kind == client_kind::logon)
            logon_ = m.logon;
    }
    // Hello and logon are answered before the handler sees the message.
    if (m.kind == client_kind::hello)
        answer_hello();
    if (m.kind == client_kind::logon) {
        milliseconds delay;
        {
            std::lock_guard<std::mutex> lock(server_.mutex_);
            delay = server_.logon_delay_;
        }
        if (delay.count() > 0) {
            std::uint64_t reqid = m.logon.reqid;
            // A delayed logon answer runs later on this reader thread. Only the reqid is captured.
            post([reqid](connection& c) { c.answer_logon(reqid); }, delay);
        } else {
            answer_logon(m.logon.reqid);
        }
    }
    if (handler) {
        try {
            // A throwing handler is recorded as an error and does not stop the connection.
            handler(*this, m);
        } catch (const std::exception& e) {
            server_.add_error("connection " + std::to_string(index_) + ": handler: " + e.what());
        }
    }

    // Counting and logging happen after the handler, so a test that waits for this message also
    // sees whatever the handler already sent in reply.
    std::lock_guard<std::mutex> lock(server_.mutex_);
    ++counts_[m.kind];
    ++server_.counts_[m.kind];
    if (server_.keep_messages_)
        server_.log_.push_back(std::move(m));
    server_.changed();
}

void connection::answer_hello() {
    hello_reply r;
    {
        std::lock_guard<std::mutex> lock(server_.mutex_);
        r = server_.hello_reply_;
    }
    // "none" sends nothing. Each other case varies the protocol name, the version or both.
    switch (r) {
    case hello_reply::valid: send(server_hello("QUIBV2", 1)); break;
    case hello_reply::none: break;
    case hello_reply::wrong_protocol: send(server_hello("QUIBV1", 1)); break;
    case hello_reply::version_zero: send(server_hello("QUIBV2", 0)); break;
    case hello_reply::wrong_both: send(server_hello("QUIBV1", 0)); break;
    }
}

void connection::answer_logon(std::uint64_t reqid) {
    logon_reply r;
    std::uint64_t status;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(server_.mutex_);
        r = server_.logon_reply_;
        status = server_.refuse_status_;
        text = server_.refuse_text_;
    }
    // ignore sends nothing. logged_on_ and the logon count change only when the accept reply was
    // actually written.
    if (r == logon_reply::refuse) {
        send(logon_refused(reqid, status, text));
    } else if (r == logon_reply::accept && send(logon_ok(reqid))) {
        std::lock_guard<std::mutex> lock(server_.mutex_);
        logged_on_ = true;
        ++server_.logons_;
        server_.changed();
    }
}

// The caller holds write_mutex_. A partial send advances the data and loops until all bytes are
// written, counting each written byte in bytes_sent_. MSG_NOSIGNAL turns a peer that has gone into
// an error instead of a SIGPIPE.
bool connection::write_locked(const std::uint8_t* p, std::size_t n) {
    if (fd_ < 0)
        return false;
    while (n > 0) {
        ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (k > 0) {
            p += k;
            n -= static_cast<std::size_t>(k);
            bytes_sent_ += static_cast<std::uint64_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A close request ends the wait for room.
            pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return false;
            if (fds[1].revents)
                return false;
            continue;
        }
        // Any other error, or a zero-byte send, ends the write with false.
        return false;
    }
    return true;
}

bool connection::send(const message& m, const frame_style& style) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    frame_style s = style;
    // A message id is assigned only when the caller left it unset (negative) and the payload
    // exceeds max_part. Ids cycle 0..127, so id 127 is followed by 0. Assigning under write_mutex_
    // keeps the id order the same as the order on the wire.
    if (s.message_id < 0 && m.payload.size() > s.max_part) {
        s.message_id = next_message_id_;
        next_message_id_ = (next_message_id_ + 1) % 128;
    }
    bytes frames = encode(m, s);
    return write_locked(frames.data(), frames.size());
}

bool connection::send_raw(const bytes& b) { return send_raw(b.data(), b.size()); }

bool connection::send_raw(const void* p, std::size_t n) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    return write_locked(static_cast<const std::uint8_t*>(p), n);
}

bool connection::stream(const bytes& block, std::size_t times) {
    // The lock is held across every repeat so no other message lands between the blocks.
    std::lock_guard<std::mutex> lock(write_mutex_);
    for (std::size_t i = 0; i < times; ++i)
        if (!write_locked(block.data(), block.size()))
            return false;
    return true;
}

void connection::post(std::function<void(connection&)> action, milliseconds delay) {
    {
        std::lock_guard<std::mutex> lock(task_mutex_);
        // Callable from any thread. A zero delay makes the task due on the reader's next turn.
        tasks_.emplace(std::chrono::steady_clock::now() + delay, std::move(action));
    }
    // Waking the reader makes it recompute its poll timeout, which matters when the new task is
    // due earlier than the ones already queued.
    signal_fd(wake_fd_);
}

void connection::request_close(close_mode mode) {
    int none = int(close_mode::none);
    // Only the first close request sets the mode: a reset requested after a close stays FIN.
    close_request_.compare_exchange_strong(none, int(mode));
    signal_fd(stop_fd_);  // also frees a sender waiting for room
}

void connection::close_socket(close_mode mode) {
    {
        // Closing under write_mutex_ means no writer is using the fd while it closes. Setting fd_
        // to -1 makes later sends return false.
        std::lock_guard<std::mutex> lock(write_mutex_);
        if (fd_ < 0)
            return;
        if (mode == close_mode::rst)
            set_reset_on_close(fd_);
        ::close(fd_);
        fd_ = -1;
    }
    std::lock_guard<std::mutex> lock(server_.mutex_);
    // open_ changes under the server mutex, and changed() wakes the wait_closed waiters.
    open_ = false;
    server_.changed();
}

void connection::close() {
    request_close(close_mode::fin);
    // On the reader thread the socket is closed directly, since waiting there would block the very
    // thread that must close it. Other threads wait for the reader thread, which is bounded by
    // wait_closed's timeout.
    if (on_reader_thread())
        close_socket(close_mode::fin);
    else
        wait_closed();
}

void connection::reset() {
    request_close(close_mode::rst);
    if (on_reader_thread())
        close_socket(close_mode::rst);
    else
        wait_closed();
}

bool connection::is_open() const {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    return open_;
}

bool connection::wait_closed(milliseconds timeout) const {
    // A connection recorded with fd -1 was never open, so this returns at once.
    return server_.wait_until([this] { return !is_open(); }, timeout);
}

// Filters the server's log, which is empty unless set_keep_messages(true) was in force when the
// messages arrived.
std::vector<client_message> connection::messages() const {
    std::vector<client_message> out;
    std::lock_guard<std::mutex> lock(server_.mutex_);
    for (const client_message& m : server_.log_)
        if (m.connection == index_)
            out.push_back(m);
    return out;
}

std::vector<client_message> connection::messages(unsigned kind) const {
    std::vector<client_message> out;
    std::lock_guard<std::mutex> lock(server_.mutex_);
    for (const client_message& m : server_.log_)
        if (m.connection == index_ && m.kind == kind)
            out.push_back(m);
    return out;
}

std::size_t connection::message_count(unsigned kind) const {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    // counts_ is kept whether or not messages are logged.
    auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
}

bool connection::wait_messages(unsigned kind, std::size_t n, milliseconds timeout) const {
    return server_.wait_until([&] { return message_count(kind) >= n; }, timeout);
}

hello_fields connection::hello() const {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    return hello_;
}

logon_fields connection::logon() const {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    return logon_;
}

bool connection::logged_on() const {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    return logged_on_;
}

bytes connection::received_bytes() const {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    return received_;
}

std::uint64_t connection::bytes_sent() const { return bytes_sent_.load(); }

// ---- test_server

test_server::test_server(std::uint16_t port) : test_server(port, nullptr) {}

// The listener is opened before the accept thread starts. With port 0 the system picks a port, and
// open_listener stores it in port_.
test_server::test_server(std::uint16_t port, message_handler handler) : port_(port), handler_(std::move(handler)) {
    stop_fd_ = make_eventfd();
    wake_fd_ = make_eventfd();
    listen_fd_ = open_listener();
    accept_thread_ = std::thread(&test_server::accept_loop, this);
}

test_server::~test_server() {
    // The accept thread is stopped first so no connection is added during teardown. All
    // connections are then asked to close before any is joined, so they shut down in parallel.
    signal_fd(stop_fd_);
    accept_thread_.join();
    std::vector<std::shared_ptr<connection>> all = connections();
    for (auto& c : all)
        if (c->thread_.joinable())
            c->request_close(connection::close_mode::fin);
    for (auto& c : all)
        if (c->thread_.joinable())
            c->thread_.join();
    close_fd(listen_fd_);
    close_fd(stop_fd_);
    close_fd(wake_fd_);
}

int test_server::open_listener() {
    // Listens on loopback only. SO_REUSEADDR lets resume_listening bind the same port again after
    // stop_listening.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    socklen_t size = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        std::string error = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("listening on 127.0.0.1:" + std::to_string(port_) + ": " + error);
    }
    // After the first call port_ holds the actual port, so a later reopen uses that port rather
    // than 0.
    port_ = ntohs(a.sin_port);
    return fd;
}

// Each turn reconciles the listener with want_listening_ under the mutex. In hold mode the
// listener is not polled, so pending clients wait in the backlog.
void test_server::accept_loop() {
    for (;;) {
        bool poll_listener;
        std::string error;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!want_listening_ && listen_fd_ >= 0) {
                close_fd(listen_fd_);
                listening_ = false;
                changed();
            } else if (want_listening_ && listen_fd_ < 0) {
                try {
                    listen_fd_ = open_listener();
                    listening_ = true;
                } catch (const std::exception& e) {
                    // Clearing want_listening_ ends resume_listening's wait. The error text
                    // records the cause.
                    want_listening_ = false;  // stops the waiter; the error tells why
                    errors_.push_back(e.what());
                }
                changed();
            }
            poll_listener = listen_fd_ >= 0 && accept_mode_ != accept_mode::hold;
        }
        pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        // With poll_listener false only the two eventfds are polled, so a listen_fd_ of -1 is
        // never handed to poll.
        if (::poll(fds, poll_listener ? 3 : 2, -1) < 0 && errno != EINTR) {
            add_error("poll: " + std::string(std::strerror(errno)));
            return;
        }
        if (fds[0].revents)
            return;
        if (fds[1].revents)
            drain_fd(wake_fd_);
        if (poll_listener && fds[2].revents)
            accept_one();
    }
}

void test_server::accept_one() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;  // the client gave up meanwhile, or a spurious wake
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mutex_);
    // Any mode other than serve still records a connection, with fd -1 and no thread, so counts
    // and waits see each attempt. reset mode closes with RST; the other non-serve modes close with
    // FIN.
    if (accept_mode_ != accept_mode::serve) {
        if (accept_mode_ == accept_mode::reset)
            set_reset_on_close(fd);
        ::close(fd);
        fd = -1;
    }
    // The index is the vector size before the push, so connections are numbered 0, 1, 2 in order
    // of acceptance.
    std::shared_ptr<connection> c(new connection(*this, connections_.size(), fd));
    connections_.push_back(c);
    if (fd >= 0)
        c->start();
    changed();
}

// Callers hold mutex_. The generation counter lets wait_until notice changes that happen while it
// evaluates its predicate unlocked.
void test_server::changed() {
    ++generation_;
    cv_.notify_all();
}

void test_server::add_error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(text);
    changed();
}

std::string test_server::address(const std::string& service) const {
    std::string entry = "127.0.0.1:" + std::to_string(port_);
    return service.empty() ? entry : service + "@" + entry;
}

void test_server::on_message(message_handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void test_server::set_hello_reply(hello_reply r) {
    std::lock_guard<std::mutex> lock(mutex_);
    hello_reply_ = r;
}

void test_server::accept_logons() {
    std::lock_guard<std::mutex> lock(mutex_);
    logon_reply_ = logon_reply::accept;
}

void test_server::refuse_logons(std::uint64_t status, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    logon_reply_ = logon_reply::refuse;
    refuse_status_ = status;
    refuse_text_ = text;
}

void test_server::ignore_logons() {
    std::lock_guard<std::mutex> lock(mutex_);
    logon_reply_ = logon_reply::ignore;
}

void test_server::set_logon_delay(milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    logon_delay_ = delay;
}

void test_server::set_accept_mode(accept_mode mode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accept_mode_ = mode;
    }
    // The wake makes the accept loop re-read the mode, for example to start polling the listener
    // again after hold.
    signal_fd(wake_fd_);
}

void test_server::stop_listening() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        want_listening_ = false;
    }
    signal_fd(wake_fd_);
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits at most default_wait for the accept thread to close the listener.
    cv_.wait_for(lock, default_wait, [this] { return !listening_; });
}

void test_server::resume_listening() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        want_listening_ = true;
    }
    signal_fd(wake_fd_);
    std::unique_lock<std::mutex> lock(mutex_);
    // Also stops waiting when reopening failed, since the accept loop then clears want_listening_.
    cv_.wait_for(lock, default_wait, [this] { return listening_ || !want_listening_; });
}

void test_server::set_keep_messages(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Affects only messages that arrive afterwards.
    keep_messages_ = keep;
}

std::size_t test_server::connection_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

std::size_t test_server::open_connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : connections_)
        n += c->open_ ? 1 : 0;
    return n;
}

std::size_t test_server::logon_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logons_;
}

std::shared_ptr<connection> test_server::connection_at(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An index out of range gives nullptr.
    return index < connections_.size() ? connections_[index] : nullptr;
}

std::shared_ptr<connection> test_server::last_connection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.empty() ? nullptr : connections_.back();
}

std::vector<std::shared_ptr<connection>> test_server::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::size_t test_server::message_count(unsigned kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
}

std::vector<client_message> test_server::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::vector<client_message> test_server::messages(unsigned kind) const {
    std::vector<client_message> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const client_message& m : log_)
        if (m.kind == kind)
            out.push_back(m);
    return out;
}

bool test_server::wait_until(const std::function<bool()>& pred, milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The generation is read before the unlocked predicate runs, so a change made while pred
        // runs shows up as a new generation and no wakeup is lost. pred runs without the lock
        // because it usually calls methods that lock mutex_.
        std::uint64_t seen = generation_;
        lock.unlock();
        if (pred())
            return true;
        lock.lock();
        if (!cv_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
            lock.unlock();
            // On timeout the predicate is checked once more, so a condition that became true at
            // the last moment still counts.
            return pred();
        }
    }
}

bool test_server::wait_connections(std::size_t n, milliseconds timeout) const {
    return wait_until([&] { return connection_count() >= n; }, timeout);
}

bool test_server::wait_logons(std::size_t n, milliseconds timeout) const {
    return wait_until([&] { return logon_count() >= n; }, timeout);
}

bool test_server::wait_messages(unsigned kind, std::size_t n, milliseconds timeout) const {
    return wait_until([&] { return message_count(kind) >= n; }, timeout);
}

// n counts from 1: n = 2 returns the second logged message of that kind. It sees only messages
// kept while set_keep_messages(true) was in force.
bool test_server::wait_message(unsigned kind, std::size_t n, client_message& out, milliseconds timeout) const {
    return wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            std::size_t seen = 0;
            for (const client_message& m : log_)
                if (m.kind == kind && ++seen == n) {
                    out = m;
                    return true;
                }
            return false;
        },
        timeout);
}

void test_server::close_all() {
    // Works on a copy of the list so mutex_ is not held while each close waits for its reader
    // thread.
    for (auto& c : connections())
        c->close();
}

void test_server::reset_all() {
    for (auto& c : connections())
        c->reset();
}

std::vector<std::string> test_server::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

}}}
