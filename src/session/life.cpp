// The life of a connection: the read loop, the one-second session tick,
// disconnection, the close sequence and reconnection.
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/chrono.hpp>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "platform/platform.h"
#include "request/request_impl.h"
#include "session/session_impl.h"

namespace zorv { namespace quib { namespace client {

namespace {

constexpr int stop_wait_slice_ms = 50;
constexpr std::size_t resubscribe_at_once_limit = 30;

const server_entry* server_in_use(const session_impl& session) {
    const int index = session.server_index;
    if (index < 0 || static_cast<std::size_t>(index) >= session.servers.size()) return nullptr;
    return &session.servers[static_cast<std::size_t>(index)];
}

void report_error(session_impl& session, const server_entry* server, int code, const char* text) {
    try {
        session.call_session_events([&](isession_events* e) { e->on_error(&session, server, code, text); });
    } catch (...) {
    }
}

// Ends the count of one armed read or tick when its handler is done.
struct handler_scope {
    session_impl& session;
    ~handler_scope() {
        // Under the lock: once the count is seen at 0 the session may go.
        std::lock_guard<std::mutex> guard(session.work_lock);
        if (--session.pending_handlers == 0) session.work_done.notify_all();
    }
};

// Ends the count of the reconnect timer's wait when its handler is done.
struct reconnect_wait_scope {
    session_impl& session;
    ~reconnect_wait_scope() {
        std::lock_guard<std::mutex> guard(session.work_lock);
        --session.pending_reconnect_waits;
        if (--session.pending_handlers == 0) session.work_done.notify_all();
    }
};

// Waits for a handler to say that it stopped, at most close_wait_ms; not at
// all once the I/O service has stopped, since no handler runs any more.
// False when the handler may still be running.
bool wait_stopped(session_impl& session, win32_event& stopped) {
    const int limit = session_impl::close_wait_ms.load();
    for (int waited = 0; waited < limit; waited += stop_wait_slice_ms) {
        if (stopped.wait(stop_wait_slice_ms)) return true;
        // Nothing runs the handler: the service has stopped, or the strand
        // is held by a close waiting for this one.
        if (session.io_service.stopped() || session.strand_close_waiters.load() > 0) return true;
    }
    return stopped.wait(0);
}

// Completion of one read. A read armed by the previous one's handler is
// its continuation: data already waiting then completes on this thread,
// queued behind the current handler, instead of waking another worker.
// It runs in the session's strand (its associated executor).
struct read_handler {
    using executor_type = boost::asio::io_context::strand;

    session_impl* session;
    std::uint32_t generation;
    bool continuing;

    executor_type get_executor() const noexcept { return session->strand; }

