#ifndef QUIB_TESTS_SUPPORT_TEST_SERVER_H
#define QUIB_TESTS_SUPPORT_TEST_SERVER_H

// A server that speaks the service's side of the protocol on 127.0.0.1, for
// integration tests, benchmarks and the demo. One thread accepts; each
// connection has a thread of its own that reads, answers the hello and the
// log-on by the server's settings, calls the test's handler for every client
// message and runs posted actions. Sends may come from any thread.
//
//   test_server server;                       // listening on server.port()
//   server.on_message([](connection& c, const client_message& m) {
//       if (m.is_field_set_request()) c.send(field_set_reply(m.request.reqid, fields));
//   });
//   ... connect a session to server.address() ...
//   ASSERT_TRUE(server.wait_logons(1));
//   EXPECT_TRUE(server.errors().empty());    // nothing malformed came in

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/client_messages.h"
#include "support/server_messages.h"
#include "support/wire.h"

namespace zorv { namespace quib { namespace test_support {

class test_server;

using milliseconds = std::chrono::milliseconds;
// Bound of the waits when none is given.
constexpr milliseconds default_wait{10000};

// How the server answers the client's hello.
enum class hello_reply {
    valid,           // "QUIBV2", version 1
    none,            // no server hello
    wrong_protocol,  // "QUIBV1", version 1
    version_zero,    // "QUIBV2", version 0
    wrong_both,      // "QUIBV1", version 0
};

// How the server answers the log-on.
enum class logon_reply { accept, refuse, ignore };

// What happens to a new TCP connection.
enum class accept_mode {
    serve,  // a connection with its thread
    close,  // accepted and closed at once (FIN)
    reset,  // accepted and reset at once (RST)
    hold,   // not accepted: left in the listen backlog
};

// One accepted socket. Owned by its server; handed to handlers by reference
// and to tests by shared pointer, which must not be used after the server
// is gone.
class connection {
public:
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    // Order of acceptance on its server, from 0.
    std::size_t index() const { return index_; }
    test_server& server() const { return server_; }

    // Frames and writes a message; payloads over style.max_part go in parts
    // under the connection's next message id unless the style names one.
    // False when the connection is closed or closes meanwhile.
    bool send(const message& m, const frame_style& style = {});
    // Writes bytes as they are (pre-encoded frames, broken frames, anything).
    bool send_raw(const bytes& b);
    bool send_raw(const void* p, std::size_t n);
    // Writes block `times` times under one lock: the fast path for streaming
    // pre-encoded frames as fast as the socket takes them.
    bool stream(const bytes& block, std::size_t times);

    // Runs action on the connection's thread after delay (0: as soon as it is
    // free). Actions run in order of their due time; dropped once closed.
    void post(std::function<void(connection&)> action, milliseconds delay = milliseconds(0));

    // Ends the connection with FIN (close) or RST (reset); returns once the
    // socket is closed. Safe from handlers and from any other thread.
    void close();
    void reset();

    bool is_open() const;
    bool wait_closed(milliseconds timeout = default_wait) const;

    // What came in on this connection (messages are kept unless the server's
    // set_keep_messages(false); counts always).
    std::vector<client_message> messages() const;
    std::vector<client_message> messages(unsigned kind) const;
    std::size_t message_count(unsigned kind) const;
    bool wait_messages(unsigned kind, std::size_t n, milliseconds timeout = default_wait) const;
    hello_fields hello() const;    // the last hello received
    logon_fields logon() const;    // the last log-on received
    bool logged_on() const;        // a successful log-on response went out
    bytes received_bytes() const;  // every byte received, for byte-exact checks
    std::uint64_t bytes_sent() const;

private:
    friend class test_server;
    enum class close_mode { none, fin, rst };

    connection(test_server& server, std::size_t index, int fd);
    void start();
    void run();
    void request_close(close_mode mode);
    void close_socket(close_mode mode);
    bool on_reader_thread() const;
    bool write_locked(const std::uint8_t* p, std::size_t n);
    void handle(wire_message w);
    void answer_hello();
    void answer_logon(std::uint64_t reqid);
    void run_due_tasks();
    int poll_timeout();

    test_server& server_;
    const std::size_t index_;
    std::thread thread_;
    int stop_fd_ = -1;  // eventfd: signalled once to close, never drained
    int wake_fd_ = -1;  // eventfd: new posted work
    std::atomic<int> close_request_{0};

