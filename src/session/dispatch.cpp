// Dispatch of received messages by kind, and the control messages: log-on
// response, logged off, unsubscribed, session terminated, reset, ping,
// no-op and server hello.
#include <exception>
#include <string>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "request/request_impl.h"
#include "session/server_time.h"
#include "session/session_impl.h"

namespace zorv { namespace quib { namespace client {

namespace {

constexpr std::size_t pong_buffer_size = 100;
const char server_protocol[] = "QUIBV2";

const server_entry* server_in_use(const session_impl& session) {
    const int index = session.server_index;
    if (index < 0 || static_cast<std::size_t>(index) >= session.servers.size()) return nullptr;
    return &session.servers[static_cast<std::size_t>(index)];
}

}  // namespace

void session_impl::dispatch_message(unsigned kind, message_buffer& message) {
    // Handlers run inside the strand: whatever they throw (a failed pong, a
    // host's exception) stays here, and the read loop goes on.
    try {
        switch (kind) {
        case kind_logon_response: on_logon_response(message); break;
        case kind_logged_off: on_logged_off(message); break;
        case kind_response: on_response(message); break;
        case kind_subscribe_response: on_subscribe_response(message); break;
        case kind_unsubscribed: on_unsubscribed(message); break;
        case kind_session_terminated: on_session_terminated(message); break;
        case kind_reset: on_reset(message); break;
        case kind_update: on_update(message); break;
        case kind_subscription_notice: on_subscription_notice(message); break;
        case kind_ping: on_ping(message); break;
        case kind_noop: on_noop(message); break;
        case kind_server_hello: on_server_hello(message); break;
        default: break;
        }
    } catch (const quib_exception& e) {
        try {
            log_line(3, format_line("Message handler failed: %1%: %2%", kind, peer_log_text(e.get_message())));
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            log_line(3, format_line("Message handler failed: %1%: %2%", kind, peer_log_text(e.what())));
        } catch (...) {
        }
    } catch (...) {
        try {
            log_line(3, format_line("Message handler failed: %1%", kind));
        } catch (...) {
        }
    }
}

void session_impl::on_logon_response(message_buffer& message) {
    std::uint64_t reqid;
    message.get_uvarint_or_zero(reqid);
    std::uint64_t code;
    message.get_uvarint_or_zero(code);
    // A cut message answers nothing: the log-on then ends by its time-out.
    if (message.malformed()) return;
    log_line(0, format_line("Login response: %1% %2%", code, reqid));

    // Any log-on response ends the log-on wait, but only the log-on request
    // leaves on it: an answer under another id would remove or fail a live
    // request. The log-on request leaves the map, its id free again, before
    // its wait is woken.
    std::shared_ptr<request_impl> logon;
    {
        critical_section::scoped_lock guard(requests_lock);
        if (logon_request && logon_request->id == reqid) logon = logon_request;
    }
    if (logon) remove_request(logon);
    reply_status.request.reset();
    reply_status.code = code;

    if (code != 0) {
        on_request_error(reply_status, message);
    } else {
        std::uint64_t unused_u;
        std::int64_t unused_s;
        bool isnull;
        if (!message.at_end()) message.get_uvarint(unused_u, isnull);
        if (!message.at_end()) message.get_svarint(unused_s, isnull);
        if (!message.at_end()) message.get_uvarint(unused_u, isnull);
        reply_status.text.clear();
        // A failure already handed to this wait (a wrong server hello, a
        // logged-off message) is not turned into an acceptance.
        wake_sync_reply(0, std::string(), true);
    }
}

void session_impl::on_logged_off(message_buffer&) {
    // Ends a log-on wait as a failure without a text ("Login failed"): a
    // server that logs the session off while it logs on has not accepted
    // it. The wait is woken once the host has heard of it, also when the
    // host throws.
    try {
        call_session_events([&](isession_events* e) { e->on_terminated(this, 0, ""); });
    } catch (...) {
        wake_sync_reply(-1, std::string());
        throw;
    }
    wake_sync_reply(-1, std::string());
}

void session_impl::on_unsubscribed(message_buffer& message) {
    std::uint64_t reqid;
    message.get_uvarint_or_zero(reqid);
    reply_event.set();
    if (message.malformed()) return;
    std::shared_ptr<request_impl> request;
    find_request(reqid, request);
    // Only a subscription whose end was asked for ends here, once its
    // connection owes it nothing more: an answer still owed to a
    // subscription of its own would otherwise reach the next holder of
    // its id.
    if (!request || !request->subscribe) return;
    end_step step;
    {
        std::lock_guard<std::mutex> state(request->execution_lock);
        if (!request->unsubscribe_sent) return;
        if (request->owed_connection == connection_generation.load() && request->unsubscriptions_owed > 0)
            --request->unsubscriptions_owed;
        step = next_end_step(*request);
    }
    take_end_step(request, step);
}

void session_impl::on_session_terminated(message_buffer& message) {
    std::string error;
    bool isnull;
    message.get_string(error, isnull);
    if (isnull) error = "???";
    std::int64_t result = 0;
    if (!message.at_end()) message.get_svarint_or_zero(result);
    const std::string reason = "Session terminated, reason: " + error;
    try {
        call_session_events(
            [&](isession_events* e) { e->on_terminated(this, static_cast<int>(result), reason.c_str()); });
    } catch (...) {
        // The connection ends whatever the host does.
        ++terminations;
        throw;
    }
    ++terminations;
}

void session_impl::on_reset(message_buffer& message) {
    std::int64_t value;
    bool isnull;
    message.get_svarint(value, isnull);
    if (!isnull) reference_time = value;
    log_line(0, format_line("Reset: reftime: %1% (%2%)", reference_time, format_server_time(reference_time)));
}

void session_impl::on_ping(message_buffer& message) {
    log_line(0, "Ping");
    std::uint64_t reqid;
    std::uint64_t values[3] = {0, 0, 0};
    message.get_uvarint_or_zero(reqid);
    for (std::uint64_t& value : values) {
        if (!message.at_end()) message.get_uvarint_or_zero(value);
    }

    fixed_message_buffer<pong_buffer_size> pong;
    pong.put_uvarint(reqid);
    set_frame_header(pong, frame_first_part | frame_last_part, kind_pong, -1);
    // A failed pong has been logged and told to the host, and ends the
    // connection; the ping is not reported after it.
    write(pong, write_origin::connection);

    call_session_events([&](isession_events* e) {
        e->on_ping(this, static_cast<std::int64_t>(values[0]), static_cast<std::int64_t>(values[1]),
                   static_cast<std::int64_t>(values[2]));
    });
}

void session_impl::on_noop(message_buffer&) {}

void session_impl::on_server_hello(message_buffer& message) {
    std::string protocol;
    bool protocol_null;
    message.get_string(protocol, protocol_null);
    std::uint64_t version = 0;
    bool version_null;
    message.get_uvarint(version, version_null);

    const char* failure = nullptr;
    auto refuse = [&](const char* text) {
        try {
            call_session_events([&](isession_events* e) { e->on_error(this, server_in_use(*this), -1, text); });
        } catch (...) {
            // The log-on must fail even when the host's handler throws.
        }
        failure = text;
    };
    if (protocol_null || protocol != server_protocol) refuse("Unknown server protocol");
    // An absent or null version cannot be checked: it is not supported.
    if (version_null || version == 0) refuse("Unsupported server protocol version");
    // One answer for the log-on wait, with the last failure's text.
    if (failure) wake_sync_reply(3, failure);
}

}}}
