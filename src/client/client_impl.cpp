#include "client/client_impl.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "client/identification.h"
#include "client/log_format.h"
#include "client/server_list.h"
#include "client/traffic_statistics.h"

namespace zorv { namespace quib { namespace client {

namespace {

// The debug questions this thread is inside, innermost first.
struct question_frame {
    const client_impl* client;
    const ilogger* sink;
    const question_frame* outer;
};
thread_local const question_frame* questions_here = nullptr;
// Lines this thread is handing to a logger just now, under a logger lock.
thread_local int lines_here = 0;

std::ptrdiff_t own_questions(const client_impl* client, const ilogger* sink) {
    std::ptrdiff_t n = 0;
    for (const question_frame* f = questions_here; f; f = f->outer) n += f->client == client && f->sink == sink;
    return n;
}

}  // namespace

client_impl::client_impl(client_factory* owner, bool start_housekeeping)
    : owner(owner),
      keep_running(boost::asio::make_work_guard(io_service)),
      housekeeping_timer(io_service),
      application_id(make_application_id()),
      library_id(make_library_id()) {
    if (start_housekeeping) {
        critical_section::scoped_lock guard(registry_lock);
        arm_timer();
    }
    try {
        start_worker();
        start_worker();
    } catch (...) {
        // A thread that cannot be started fails the construction; the ones
        // already running must end before the members go.
        housekeeping_timer.cancel();
        io_service.stop();
        for (auto& worker : workers) worker->join();
        throw;
    }
}

client_impl::~client_impl() {
    log(log_level_debug, format_line("#%1% Client ~destroyed: active sessions: %2%", format_address(this),
                                     session_registry.size()));
    std::vector<std::shared_ptr<session_base>> sessions;
    {
        critical_section::scoped_lock guard(registry_lock);
        stopping = true;
        housekeeping_timer.cancel();
        for (const auto& entry : session_registry) sessions.push_back(entry.second);
        sessions.insert(sessions.end(), deferred_destroy_list.begin(), deferred_destroy_list.end());
        // Blocking queries on host threads end now rather than with their
        // session's deletion below.
        for (const auto& session : sessions) session->stop_queries();
    }
    // Every session stops what could keep a worker busy (its socket, its
    // timers, its connection attempt) while the workers still run the
    // handlers that end, so that they leave the I/O service promptly.
    for (const auto& session : sessions) {
        try {
            session->mark_destroying();
            session->close();
            session->stop_events();
        } catch (...) {
        }
    }
    sessions.clear();
    keep_running.reset();
    io_service.stop();
    join_workers();
    critical_section::scoped_lock guard(registry_lock);
    while (!deferred_destroy_list.empty()) deferred_destroy_list.pop_front();
    // Sessions the host never destroyed log and return buffers while they
    // go, so they go while the logger lock and the buffer pool still exist.
    session_registry.clear();
}

int client_impl::create_session(isession** out, isession_events* events, const char* address, const char* user,
                                const char* password, int no_resubscribe, int reconnect_interval,
                                const proxy_settings* proxy) {
    isession* session = nullptr;
    last_error_slot outcome;
    int rc = run_with_status(outcome, [&] {
        session = do_create_session(events, address, user, password, no_resubscribe, reconnect_interval, proxy);
    });
    store_last_error(std::move(outcome));
    if (rc == 0) *out = session;
    return rc;
}

int client_impl::create_session(isession** out, isession_events* events, const char* address, const char* user,
                                const char* password, const proxy_settings* proxy) {
    return create_session(out, events, address, user, password, 0, -1, proxy);
}

isession* client_impl::do_create_session(isession_events* events, const char* address, const char* user,
                                         const char* password, int no_resubscribe, int reconnect_interval,
                                         const proxy_settings* proxy) {
    log(log_level_info,
        format_line("Create session %1% %2% %3% %4%", address, user, no_resubscribe, reconnect_interval));
    std::vector<server_entry> servers;
    parse_server_list(address, servers);
    for (auto& server : servers) {
        server.user_text = user;
        server.password_text = password;
        server.update_pointers();
    }
    std::shared_ptr<session_base> session =
        construct_session(events, proxy, no_resubscribe, reconnect_interval, servers);
    add_session(session);
    return session.get();
}

int client_impl::destroy_session(isession* session) {
    last_error_slot outcome;
    int rc = run_with_status(outcome, [&] {
        session_base* target = dynamic_cast<session_base*>(session);
        log(log_level_debug, "destroy_session: destroy");
        if (target) target->mark_destroying();
        log(log_level_debug, "destroy_session: close");
        if (target) {
            target->close();
            target->stop_events();
        }
        log(log_level_debug, "destroy_session: delete");
        remove_session(session);
    });
    store_last_error(std::move(outcome));
    return rc;
}

void client_impl::store_last_error(last_error_slot&& outcome) {
    std::lock_guard<std::mutex> guard(last_lock);
    last.last_error_code = outcome.last_error_code;
    last.last_error.swap(outcome.last_error);
}

void client_impl::parse_server_list(const std::string& list, std::vector<server_entry>& out) {
    client::parse_server_list(list, out);
}

void client_impl::set_logger(ilogger* new_logger) {
    bool first;
    ilogger* previous;
    {
        // Under the lock, so that no line is being handed to the previous
        // logger once this returns.
        critical_section::scoped_lock guard(logger_lock);
        previous = logger.exchange(new_logger, std::memory_order_acq_rel);
        first = !version_logged;
        version_logged = true;
    }
    // Nor is it being asked, save by a question on this very thread, which
    // is the caller itself. A caller inside a logger's log() holds the lock
    // that such a question may be waiting for, and is in a logger call
    // itself: it does not wait.
    if (previous && previous != new_logger && lines_here == 0) {
        std::unique_lock<std::mutex> guard(questions_lock);
        question_done.wait(guard, [&] {
            if (std::count(asking.begin(), asking.end(), previous) == own_questions(this, previous)) return true;
            if (auto waits = set_logger_waits_for_tests.load()) waits();
            return false;
        });
    }
    if (first) {
        char version[100];
        if (owner) {
            owner->get_version(version, sizeof(version));
        } else {
            copy_version_text(version, sizeof(version));
        }
        log(log_level_info, format_line("API version: %1%", version));
    }
}

bool client_impl::ask_debug(ilogger*& sink) {
    {
        std::lock_guard<std::mutex> guard(questions_lock);
        sink = logger.load(std::memory_order_acquire);
        if (!sink) return false;
        asking.push_back(sink);
    }
    const question_frame frame{this, sink, questions_here};
    questions_here = &frame;
    struct done {
        client_impl& client;
        const question_frame& frame;
        ~done() {
            questions_here = frame.outer;
            std::lock_guard<std::mutex> guard(client.questions_lock);
            client.asking.erase(std::find(client.asking.begin(), client.asking.end(), frame.sink));
            client.question_done.notify_all();
        }
    } leave{*this, frame};
    return sink->is_debug_enabled();
}

void client_impl::log(int level, std::string text) {
    // The debug question is asked outside the lock; the logger that answers
    // it takes the line. set_logger replaces the logger under the lock, so a
    // logger found unchanged under it stays until the line is delivered; one
    // replaced meanwhile (also from inside the question) hands the line to
    // its successor, which is asked in turn.
    for (;;) {
        ilogger* sink = logger.load(std::memory_order_acquire);
        if (!sink) return;
        const bool wanted = level != log_level_debug || ask_debug(sink);
        if (!sink) return;
        if (!wanted && logger.load(std::memory_order_acquire) == sink) return;
        critical_section::scoped_lock guard(logger_lock);
        if (logger.load(std::memory_order_acquire) != sink) continue;
        if (!wanted) return;
        struct delivering {
            delivering() { ++lines_here; }
            ~delivering() { --lines_here; }
        } scope;
        sink->log(level, text.c_str());
        return;
    }
}

std::uint64_t client_impl::get_message_count() { return stat_counters.messages.load(); }
std::uint64_t client_impl::get_record_count() { return stat_counters.records.load(); }
std::uint64_t client_impl::get_field_count() { return stat_counters.fields.load(); }
std::uint64_t client_impl::get_connect_count() { return stat_counters.connects.load(); }
std::uint64_t client_impl::get_request_count() { return stat_counters.requests.load(); }
std::uint64_t client_impl::get_average_update_size() { return average_update_size(); }

const char* client_impl::get_last_error() {
    std::lock_guard<std::mutex> guard(last_lock);
    return last.last_error.c_str();
}

void client_impl::set_use_milliseconds(bool on) { use_milliseconds.store(on, std::memory_order_relaxed); }

bool client_impl::is_session_active(isession* session) {
    critical_section::scoped_lock guard(registry_lock);
    return session_registry.count(session) != 0;
}

}}}
