// Replies to requests and subscriptions: their common head, error statuses,
// postponed unsubscriptions, arriving field sets, the hand-over of data
// replies, and subscription notices.
#include "client/client_impl.h"
#include "client/log_format.h"
#include "request/request_impl.h"
#include "session/session_impl.h"

namespace zorv { namespace quib { namespace client {

namespace {

// Hands the reply's status to a synchronous log-on wait, if one is under way.
void wake_waiter(session_impl& session) {
    session.wake_sync_reply(static_cast<std::int64_t>(session.reply_status.code), session.reply_status.text);
}

}  // namespace

void session_impl::on_response(message_buffer& message) {
    std::uint64_t reqid;
    message.get_uvarint_or_zero(reqid);
    reply_status.text.clear();
    if (message.malformed()) return;
    reply_status.code = 0;
    message.get_uvarint_or_zero(reply_status.code);
    const bool cut = message.malformed();
    // An error status: the server holds nothing for what it answers.
    const bool refused = !cut && reply_status.code != 0;
    std::shared_ptr<request_impl> request;
    find_request(reqid, request);
    if (!request) {
        // The reply of a request that has gone: the id it held may be free now.
        settle_held_id(reqid, refused);
        return;
    }
    // Only while the reply is handled: a destroyed request must not live on
    // through the last reply its session received.
    struct release_on_exit {
        std::shared_ptr<request_impl>& held;
        ~release_on_exit() { held.reset(); }
    } release{reply_status.request};
    reply_status.request = request;

    // Which of the request's messages this reply answers is decided once,
    // whatever an execution on another thread changes meanwhile, and also
    // for a reply that is dropped below. A field-set answer is paid for at
    // once: the request it sends does not go out once its request has left
    // the map, and is counted when it does.
    bool answers_field_set = false;
    std::string key;
    // A destroyed subscription: its answers serve only its end on the
    // server, decided with the count of what it is still owed.
    bool ending;
    end_step step = end_step::wait;
    bool all_answered = false;
    bool accepted_now = false;
    {
        std::lock_guard<std::mutex> state(request->execution_lock);
        if (request->owed_connection == connection_generation.load()) {
            if (request->field_sets_pending > 0) {
                answers_field_set = true;
                --request->field_sets_pending;
                key = request->field_set_key;
            } else if (refused) {
                request->subscribed = false;
            } else if (request->subscribe) {
                // Also when the request failed meanwhile, or the answer is
                // cut short: the server may stream to it from now on.
                request->accepted = true;
                accepted_now = true;
            }
            if (request->replies_owed > 0) --request->replies_owed;
            all_answered = request->replies_owed == 0;
        }
        ending = request->postponed_unsubscribe;
        if (ending) step = next_end_step(*request, true, accepted_now);
    }
    if (ending) {
        request->awaiting_response = false;
        // Its time-out has nothing left to wait for.
        if (all_answered) request->cancel_timer();
        if (step == end_step::unsubscribe) log_line(1, format_line("Postponed unsubscribe: %1%", request->id));
        take_end_step(request, step);
        return;
    }
    if (request->failed) return;

    request->awaiting_response = false;
    if (cut) return;

    if (reply_status.code != 0) {
        on_request_error(reply_status, message);
        return;
    }

    if (answers_field_set) {
        const char* broken = nullptr;
        std::shared_ptr<field_set_definition_impl> field_set = parse_field_set(message, &broken);
        // A field set that cannot be read fails its request; nothing is
        // cached or sent.
        if (!field_set) {
            refuse_data(request, broken);
            return;
        }
        std::uint32_t received_on = 0;
        try {
            {
                // Sent once the lock is let go, as execute_request does.
                critical_section::scoped_lock guard(field_set_cache_lock);
                const std::uint32_t connection = connection_generation.load();
                auto cached = field_set_cache.find(key);
                if (cached == field_set_cache.end() || cached->second.connection != connection) {
                    log_line(1, format_line("Field set %1% received", key));
                    field_set_cache[key] = cached_field_set{field_set, connection};
                } else {
                    log_line(1, format_line("Field set for %1% received - ignoring duplicate", key));
                    field_set = cached->second.fields;
                }
                received_on = connection;
            }
            // Stale when the connection went while the host had the field
            // set: what the reconnection did with the request stands.
            send_request(request.get(), std::move(field_set), received_on);
        } catch (const quib_exception& e) {
            // A request that could not go out on a connection that stays
            // (no message id free) waits for nothing: it fails.
            if (e.get_code() == 1 && online) fail_request(request, e.get_code(), e.get_message());
        } catch (...) {
            // A failed write has told the host and counted a termination, and
            // the read loop ends the connection; a host's exception from
            // on_field_set must not end the worker's handler either.
        }
        wake_waiter(*this);
        return;
    }

    request->cancel_timer();
    try {
        const bool delivered = request->format == format_table ? on_table_data(reply_status, message)
                                                               : on_text_data(reply_status, message);
        // A refused reply has failed its request, closing it already when
        // it destroys itself.
        if (delivered && auto_destroy(request)) remove_request(request);
    } catch (...) {
        // The host's exception from its events stays out of the strand.
    }
    wake_waiter(*this);
}

void session_impl::on_subscribe_response(message_buffer& message) {
    on_response(message);
    resubscribe_next();
}

void session_impl::on_request_error(struct reply_status& status, message_buffer& message) {
    bool isnull;
    message.get_string(status.text, isnull);
    const std::shared_ptr<request_impl> request = status.request;
    if (isnull) status.text.clear();

    if (request) fail_request(request, static_cast<int>(status.code), status.text);

    wake_sync_reply(static_cast<std::int64_t>(status.code), status.text);

    resubscribe_next();
}

void session_impl::fail_request(const std::shared_ptr<request_impl>& request, int code, const std::string& text) {
    request->awaiting_response = false;
    request->failed = true;
    request->cancel_timer();
    bool closed_here = false;
    try {
        if (auto_destroy(request, &closed_here)) remove_request(request);
    } catch (...) {
        // The host's on_closed threw; the error is still reported.
    }
    try {
        // Closed for its error: that error, after on_closed, is its last event.
        auto report = [&](irequest_events* e) { e->on_error(request.get(), code, text.c_str()); };
        if (closed_here) {
            call_closed_request_events(*request, report);
        } else {
            call_request_events(*request, report);
        }
    } catch (...) {
    }
}

void session_impl::refuse_data(const std::shared_ptr<request_impl>& request, const char* what) {
    log_line(3, format_line("Protocol error: %1%: %2%", what, request->id));
    fail_request(request, status_protocol_error, std::string("Protocol error: ") + what);
}

void session_impl::on_subscription_notice(message_buffer& message) {
    std::uint64_t subscrid;
    message.get_uvarint_or_zero(subscrid);
    if (message.malformed()) return;
    std::shared_ptr<request_impl> request;
    find_request(subscrid, request);
    if (!request) return;
    try {
        call_request_events(*request, [&](irequest_events* e) { e->on_subscription_notice(request.get()); });
    } catch (...) {
        // The host's exception stays out of the strand.
    }
}

}}}
