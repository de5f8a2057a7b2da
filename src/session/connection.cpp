// The connection loop over the server list, one connection attempt (name
// lookup, TCP connect, proxy, hello and log-on) and the synchronous wait
// for the log-on reply.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "client/traffic_statistics.h"
#include "platform/platform.h"
#include "request/request_impl.h"
#include "session/session_impl.h"
#include "session/sha1.h"
#include "session/stack_buffer.h"

namespace zorv { namespace quib { namespace client {

namespace {

using boost::asio::ip::tcp;
using steady = std::chrono::steady_clock;

constexpr int protocol_version = 1;
constexpr std::size_t hello_length = 39;
constexpr std::size_t logon_buffer_size = 1000;
// Blocking waits of an attempt look at destroying this often.
constexpr std::chrono::milliseconds wait_slice(50);
// Longest wait for the handlers of an earlier connection to finish.
constexpr std::chrono::seconds handler_drain_limit(20);

// A failure report to the host; the host's own exception goes no further,
// so that the loop always reaches its next entry.
void report_error(session_impl& session, const server_entry* server, int code, const char* text) {
    try {
        session.call_session_events([&](isession_events* e) { e->on_error(&session, server, code, text); });
    } catch (...) {
    }
}

// Outcome of one asynchronous TCP connect, shared with its handler: the
// attempt may stop waiting before the handler has run.
struct connect_outcome {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    boost::system::error_code error;
};

// Keeps a connection loop counted in active_work while it runs.
struct work_scope {
    session_impl& session;
    ~work_scope() {
        std::lock_guard<std::mutex> guard(session.work_lock);
        --session.active_work;
        session.work_done.notify_all();
    }
};

// Ends the count of one armed handler when it has run.
struct handler_scope {
    session_impl& session;
    ~handler_scope() {
        // Under the lock: once the count is seen at 0 the session may go.
        std::lock_guard<std::mutex> guard(session.work_lock);
        if (--session.pending_handlers == 0) session.work_done.notify_all();
    }
};

// Clears attempt_generation and the connect timer however an attempt ends,
// so that no stale expiry touches the next connection.
struct attempt_scope {
    session_impl& session;
    ~attempt_scope() {
        session.attempt_generation = 0;
        try {
            session.connect_timer.cancel();
        } catch (...) {
        }
    }
};

std::string trimmed(const char* text, std::size_t capacity) { return std::string(text, strnlen(text, capacity)); }

std::atomic<resolve_function> resolver_override{nullptr};

endpoint_list resolve(boost::asio::io_context& io, const std::string& host, int port) {
    if (resolve_function forced = resolver_override.load()) return forced(host, port);
    tcp::resolver resolver(io);
    endpoint_list endpoints;
    for (const auto& found : resolver.resolve(host, std::to_string(port), tcp::resolver::address_configured))
        endpoints.push_back(found.endpoint());
    return endpoints;
}

}  // namespace

void set_resolver_for_tests(resolve_function resolve) { resolver_override = resolve; }

std::string get_computer_name() { return platform::computer_name(); }

std::string ansi_to_utf8(const std::string& text) {
    const std::size_t n = text.size();
    if (n == 0) return std::string();
    const std::string converted = platform::ansi_to_utf8(text);
    stack_buffer<char, 2048> u8c(3 * n + 2);
    const std::size_t k = std::min(converted.size(), 3 * n);
    std::memcpy(u8c.data(), converted.data(), k);
    u8c.data()[k] = '\0';
    return std::string(u8c.data());
}

void session_impl::connect() {
    // From an event call of the attempt under way on this thread, which
    // holds attempt_lock: ignored without trying the lock again.
    if (attempt_holder.load() == std::this_thread::get_id()) return;
    // The loop blocks its thread for a whole attempt (lookup, connect, the
    // log-on wait) while workers must read the replies: from a host thread,
    // or from this session's own strand, it gets a thread of its own, so
    // that sessions connecting together never hold every worker. On another
    // worker it runs inside this call.
    const bool on_worker = io_service.get_executor().running_in_this_thread();
    if (!on_worker || strand.running_in_this_thread()) {
        try {
            start_work_thread(&session_impl::run_connect_loop);
            return;
        } catch (...) {
            // No thread to be had: a worker runs it.
        }
    }
    // Counted until the loop runs: a session is not deleted under a loop
    // that a worker is about to start.
    ++queued_connects;
    auto queued = [this] {
        bool run;
        {
            std::lock_guard<std::mutex> guard(work_lock);
            run = !destroying;
            if (run) ++active_work;
            --queued_connects;
            work_done.notify_all();
        }
        if (!run) return;
        work_scope counted{*this};
        run_connect_loop();
    };
    try {
        // Never inside this session's strand, which must read the log-on reply.
        if (strand.running_in_this_thread()) {
            boost::asio::post(io_service, queued);
        } else {
            boost::asio::dispatch(io_service, queued);
        }
    } catch (...) {
        --queued_connects;
        throw;
    }
}

void session_impl::connect_loop() {
    {
        std::lock_guard<std::mutex> guard(work_lock);
        if (destroying) return;
        ++active_work;
    }
    work_scope counted{*this};
    run_connect_loop();
}

void session_impl::run_connect_loop() {
    try {
        if (auto hook = connect_loop_starts_for_tests.load()) hook(*this);
        // One attempt at a time; a connect while a loop or a reconnection
        // runs, or while connected, is ignored.
        std::unique_lock<std::mutex> attempt(attempt_lock, std::try_to_lock);
        if (!attempt.owns_lock() || !closed) return;
        attempt_holder_scope holder{attempt_holder};

        int last_code = -1;
        first_connect = true;
        server_index = 0;
        while (server_index < static_cast<int>(servers.size())) {
            if (destroying) break;
            const server_entry* entry = &servers[static_cast<std::size_t>(server_index)];
            try {
                if (connect_server()) return;
                if (destroying) {
                    close();
                    break;
                }
                report_error(*this, entry, 7, "Timeout");
                last_code = 7;
            } catch (const quib_exception& e) {
                report_error(*this, entry, e.get_code(), e.get_message());
                last_code = e.get_code();
                close();
            } catch (...) {
                if (connect_timed_out_event.wait(0)) {
                    report_error(*this, entry, 7, "Timeout");
                    close();
                } else {
                    report_error(*this, entry, status_unhandled, "Unhandled exception");
                    close();
                    return;
                }
            }
            ++server_index;
        }
        if (destroying) return;

        if (reconnect_interval >= 1) {
            server_index = -1;
            log_line(1, format_line("Reconnecting in %1%s", reconnect_interval));
            arm_reconnect_timer();
        } else if (!(servers.size() == 1 && last_code != -1)) {
            report_error(*this, &servers.back(), 3, "Connect failed to any of the servers");
        }
    } catch (...) {
        // The network never ends the worker, nor the process.
    }
}

bool session_impl::connect_server() {
    const server_entry* entry = &servers[static_cast<std::size_t>(server_index)];

    // Handlers of the previous connection (left queued by a close inside the
    // strand) finish before this one touches the socket and the flags. A
    // reconnection armed meanwhile is not waited for: the connection loop
    // goes on with its next entry at once.
    {
        std::unique_lock<std::mutex> guard(work_lock);
        const steady::time_point limit = steady::now() + handler_drain_limit;
        while (pending_handlers.load() != pending_reconnect_waits && !destroying && !io_service.stopped() &&
               steady::now() < limit)
            work_done.wait_for(guard, wait_slice);
    }

    // Left by a close that could not wait for the last read handler.
    release_message_parts();
    release_retired_field_sets();

    // The events are cleared before the timer is armed: a time-out of 0 may
    // fire at once and must not be lost.
    const std::uint32_t generation = ++connection_generation;
    // Nothing more comes for the ids that the ended connection kept.
    release_held_ids();
    reply_event.reset();
    connect_timed_out_event.reset();
    tick_stopped_event.reset();
    read_stopped_event.reset();
    reset_frame_parser();
    {
        // Under the lock that a failed write counts under: a write that
        // failed on the lost connection never counts against this one.
        std::lock_guard<std::mutex> guard(write_lock);
        terminations = 0;
        online = false;
    }
    read_aborted = false;
    connected = false;
    closing = false;

    attempt_generation = generation;
    attempt_scope attempt{*this};
    const int timeout_seconds = connect_timeout.load();
    const steady::time_point connect_deadline = steady::now() + std::chrono::seconds(std::max(timeout_seconds, 0));
    connect_timer.expires_after(std::chrono::seconds(timeout_seconds));
    ++pending_handlers;
    try {
        connect_timer.async_wait(
            boost::asio::bind_executor(strand, [this, generation](const boost::system::error_code& error) {
                handler_scope done{*this};
                if (generation != attempt_generation.load()) return;
                on_connect_timeout(error);
            }));
    } catch (...) {
        --pending_handlers;
        throw;
    }

    const bool reconnecting = !first_connect;
    call_session_events([&](isession_events* e) { e->on_connecting(this, entry, reconnecting); });

    std::string addr;
    int port;
    std::string oaddr;
    if (proxy) {
        const std::string proxy_host = trimmed(proxy->host, sizeof(proxy->host));
        log_line(1, format_line("Connecting to %1% via proxy %2%:%3%", entry->address, proxy_host, proxy->port));
        addr = proxy_host;
        port = proxy->port;
        oaddr = proxy_host;
    } else {
        log_line(1, format_line("Connecting to %1%", entry->address));
        addr = entry->host;
        port = entry->port;
        oaddr = entry->address;
    }
    last_activity = platform::wall_clock();
    if (destroying) return false;

    endpoint_list endpoints;
    try {
        endpoints = resolve(io_service, addr, port);
    } catch (...) {
        log_line(3, "Dns resolve failed");
        throw_quib_exception(3, "Dns resolve failed");
    }

    // Each endpoint in turn until one accepts. The connect is asynchronous so
    // that the time-out (or the session's destruction) can cut it short: the
    // connect in progress then fails and the next endpoint is still tried;
    // one that accepts after the time-out only makes the attempt end as
    // timed out below. Past the time-out each endpoint has a window of the
    // same length (at least a second).
    boost::system::error_code result = boost::asio::error::host_not_found;
    {
        // The loop keeps the deadline itself: a connect timer that fires late
        // (workers busy) must not cut short the connect to the next endpoint.
        struct trying_scope {
            session_impl& session;
            explicit trying_scope(session_impl& s) : session(s) { mark(true); }
            ~trying_scope() { mark(false); }
            void mark(bool on) {
                std::lock_guard<std::mutex> guard(session.write_lock);
                session.trying_endpoints = on;
            }
        } trying{*this};
        for (const tcp::endpoint& candidate : endpoints) {
            if (!result || destroying) break;
            auto outcome = std::make_shared<connect_outcome>();
            {
                std::lock_guard<std::mutex> guard(write_lock);
                boost::system::error_code ignored;
                socket.close(ignored);
                socket.async_connect(candidate, [outcome](const boost::system::error_code& error) {
                    std::lock_guard<std::mutex> lock(outcome->mutex);
                    outcome->error = error;
                    outcome->done = true;
                    outcome->done_signal.notify_all();
                });
            }
            if (auto hook = connect_issued_for_tests.load()) {
                hook(*this, [outcome] {
                    std::lock_guard<std::mutex> lock(outcome->mutex);
                    return outcome->done;
                });
            }
            const steady::time_point limit =
                std::max(connect_deadline, steady::now() + std::chrono::seconds(std::max(timeout_seconds, 1)));
            std::unique_lock<std::mutex> lock(outcome->mutex);
            while (!outcome->done) {
                const steady::time_point now = steady::now();
                const bool past_deadline = now >= connect_deadline;
                if (past_deadline && !destroying) {
                    // The timer may be starved of workers: the attempt keeps its
                    // own deadline.
                    connect_timed_out_event.set();
                }
                if (destroying || now >= limit) {
                    lock.unlock();
                    {
                        std::lock_guard<std::mutex> guard(write_lock);
                        boost::system::error_code ignored;
                        socket.cancel(ignored);
                    }
                    lock.lock();
                    // The cancelled connect completes with its error.
                    outcome->done_signal.wait_for(lock, std::chrono::seconds(1), [&] { return outcome->done; });
                    break;
                }
                outcome->done_signal.wait_until(lock, std::min({now + wait_slice, past_deadline ? limit : connect_deadline}));
            }
            result = outcome->done ? outcome->error : boost::system::error_code(boost::asio::error::timed_out);
        }
    }
    if (destroying) {
        std::lock_guard<std::mutex> guard(write_lock);
        boost::system::error_code ignored;
        socket.close(ignored);
        return false;
    }
    if (result) {
        log_line(3, format_line("Connect to %1% failed", oaddr));
        throw_quib_exception(3, format_line("Connect to %1% failed", oaddr));
    }

    auto close_socket = [this] {
        std::lock_guard<std::mutex> guard(write_lock);
        boost::system::error_code ignored;
        socket.close(ignored);
    };
    // The time-out bounds the whole attempt also when its handler runs late
    // (workers busy, or a time-out of 0 or below, which has expired as it
    // was armed): past the deadline no attempt goes on to its log-on.
    auto timed_out = [&] {
        if (steady::now() >= connect_deadline) connect_timed_out_event.set();
        return connect_timed_out_event.wait(0) || destroying;
    };
    if (timed_out()) {
        close_socket();
        return false;
    }
    if (proxy) {
        connect_proxy(entry);
        if (timed_out()) {
            close_socket();
            return false;
        }
    }

    {
        // Under close_lock, so that a close sees the connection either not
        // yet open or open with its read loop and tick armed.
        critical_section::scoped_lock guard(close_lock);
        if (destroying) {
            close_socket();
            return false;
        }
        closed = false;
        open_socket = socket.native_handle();
        {
            // Writes wait for room themselves; set here, before the read is
            // armed, so that no writer changes the socket's mode under it.
            std::lock_guard<std::mutex> write_guard(write_lock);
            boost::system::error_code ignored;
            socket.non_blocking(true, ignored);
        }
        log_line(1, format_line("Connected to %1%", entry->address));
        start_read(generation);
        connected = true;
        arm_tick(generation);
    }
    add_traffic_statistics(0, 0, 0, 1, 0);
    log_line(1, format_line("Logging on as %1%", entry->user));

    const std::uint64_t id = ids.allocate();
    std::shared_ptr<request_impl> logon;
    try {
        logon = std::make_shared<request_impl>(io_service, this, id, "login", format_table, 0, nullptr, false);
    } catch (...) {
        ids.release(id);
        throw;
    }
    try {
        {
            critical_section::scoped_lock guard(requests_lock);
            register_request(id, logon);
            logon_request = logon;
        }
        critical_section::scoped_lock wait_guard(sync_lock);
        // Cleared before the hello: a server hello that fails the check
        // while the log-on is still being written must end the wait.
        begin_sync_wait();

        fixed_message_buffer<logon_buffer_size> message;
        char hello[hello_length + 1];
        std::snprintf(hello, sizeof(hello), "QUIBV2%03d%-30.30s", protocol_version, entry->service);
        message.put_bytes(hello, hello_length);
        set_frame_header(message, frame_first_part | frame_last_part, kind_hello, -1);
        write(message, write_origin::connection);
        message.clear();

        try {
            message.put_uvarint(id);
            message.put_uvarint(1);
            message.put_string(ansi_to_utf8(entry->user));
            message.put_string(ansi_to_utf8(sha1_hex(entry->password)));
            message.put_string(get_computer_name());
            message.put_string(std::string());
            message.put_string(client->get_application_id());
            message.put_string(client->get_library_id());
        } catch (const quib_exception&) {
            // The user name, computer name and identification texts must fit
            // the message; nothing is sent past its buffer.
            log_line(3, "Login message too long");
            throw_quib_exception(2, "Login message too long");
        }
        set_frame_header(message, frame_first_part | frame_last_part, kind_logon, -1);
        write(message, write_origin::connection);
        wait_sync_reply();

        bool received;
        std::int64_t code;
        std::string text;
        {
            std::lock_guard<std::mutex> reply_guard(sync_reply_lock);
            received = sync_reply.received;
            code = sync_reply.code;
            text = sync_reply.text;
            sync_reply.received = false;
        }
        if (!received) {
            log_line(3, format_line("no response (login %1%)", id));
            throw_quib_exception(3, format_line("no response (login %1%)", id));
        }
        if (code != 0) {
            log_line(3, format_line("Login failed: %1% %2%", code, peer_log_text(text)));
            throw_quib_exception(3, text.empty() ? std::string("Login failed") : text);
        }

        if (auto hook = logon_accepted_for_tests.load()) hook(*this);
        bool lost;
        {
            // From here the host's requests may go out on this connection,
            // unless its loss has begun: being closed, or a disconnection
            // already telling the host before its close. A loss noticed
            // while on_logged_on runs is told after it.
            std::lock_guard<std::mutex> guard(write_lock);
            std::lock_guard<std::mutex> lost_guard(lost_lock);
            // A failed write (counted under this lock) or the server's
            // termination has lost it too, whether or not the read loop has
            // noticed yet.
            lost = closing || closed || terminations != 0 || lost_generation == generation;
            if (!lost) {
                online = true;
                disconnect_reported = true;
            }
        }
        if (lost) {
            // Gone as its answer came: the attempt fails as one whose
            // connection closed before the answer.
            log_line(3, format_line("no response (login %1%)", id));
            throw_quib_exception(3, format_line("no response (login %1%)", id));
        }
        log_line(1, "Login complete");
        logged_on = true;
        call_session_events([&](isession_events* e) { e->on_logged_on(this, entry, reconnecting); });
        disconnect_reported = false;
        if (!online) {
            try {
                report_disconnected();
            } catch (...) {
                // The log-on stands; the read loop ends the lost connection.
            }
        }
        first_logon = first_connect;
        first_connect = false;
        connect_timer.cancel();
    } catch (...) {
        {
            std::lock_guard<std::mutex> reply_guard(sync_reply_lock);
            sync_reply.received = false;
        }
        remove_request(logon);
        throw;
    }
    // Normally the log-on response has unregistered it already.
    remove_request(logon);
    return true;
}

void session_impl::on_connect_timeout(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    connect_timed_out_event.set();
    // Cancel and shut down rather than close: the attempt's thread may still
    // use the socket, and closes it itself once it sees the event. A pending
    // read ends at once, a blocking proxy exchange fails. The TCP connects
    // are cut short by the attempt itself.
    std::lock_guard<std::mutex> guard(write_lock);
    if (trying_endpoints) return;
    boost::system::error_code ignored;
    socket.cancel(ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void session_impl::begin_sync_wait() {
    {
        std::lock_guard<std::mutex> guard(sync_reply_lock);
        sync_reply.received = false;
        // A wake without a status (a close, a logged-off message) fails the
        // log-on rather than passing for an acceptance.
        sync_reply.code = -1;
        sync_reply.text.clear();
    }
    reply_event.reset();
}

void session_impl::wake_sync_reply(std::int64_t code, const std::string& text, bool keep_failure) {
    {
        std::lock_guard<std::mutex> guard(sync_reply_lock);
        if (!(keep_failure && sync_reply.received && sync_reply.code != 0)) {
            sync_reply.code = code;
            sync_reply.text = text;
            sync_reply.received = true;
        }
    }
    if (auto hook = sync_reply_woken_for_tests.load()) hook(*this);
    reply_event.set();
}

void session_impl::wait_sync_reply() {
    const std::int64_t limit_ms = static_cast<std::int64_t>(request_timeout.load()) * 1000;
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(std::max<std::int64_t>(limit_ms, 0));
    for (;;) {
        const steady::time_point now = steady::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const auto slice = std::max(std::min(left, std::chrono::milliseconds(wait_slice)), std::chrono::milliseconds(0));
        if (reply_event.wait(static_cast<int>(slice.count()))) return;
        // A session being destroyed ends the wait as one without a reply.
        if (destroying) return;
        if (steady::now() >= deadline) throw_quib_exception(7, "Timeout");
    }
}

void session_impl::send_and_wait(message_buffer& message) {
    critical_section::scoped_lock guard(sync_lock);
    begin_sync_wait();
    // The log-on's wait: its message is the connection's own.
    write(message, write_origin::connection);
    wait_sync_reply();
}

void session_impl::stop_connection_work() {
    std::unique_lock<std::mutex> guard(work_lock);
    destroying = true;
    events = nullptr;
    reply_event.set();
    // Also the handlers still queued for this session (cancelled timers, the
    // last read of a connection closed inside the strand), unless nothing
    // will ever run them.
    const steady::time_point limit = steady::now() + std::chrono::seconds(10);
    while (!(active_work == 0 && ((pending_handlers.load() == 0 && queued_connects.load() == 0) ||
                                  io_service.stopped())) &&
           steady::now() < limit)
        work_done.wait_for(guard, wait_slice);
}

}}}
