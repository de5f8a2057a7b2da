// Construction and destruction of a session, its isession slots and the
// small operations the client calls directly.
#include "session/session_impl.h"

#include <cstring>

#include <boost/chrono.hpp>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "platform/platform.h"
#include "request/request_impl.h"

namespace zorv { namespace quib { namespace client {

void sync_reply::assign(const reply_status& status) {
    code = static_cast<std::int64_t>(status.code);
    text = status.text;
}

session_impl::session_impl(client_impl* client, boost::asio::io_context& io, isession_events* events,
                           const proxy_settings* proxy, int no_resubscribe, int reconnect_interval,
                           const std::vector<server_entry>& servers)
    : client(client),
      io_service(io),
      socket(io),
      strand(io),
      tick_timer(io),
      reconnect_timer(io),
      connect_timer(io),
      close_time(0),
      events(events),
      servers(servers),
      reconnect_interval(reconnect_interval),
      no_resubscribe(no_resubscribe),
      proxy(proxy ? std::make_unique<const proxy_settings>(*proxy) : nullptr) {
    if (this->servers.empty()) throw_quib_exception(2, "Invalid address");
}

session_impl::~session_impl() {
    // Blocking queries leave before anything they use goes. Nothing a
    // connection attempt can reach (the proxy settings, the server list)
    // goes before the attempt has stopped: the members go last.
    delete_snapshot_requesters();
    std::size_t active;
    {
        critical_section::scoped_lock guard(requests_lock);
        active = requests.size();
    }
    log_line(1, format_line("Session ~destroyed: active requests: %1%", active));
    // No new reconnection starts after this, and waits under way end.
    stop_connection_work();
    std::vector<std::unique_ptr<boost::thread>> threads;
    {
        std::lock_guard<std::mutex> guard(work_lock);
        threads.swap(reconnect_threads);
    }
    for (auto& thread : threads) {
        try {
            if (thread && thread->joinable()) {
                // A reconnect thread uses this session to its end, so it is
                // never left running: after the first 10 s we wait it out.
                // Its own waits are bounded by the session's time-outs.
                if (!thread->try_join_for(boost::chrono::seconds(10))) thread->join();
            }
            thread.reset();
        } catch (...) {
        }
    }
    {
        // Likewise a connection loop still running on a worker.
        std::unique_lock<std::mutex> guard(work_lock);
        work_done.wait(guard, [this] { return active_work == 0; });
    }
    release_message_parts();
    // Requests that kept their ids go while what they give them back to is
    // still here.
    std::list<std::shared_ptr<request_impl>> kept;
    {
        critical_section::scoped_lock guard(destroyed_requests_lock);
        kept.swap(destroyed_requests);
        kept.splice(kept.end(), dropped_requests);
    }
    kept.clear();
    request_index.clear();
}

int session_impl::create_request(irequest** out, const char* request, int format, bool subscribe,
                                 irequest_events* events) {
    request_impl* created = nullptr;
    last_error_slot outcome;
    int rc = run_with_status(outcome, [&] {
        critical_section::scoped_lock guard(requests_lock);
        std::uint64_t id = ids.allocate();
        std::shared_ptr<request_impl> owner;
        try {
            owner = std::make_shared<request_impl>(io_service, this, id, request ? request : "", format, 0,
                                                   events, subscribe);
            register_request(id, owner);
        } catch (...) {
            ids.release(id);
            throw;
        }
        created = owner.get();
    });
    store_last_error(std::move(outcome));
    if (rc == 0) *out = created;
    return rc;
}

int session_impl::destroy_request(irequest* request) { return do_destroy_request(request, false); }

void session_impl::set_connect_timeout(int seconds) {
    connect_timeout = seconds;
    log_line(1, format_line("Connect timeout set to %1%", seconds));
}

void session_impl::set_request_timeout(int seconds) {
    request_timeout = seconds;
    client->extend_destroy_delay(seconds);
    log_line(1, format_line("Request timeout set to %1%", seconds));
}

const char* session_impl::get_last_error() {
    std::lock_guard<std::mutex> guard(last_lock);
    return last.last_error.c_str();
}

iclient* session_impl::get_client() { return client; }

void session_impl::log(int level, const char* text) { client->log(level, text ? text : ""); }

void session_impl::mark_destroying() {
    destroying = true;
    events = nullptr;
    stop_queries();
    // The deferred deletion counts from the close; a session that is closed
    // already (or never connected) counts from now, so that a connection
    // loop or reconnection still under way has the whole delay to end.
    std::time_t now = platform::wall_clock();
    std::time_t stamped = close_time.load();
    while (stamped < now && !close_time.compare_exchange_weak(stamped, now)) {
    }
}

void session_impl::close_events_gate(callback_gate& gate, bool in_close) {
    gate.close(
        [this](int seconds) {
            log_line(3, format_line("Destroy waits for a host callback running for more than %1% s", seconds));
        },
        [&] { return in_close && close_waiters.load() > 0; });
}

void session_impl::stop_events() {
    close_events_gate(events_gate);
    std::vector<std::shared_ptr<request_impl>> all = copy_requests();
    {
        critical_section::scoped_lock guard(destroyed_requests_lock);
        all.insert(all.end(), dropped_requests.begin(), dropped_requests.end());
        all.insert(all.end(), destroyed_requests.begin(), destroyed_requests.end());
    }
    for (const auto& request : all) close_events_gate(request->events_gate);
}

void session_impl::log_line(int level, const std::string& text) {
    client->log(level, "#" + format_address(static_cast<const isession*>(this)) + " " + text);
}

std::string session_impl::peer_log_text(const std::string& text) {
    std::vector<std::string> secrets;
    for (const server_entry& server : servers) secrets.push_back(server.password_text);
    if (proxy) {
        const std::string user(proxy->user, strnlen(proxy->user, sizeof(proxy->user)));
        const std::string password(proxy->password, strnlen(proxy->password, sizeof(proxy->password)));
        secrets.push_back(password);
        if (!user.empty() || !password.empty()) secrets.push_back(make_basic_credentials(user, password));
    }
    return escape_log_text(text, secrets);
}

void session_impl::store_last_error(last_error_slot&& outcome) {
    std::lock_guard<std::mutex> guard(last_lock);
    last.last_error_code = outcome.last_error_code;
    last.last_error.swap(outcome.last_error);
}

}}}