    void operator()(const boost::system::error_code& error, std::size_t bytes) const {
        handler_scope done{*session};
        if (generation != session->connection_generation.load()) return;
        session->on_read(error, bytes);
    }
    friend bool asio_handler_is_continuation(read_handler* handler) { return handler->continuing; }
};

}  // namespace

void session_impl::start_read(std::uint32_t generation) {
    ++pending_handlers;
    try {
        socket.async_read_some(
            boost::asio::buffer(read_buffer, sizeof(read_buffer)),
            read_handler{this, generation, strand.running_in_this_thread()});
    } catch (...) {
        --pending_handlers;
        throw;
    }
}

void session_impl::arm_tick(std::uint32_t generation) {
    // The timer is shared with close on another thread: both touch it under
    // destroyed_requests_lock, which the tick holds while it re-arms.
    critical_section::scoped_lock guard(destroyed_requests_lock);
    ++pending_handlers;
    try {
        tick_timer.expires_after(std::chrono::seconds(1));
        tick_timer.async_wait(
            boost::asio::bind_executor(strand, [this, generation](const boost::system::error_code& error) {
                handler_scope done{*this};
                if (generation != connection_generation.load()) return;
                on_tick(error);
            }));
    } catch (...) {
        --pending_handlers;
        throw;
    }
}

void session_impl::arm_reconnect_timer() {
    std::lock_guard<std::mutex> guard(work_lock);
    if (destroying) return;
    // A wait still pending is cancelled: two disconnections within one
    // interval lead to one reconnection.
    reconnect_timer.expires_after(std::chrono::seconds(reconnect_interval));
    ++pending_handlers;
    ++pending_reconnect_waits;
    try {
        reconnect_timer.async_wait(boost::asio::bind_executor(strand, [this](const boost::system::error_code& error) {
            reconnect_wait_scope done{*this};
            on_reconnect_timer(error);
        }));
    } catch (...) {
        --pending_reconnect_waits;
        --pending_handlers;
        throw;
    }
}

void session_impl::on_read(const boost::system::error_code& error, std::size_t bytes) {
    try {
        if (closing) {
            read_stopped_event.set();
            return;
        }
        // The end of the stream arrives as an error here, not as 0 bytes.
        const bool ended = error == boost::asio::error::eof || (!error && bytes == 0);
        if (error && !ended) {
            read_aborted = true;
            read_stopped_event.set();
            disconnect("Communication error");
            return;
        }
        if (ended) {
            read_aborted = true;
            read_stopped_event.set();
            disconnect("Session disconnected");
            return;
        }
        if (terminations > 0) {
            // A session-termination message or a failed write: the chunk is
            // not parsed.
            read_stopped_event.set();
            disconnect("Close");
            return;
        }
        if (destroying) {
            read_stopped_event.set();
            return;
        }
        parse_frames(read_buffer, bytes);
    } catch (...) {
        // Message handlers keep their own failures; this is the frame layer
        // failing, so the connection is not trusted any further.
        read_stopped_event.set();
        try {
            disconnect("Communication error");
        } catch (...) {
        }
        return;
    }
    // A disconnect while parsing has closed the socket: nothing left to read.
    if (closing) {
        read_stopped_event.set();
        return;
    }
    try {
        start_read(connection_generation.load());
    } catch (...) {
        read_stopped_event.set();
    }
}

void session_impl::on_tick(const boost::system::error_code& error) {
    try {
        if (error == boost::asio::error::operation_aborted || closing) {
            tick_stopped_event.set();
            return;
        }
        const std::time_t now = platform::wall_clock();
        if (received_count.exchange(0) != 0) {
            last_activity = now;
        } else if (static_cast<std::int64_t>(now) - static_cast<std::int64_t>(last_activity) >
                   static_cast<std::int64_t>(inactivity_timeout)) {
            log_line(3, format_line("Inactivity timeout: in_callback: %1%", in_callback ? 1 : 0));
            if (!destroying) report_error(*this, server_in_use(*this), status_protocol_error, "Inactivity timeout");
            last_activity = now;
            tick_stopped_event.set();
            disconnect("Inactivity");
            return;
        }
        // Lets go of requests removed since the last message. The index is
        // only a cache: failing to rebuild it must not stop the tick.
        try {
            refresh_request_index();
        } catch (...) {
        }
        release_retired_field_sets();
        release_destroyed_records();

        std::list<std::shared_ptr<request_impl>> expired;  // let go after the lock
        critical_section::scoped_lock guard(destroyed_requests_lock);
        take_expired_requests(now, expired);
        if (closing) {
            tick_stopped_event.set();
            return;
        }
        arm_tick(connection_generation.load());
    } catch (...) {
        // A close must not wait 20 s for a tick that will never come.
        tick_stopped_event.set();
    }
}

void session_impl::take_expired_requests(std::time_t now, std::list<std::shared_ptr<request_impl>>& out) {
    auto at = destroyed_requests.begin();
    while (at != destroyed_requests.end() &&
           static_cast<std::int64_t>(now) - (*at)->destroy_time.load() > destroyed_request_grace.load()) {
        const auto next = std::next(at);
        // One whose timer's handler has yet to run stays for it: its
        // time-out may still be reported.
        if ((*at)->timer_waits.load() == 0) out.splice(out.end(), destroyed_requests, at);
        at = next;
    }
}

void session_impl::report_disconnected() {
    if (disconnect_reported.exchange(true)) return;
    call_session_events([&](isession_events* e) { e->on_disconnected(this); });
}

void session_impl::go_offline() {
    // Without write_lock: a writer wedged in a full socket holds it until
    // the close shuts the socket down. The close lowers it once more under
    // the lock, after a log-on that raced with it. The mark keeps a log-on
    // that has not yet raised it from doing so; only an open connection is
    // marked, not one that a later attempt has yet to open.
    std::lock_guard<std::mutex> guard(lost_lock);
    if (!closed) lost_generation = connection_generation.load();
    online = false;
}

void session_impl::disconnect(const char* reason) {
    log_line(1, format_line("Disconnect, reason: %1%", peer_log_text(reason)));
    // Before the host hears of it: from on_disconnected on, its requests
    // are refused rather than written to the lost connection.
    go_offline();
    // No reply of this connection will come.
    fail_snapshot_queries(nullptr, 6, format_line("Disconnected: %1%", reason));
    if (!destroying) {
        try {
            report_disconnected();
        } catch (...) {
        }
    }
    close();
    // A destroyed session never reconnects: its requests stay as they are.
    if (reconnect_interval <= 0 || destroying) return;

    log_line(1, format_line("Reconnecting in %1%s", reconnect_interval));
    // Over a copy: the host and the strand may add or remove requests meanwhile.
    const std::vector<std::shared_ptr<request_impl>> current = copy_requests();
    if (no_resubscribe == 0) {
        // Every one-off request, answered or not: the host executes it
        // again (it is registered again, so its reply reaches it) or
        // destroys it (8, without on_closed).
        for (const auto& request : current) {
            if (!request->subscribe) drop_request(request);
        }
    } else {
        for (const auto& request : current) {
            try {
                request->cancel_timer();
            } catch (...) {
            }
            try {
                call_request_events(*request, [&](irequest_events* e) { e->on_closed(request.get()); });
            } catch (...) {
            }
        }
    }
    arm_reconnect_timer();
}

bool session_impl::close() {
    // Inside the strand the handlers waited for cannot run before this one
    // returns: they find closing set when they do.
    const bool in_strand = strand.running_in_this_thread();
    if (in_strand) ++strand_close_waiters;
    ++close_waiters;
    critical_section::scoped_lock guard(close_lock);
    --close_waiters;
    if (in_strand) --strand_close_waiters;
    const bool was_closed = closed;
    const bool was_closing = closing;
    std::size_t active;
    {
        critical_section::scoped_lock requests_guard(requests_lock);
        active = requests.size();
    }
    log_line(0, format_line("Close session %1% %2%, active requests: %3%", was_closed ? 1 : 0, was_closing ? 1 : 0,
                            active));
    if (destroying) {
        // A reconnection still pending is dropped now, long before the
        // session is deleted, so that its handler never outlives it.
        std::lock_guard<std::mutex> work_guard(work_lock);
        try {
            reconnect_timer.cancel();
        } catch (...) {
        }
    }
    if (was_closed || was_closing) return false;
    closing = true;
    // No request goes out on this connection any more.
    go_offline();

    log_line(0, "Cancel requests");
    std::vector<std::shared_ptr<request_impl>> destroyed;
    for (const auto& request : copy_requests()) {
        try {
            request->cancel_timer();
        } catch (...) {
        }
        try {
            if (auto_destroy(request, nullptr, true)) destroyed.push_back(request);
        } catch (...) {
            // The host's on_closed threw; the close goes on.
        }
    }
    log_line(0, "Auto destroy subscriptions");
    for (const auto& request : destroyed) remove_request(request);

    log_line(0, "Cancel service");
    reply_event.set();
    // Ends the connection for everyone first: a writer waiting for room in
    // the socket, and a read, leave at once instead of holding the strand
    // through the waits below. Only the descriptor is touched: the socket
    // object may be in use on other threads until it is closed below.
    const int descriptor = open_socket.exchange(-1);
    if (descriptor >= 0) platform::shutdown_socket(descriptor);
    try {
        std::size_t cancelled;
        {
            critical_section::scoped_lock timer_guard(destroyed_requests_lock);
            cancelled = tick_timer.cancel();
        }
        if (cancelled > 0 && !read_aborted && !in_strand) wait_stopped(*this, tick_stopped_event);
    } catch (...) {
    }
    // A read handler still inside a host callback past the wait keeps its
    // reassembly buffers: they go with the next connection or the session.
    bool read_stopped = true;
    if (connected) {
        try {
            log_line(0, "Cancel socket receive");
            boost::system::error_code ignored;
            socket.cancel(ignored);
            if (!read_aborted && !in_strand) read_stopped = wait_stopped(*this, read_stopped_event);
        } catch (...) {
        }
    }
    try {
        log_line(0, "Socket shutdown");
        boost::system::error_code ignored;
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    } catch (...) {
    }
    try {
        log_line(0, "Socket close");
        // A shut-down socket releases a writer blocked in it; the close
        // itself waits for that writer to leave.
        std::lock_guard<std::mutex> write_guard(write_lock);
        online = false;
        boost::system::error_code ignored;
        socket.close(ignored);
    } catch (...) {
    }
    try {
        log_line(0, "Releasing buffers");
    } catch (...) {
    }
    if (read_stopped) release_message_parts();

    closed = true;
    close_time = platform::wall_clock();
    log_line(1, "Session closed");
    return true;
}

void session_impl::release_retired_field_sets() {
    std::vector<std::shared_ptr<field_set_definition_impl>> retired;
    {
        std::lock_guard<std::mutex> guard(retired_field_sets_lock);
        retired.swap(retired_field_sets);
    }
}

void session_impl::on_reconnect_timer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    try {
        // Connected again meanwhile (the connection loop's next entry), or
        // being destroyed: nothing to do.
        if (destroying || !closed) return;
        log_line(1, "Reconnecting");
        {
            critical_section::scoped_lock guard(field_set_cache_lock);
            field_set_cache.clear();
        }
        start_work_thread(&session_impl::reconnect);
    } catch (const quib_exception& e) {
        log_line(3, format_line("Reconnect: %1%", peer_log_text(e.get_message())));
    } catch (const std::exception& e) {
        log_line(3, format_line("Reconnect: %1%", peer_log_text(e.what())));
    } catch (...) {
    }
}

void session_impl::start_work_thread(void (session_impl::*body)()) {
    std::lock_guard<std::mutex> guard(work_lock);
    if (destroying) return;
    // Finished threads are joined here, so that a session that reconnects
    // for days does not keep every thread's resources.
    for (auto it = reconnect_threads.begin(); it != reconnect_threads.end();) {
        if (!*it || (*it)->try_join_for(boost::chrono::milliseconds(0))) {
            it = reconnect_threads.erase(it);
        } else {
            ++it;
        }
    }
    reconnect_threads.reserve(reconnect_threads.size() + 1);
    ++active_work;
    try {
        reconnect_threads.push_back(std::make_unique<boost::thread>([this, body] {
            try {
                (this->*body)();
            } catch (...) {
                // Nothing leaves the thread.
            }
            // The last touch of the session on this thread.
            std::lock_guard<std::mutex> done(work_lock);
            --active_work;
            work_done.notify_all();
        }));
    } catch (...) {
        --active_work;
        throw;
    }
}

void session_impl::reconnect() {
    std::string failure;
    try {
        std::unique_lock<std::mutex> attempt(attempt_lock, std::try_to_lock);
        if (!attempt.owns_lock()) {
            if (auto hook = reconnect_waits_for_tests.load()) hook(*this);
            attempt.lock();
        }
        attempt_holder_scope holder{attempt_holder};
        if (destroying || !closed) return;
        // The loss before this attempt has been reported: the attempt's own
        // connection, lost before it logs on, is reported with its failure
        // below, after its on_error.
        disconnect_reported = true;
        // The index moves here, under the attempt lock, so that it never
        // changes under a connection loop that still runs.
        ++server_index;
        if (server_index < 0 || server_index >= static_cast<int>(servers.size())) server_index = 0;
        const server_entry* entry = &servers[static_cast<std::size_t>(server_index)];

        bool logged_on_now = false;
        try {
            logged_on_now = connect_server();
        } catch (const quib_exception& e) {
            report_error(*this, entry, e.get_code(), e.get_message());
            failure = e.get_message();
        } catch (...) {
            if (connect_timed_out_event.wait(0)) {
                report_error(*this, entry, 7, "Timeout");
                failure = "Timeout";
            } else {
                report_error(*this, entry, status_unhandled, "Unhandled exception");
                failure = "Unhandled exception";
            }
        }
        if (failure.empty() && !logged_on_now) {
            if (destroying) {
                holder.clear();
                attempt.unlock();
                close();
                return;
            }
            // A time-out before the log-on arms the next reconnection like
            // any other failure, so the session never stays down for good.
            report_error(*this, entry, 7, "Timeout");
            failure = "Timeout";
        }
        if (failure.empty()) {
            bool queued = false;
            {
                critical_section::scoped_lock guard(resubscribe_queue_lock);
                resubscribe_queue.clear();
                const bool resubscribe = no_resubscribe == 0 && !first_logon;
                const std::vector<std::shared_ptr<request_impl>> current = copy_requests();
                const bool all_at_once = current.size() < resubscribe_at_once_limit;
                for (const auto& request : current) {
                    // A subscription the host has not executed yet waits for it.
                    if (!request->subscribe || !request->executed) continue;
                    if (request->destroy_time.load() != 0) {
                        // Closed by the host, and ended with the connection
                        // it was ending on: its id is free again, whether or
                        // not the others are resubscribed. One the host
                        // subscribed on this connection before it closed it
                        // ends by its own unsubscription.
                        if (!executed_on_this_connection(*request)) remove_request(request);
                        continue;
                    }
                    if (resubscribe) {
                        // The host has subscribed it again on this connection already.
                        if (executed_on_this_connection(*request)) continue;
                        if (all_at_once) {
                            log_line(1, format_line("Resubscribing to %1%", request->text_copy()));
                            execute_request(request.get(), true);
                        } else if (!request->failed) {
                            resubscribe_queue.push_back(request);
                            queued = true;
                        }
                    }
                }
            }
            if (auto hook = resubscribed_for_tests.load()) hook(*this);
            // Each subscribe response starts the next queued one; this starts the first.
            if (queued) resubscribe_next();
            return;
        }
        // A failed attempt is a disconnection of its own for the host.
        disconnect_reported = false;
    } catch (const quib_exception& e) {
        failure = e.get_message();
    } catch (const boost::thread_interrupted&) {
        return;
    } catch (...) {
        failure = "Unhandled exception";
    }
    if (destroying) return;
    try {
        disconnect(failure.c_str());
    } catch (const quib_exception& e) {
        try {
            log_line(3, format_line("Reconnect: %1%", peer_log_text(e.get_message())));
        } catch (...) {
        }
    } catch (...) {
    }
}

}}}
