/*
 * Implements one request of a session. The constructor logs its creation, execute hands it to the
 * session under the status handler, and the destructor returns its id to the session when it holds
 * one. The timer, guarded by timer_lock, is disarmed by moving its expiry to the far future.
 */
#include "request/request_impl.h"

#include <chrono>

#include "client/client_impl.h"
#include "client/log_format.h"

namespace zorv { namespace quib { namespace client {

request_impl::request_impl(boost::asio::io_context& io, session_impl* session, std::uint64_t id, std::string text,
                           int format, int conflation, irequest_events* events, bool subscribe)
    : id(id),
      format(format),
      conflation(conflation),
      subscribe(subscribe),
      events(events),
      session(session),
      text(std::move(text)),
      request_timer(io) {
    update_request();
    // A request without a session skips the log, and execute then fails with code 1.
    if (session) {
        session->get_client_impl()->log(
            log_level_debug,
            format_line("#%1% Request created: %2%, format: %3%, subscribe: %4%, conflation: %5%, id: %6%",
                        format_address(static_cast<const isession*>(session)), this->text, format,
                        subscribe ? 1 : 0, conflation, id));
    }
}

request_impl::~request_impl() {
    if (session) {
        if (holds_id) {
            // A test hook, when installed, sees the request just before its id is retired.
            if (auto hook = retiring_for_tests.load()) hook(*this);
            session->retire_id(*this);
        }
        // Logging may throw, and no exception may leave a destructor, so any exception is
        // swallowed.
        try {
            session->get_client_impl()->log(
                log_level_debug,
                format_line("#%1% Request ~destroyed: %2%, format: %3%, subscribe: %4%, conflation: %5%, id: %6%",
                            format_address(static_cast<const isession*>(session)), text, format,
                            subscribe ? 1 : 0, conflation, id));
        } catch (...) {
        }
    }
}

int request_impl::execute() {
    // Both the missing-session error and any quib_exception from the session become the last
    // error, and their code is returned; success clears the last error and returns 0.
    return run_with_status(last, [&] {
        if (!session) throw_quib_exception(1, "No session available");
        session->get_client_impl()->log(
            log_level_debug,
            format_line("#%1% Execute %2%, format: %3%, subscribe: %4%, conflation: %5%, id: %6%",
                        format_address(static_cast<const isession*>(session)), text_copy(), format,
                        subscribe ? 1 : 0, conflation, id));
        session->execute_request(this);
    });
}

void request_impl::set_auto_destroy(bool on) {
    // Throws directly instead of returning a status, and leaves auto_destroy as it was.
    if (subscribe) throw quib_exception_invalid_parameter(2, "Auto destroy can't be used with subscribe requests");
    auto_destroy = on;
}

void request_impl::cancel_timer() {
    try {
        // The expiry changes only under timer_lock, and any exception is dropped so that
        // cancelling never fails its caller.
        std::lock_guard<std::mutex> guard(timer_lock);
        // The handler takes an expiry that is not yet due as cancelled.
        request_timer.expires_at(std::chrono::steady_clock::time_point::max());
    } catch (...) {
    }
}

}}}