    std::mutex write_mutex_;
    int fd_ = -1;  // closed only by close_socket under write_mutex_
    int next_message_id_ = 0;
    std::atomic<std::uint64_t> bytes_sent_{0};

    std::mutex task_mutex_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void(connection&)>> tasks_;

    frame_reader reader_;  // the connection's thread only

    // Guarded by the server's mutex.
    bool open_ = true;
    bool logged_on_ = false;
    hello_fields hello_;
    logon_fields logon_;
    bytes received_;
    std::map<unsigned, std::size_t> counts_;
};

using message_handler = std::function<void(connection&, const client_message&)>;

class test_server {
public:
    // Listens on 127.0.0.1 at port (0: an ephemeral one) and starts accepting.
    explicit test_server(std::uint16_t port = 0);
    // The same with the handler in place before the first accept: a server
    // restarted on the port of an earlier one misses no client message.
    test_server(std::uint16_t port, message_handler handler);
    // Closes every connection and joins every thread.
    ~test_server();
    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;

    std::uint16_t port() const { return port_; }
    // An address-list entry for this server: "[service@]127.0.0.1:port".
    std::string address(const std::string& service = "") const;

    // Called on the connection's thread for every client message, after the
    // built-in answer to a hello or log-on. Set it before clients connect.
    void on_message(message_handler handler);

    // Answers to hellos and log-ons received afterwards.
    void set_hello_reply(hello_reply r);
    void accept_logons();
    void refuse_logons(std::uint64_t status, const std::string& text = "");
    void ignore_logons();
    // The log-on answer goes out this long after the log-on arrived.
    void set_logon_delay(milliseconds delay);

    // New connections: served, closed, reset or left in the backlog.
    void set_accept_mode(accept_mode mode);
    // Closes the listening socket (connects are then refused) and opens it
    // again on the same port; both return once done.
    void stop_listening();
    void resume_listening();

    // Keep every message and received byte (the default); counts are kept
    // either way. Benchmarks turn it off.
    void set_keep_messages(bool keep);

    std::size_t connection_count() const;   // every accepted socket, refused ones included
    std::size_t open_connections() const;
    std::size_t logon_count() const;        // successful log-on responses sent
    std::shared_ptr<connection> connection_at(std::size_t index) const;
    std::shared_ptr<connection> last_connection() const;
    std::vector<std::shared_ptr<connection>> connections() const;

    std::size_t message_count(unsigned kind) const;  // over all connections
    std::vector<client_message> messages() const;    // in order of arrival
    std::vector<client_message> messages(unsigned kind) const;

    // Bounded waits; false on time-out.
    bool wait_connections(std::size_t n, milliseconds timeout = default_wait) const;
    bool wait_logons(std::size_t n, milliseconds timeout = default_wait) const;
    bool wait_messages(unsigned kind, std::size_t n, milliseconds timeout = default_wait) const;
    // The n-th (from 1) message of a kind, once it has arrived.
    bool wait_message(unsigned kind, std::size_t n, client_message& out, milliseconds timeout = default_wait) const;
    // Waits until pred() holds; pred is re-evaluated at every event of the
    // server (connection, message, close) and may call the server.
    bool wait_until(const std::function<bool()>& pred, milliseconds timeout = default_wait) const;

    void close_all();
    void reset_all();

    // Framing and decoding faults of client messages, handler exceptions,
    // socket failures: a passing test expects none.
    std::vector<std::string> errors() const;

private:
    friend class connection;

    void accept_loop();
    int open_listener();
    void accept_one();
    void add_error(const std::string& text);
    void changed();  // under mutex_: a new generation for the waiters

    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    int wake_fd_ = -1;
    std::thread accept_thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::uint64_t generation_ = 0;
    bool want_listening_ = true;
    bool listening_ = true;
    accept_mode accept_mode_ = accept_mode::serve;
    hello_reply hello_reply_ = hello_reply::valid;
    logon_reply logon_reply_ = logon_reply::accept;
    std::uint64_t refuse_status_ = 1;
    std::string refuse_text_;
    milliseconds logon_delay_{0};
    bool keep_messages_ = true;
    message_handler handler_;
    std::vector<std::shared_ptr<connection>> connections_;
    std::vector<client_message> log_;
    std::map<unsigned, std::size_t> counts_;
    std::size_t logons_ = 0;
    std::vector<std::string> errors_;
};

}}}

#endif
