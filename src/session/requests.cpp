// Request execution and bookkeeping: sending requests and subscriptions,
// destroying and unsubscribing, resubscription pacing, request time-outs and
// the request map.
#include <chrono>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/bind_executor.hpp>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "client/traffic_statistics.h"
#include "platform/platform.h"
#include "request/request_impl.h"
#include "session/request_text.h"
#include "session/session_impl.h"

namespace zorv { namespace quib { namespace client {

namespace {

constexpr std::size_t request_buffer_size = 65536;
constexpr std::size_t unsubscribe_buffer_size = 1000;

const char sample_option[] = "?~sample=\"";
constexpr std::size_t sample_value = 10;  // index of the value's first character
const char period_option[] = "~period=\"close\"";
const char period_key[] = "?~period=\"close\"";

std::uint64_t wire_format(int format) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(format)); }

const server_entry* server_in_use(const session_impl& session) {
    const int index = session.server_index;
    if (index < 0 || static_cast<std::size_t>(index) >= session.servers.size()) return nullptr;
    return &session.servers[static_cast<std::size_t>(index)];
}

// Lowers resubscribing on every way out of resubscribe_next.
struct resubscribing_guard {
    std::atomic<bool>& flag;
    ~resubscribing_guard() { flag = false; }
};

}  // namespace

void reduce_request_text(std::string& text) {
    if (boost::algorithm::starts_with(text, "quib:")) text.erase(0, 5);
    if (boost::algorithm::ends_with(text, ";text")) text.erase(text.size() - 5);
    if (boost::algorithm::ends_with(text, ";xml")) text.erase(text.size() - 4);
    if (boost::algorithm::ends_with(text, ";json")) text.erase(text.size() - 5);
}

std::string make_field_set_key(const std::string& text) {
    const std::size_t question = text.find('?');
    std::string key = text.substr(0, question);
    if (question != std::string::npos) {
        // The options are matched in lower case; the text sent keeps its case.
        const std::string parm = boost::algorithm::to_lower_copy(text.substr(question));
        if (boost::algorithm::starts_with(parm, sample_option)) {
            // The value's first character never closes it.
            const std::size_t closing = parm.find('"', sample_value + 1);
            if (closing != std::string::npos) key.append(parm, 0, closing + 1);
        }
        if (parm.find(period_option) != std::string::npos) key += period_key;
    }
    key += "#fs";
    return key;
}

void session_impl::execute_request(request_impl* request, bool resubscription) {
    // Also while the session is down or an attempt is still logging on:
    // the request would go out on no connection, or ahead of the log-on.
    if (!logged_on || !online) throw_quib_exception(5, "Not logged in");
    if (request->dropped.load()) reinstate_request(request);
    std::string key;
    bool too_long;
    {
        std::lock_guard<std::mutex> guard(request->execution_lock);
        const std::uint32_t connection = connection_generation.load();
        // Subscribed on this connection already (by the host, or by the
        // connection's other resubscription path): sent once.
        if (resubscription && request->executed_connection == connection) return;
        request->executed_connection = connection;
        reduce_request_text(request->text);
        key = make_field_set_key(request->text);
        request->update_request();
        request->field_set_key = key;
        too_long = request->text.size() > max_query_length;
    }
    request->executed = true;
    request->failed = false;
    add_traffic_statistics(0, 0, 0, 0, 1);
    {
        // The handler holds the request weakly: a request released before
        // its timer ends is not touched, and one still owned stays alive
        // for the handler's run. A destroyed one is owned until then
        // (timer_waits).
        std::weak_ptr<request_impl> weak = request->weak_from_this();
        std::lock_guard<std::mutex> guard(request->timer_lock);
        request->request_timer.expires_after(std::chrono::seconds(request_timeout.load()));
        request->timer_waits.fetch_add(1);
        request->request_timer.async_wait(
            boost::asio::bind_executor(strand, [this, weak](const boost::system::error_code& error) {
                if (std::shared_ptr<request_impl> alive = weak.lock()) {
                    alive->timer_waits.fetch_sub(1);
                    on_request_timer(error, alive.get());
                }
            }));
    }
    // Refused with its timer armed: it reports the time-out like any
    // request left unanswered.
    if (too_long) throw_quib_exception(2, "Too long query");

    bool disconnect_owed = false;
    try {
        switch (request->format) {
        case format_text:
        case format_xml:
        case format_json:
            send_request(request, nullptr, 0);
            return;
        default:
            break;
        }
        for (;;) {
            std::shared_ptr<field_set_definition_impl> cached_set;
            std::uint32_t cached_on = 0;
            {
                // The look-up and the field-set request's write are one step
                // against the caching of the key, so that every field-set
                // request goes out before any request proper sent with the
                // cached set. Nothing of the host's runs under the lock: a
                // destroy made there would wait for callbacks that may be
                // waiting for it.
                critical_section::scoped_lock guard(field_set_cache_lock);
                auto cached = field_set_cache.find(key);
                if (cached != field_set_cache.end() && cached->second.connection == connection_generation.load()) {
                    cached_set = cached->second.fields;
                    cached_on = cached->second.connection;
                } else {
                    request->awaiting_response = true;
                    fixed_message_buffer<request_buffer_size> message;
                    message.put_uvarint(request->id);
                    message.put_string(key);
                    message.put_uvarint(format_table);
                    set_frame_header(message, frame_first_part | frame_last_part, kind_request, -1);
                    write(message, write_origin::logged_on, request, message_role::field_set, &disconnect_owed);
                }
            }
            if (!cached_set) return;
            // The connection may have changed while the host had the field
            // set: the request then goes out only with that connection's.
            if (send_request(request, std::move(cached_set), cached_on) != write_result::stale) return;
            if (!follow_reconnection(*request)) return;
        }
    } catch (const quib_exception& e) {
        if (disconnect_owed) tell_disconnected();
        // Refused before anything went out: the timer has nothing to wait for.
        if (e.get_code() == 5) request->cancel_timer();
        throw;
    }
}

bool session_impl::follow_reconnection(request_impl& request) {
    if (!logged_on || !online || request.dropped.load()) throw_quib_exception(5, "Not logged in");
    std::lock_guard<std::mutex> state(request.execution_lock);
    const std::uint32_t connection = connection_generation.load();
    if (request.executed_connection == connection) return false;
    request.executed_connection = connection;
    return true;
}

session_impl::write_result session_impl::send_request(request_impl* request,
                                                      std::shared_ptr<field_set_definition_impl> field_set,
                                                      std::uint32_t field_set_connection) {
    if (auto observer = before_send_for_tests.load()) observer(*this, *request);
    request->awaiting_response = true;
    {
        std::lock_guard<std::mutex> state(request->execution_lock);
        if (request->field_set_owner && request->field_set_owner != field_set) {
            // The strand may be decoding an update with it right now.
            std::lock_guard<std::mutex> guard(retired_field_sets_lock);
            retired_field_sets.push_back(std::move(request->field_set_owner));
        }
        request->field_set = field_set.get();
        request->field_set_owner = field_set;
    }
    if (field_set) {
        call_request_events(*request, [&](irequest_events* e) { e->on_field_set(request, field_set.get()); });
    }
    request->mark_sending();

    fixed_message_buffer<request_buffer_size> message;
    {
        std::lock_guard<std::mutex> state(request->execution_lock);
        request->awaiting_field_set = request->field_sets_pending > 0 &&
                                      request->owed_connection == connection_generation.load();
        message.put_uvarint(request->id);
        message.put_string(request->text);
    }
    if (request->subscribe) {
        message.put_uvarint(request->id);
        message.put_uvarint(wire_format(request->format));
        set_frame_header(message, frame_first_part | frame_last_part, kind_subscribe, -1);
    } else {
        message.put_uvarint(wire_format(request->format));
        set_frame_header(message, frame_first_part | frame_last_part, kind_request, -1);
    }
    return write(message, write_origin::logged_on, request, message_role::request_proper, nullptr,
                 field_set_connection);
}

void session_impl::unsubscribe(std::shared_ptr<request_impl> request) {
    if (!request->subscribe) return;
    // Not logged on over the current connection (never yet, down, or an
    // attempt still logging on): the server holds no subscription for it.
    if (!logged_on || !online || terminations != 0 || closed || closing) {
        // A subscription sent over this connection may still be held by the
        // server, which goes on with its updates, and a connection going
        // down may still hand over updates already read: its id is not given
        // to another request until the next connection begins.
        remove_request(request, stream_hold::if_subscribed);
        return;
    }
    if (auto hook = unsubscribe_deciding_for_tests.load()) hook(*this, *request);
    // Decided under the lock its answers are counted under, so that an
    // answer handled meanwhile on the strand either comes first and is seen
    // here, or comes after and ends it.
    end_step step;
    {
        std::lock_guard<std::mutex> state(request->execution_lock);
        request->postponed_unsubscribe = true;
        step = next_end_step(*request);
    }
    if (step == end_step::wait) {
        log_line(1, format_line("Unsubscribe of request waiting for response - postponing: %1%", request->id));
    }
    take_end_step(request, step);
}

session_impl::end_step session_impl::next_end_step(request_impl& request, bool answered, bool accepted_now) {
    // Nothing of it went out on this connection: whatever is on its way
    // now finds it removed and stays.
    if (request.owed_connection != connection_generation.load()) return end_step::done;
    // A server may start a stream as it answers, so an unsubscription ends
    // only the subscriptions answered before it: each one accepted later
    // gets its own. The first answer of one that waited sends one whatever
    // it is. No subscription of it goes out once one has been decided on.
    const bool send = answered ? accepted_now || !request.unsubscribe_sent
                               : request.accepted && !request.unsubscribe_sent;
    if (send) {
        request.unsubscribe_sent = true;
        return end_step::unsubscribe;
    }
    if (!request.unsubscribe_sent) return request.replies_owed > 0 ? end_step::wait : end_step::done;
    return request.replies_owed > 0 || request.unsubscriptions_owed > 0 ? end_step::wait : end_step::done;
}

void session_impl::take_end_step(const std::shared_ptr<request_impl>& request, end_step step) {
    switch (step) {
    case end_step::wait: break;
    case end_step::unsubscribe: send_unsubscribe(request); break;
    case end_step::done: remove_request(request); break;
    }
}

void session_impl::send_unsubscribe(std::shared_ptr<request_impl> request) {
    std::uint32_t connection;
    {
        std::lock_guard<std::mutex> state(request->execution_lock);
        request->unsubscribe_sent = true;
        connection = request->owed_connection;
    }
    try {
        fixed_message_buffer<unsubscribe_buffer_size> message;
        message.put_uvarint(request->id);
        message.put_uvarint(request->id);
        set_frame_header(message, frame_first_part | frame_last_part, kind_unsubscribe, -1);
        // Only on the connection whose subscription it ends: a reconnection
        // meanwhile removes the subscription instead.
        write(message, write_origin::logged_on, request.get(), message_role::unsubscription, nullptr, connection);
    } catch (const quib_exception& e) {
        log_line(3, format_line("Unsubscribe failed: %1%", e.get_message()));
    }
}

int session_impl::do_destroy_request(irequest* request, bool keep, bool in_close) {
    log_line(0, format_line("Destroy request %1%", format_address(request)));
    request_impl* target = dynamic_cast<request_impl*>(request);
    if (!target) return 8;
    bool was_dropped = false;
    std::list<std::shared_ptr<request_impl>> expired;  // let go after the lock
    {
        // A request a disconnection dropped is no longer registered; the
        // host gives it up now, so it may go after the grace period.
        critical_section::scoped_lock guard(destroyed_requests_lock);
        for (auto it = dropped_requests.begin(); it != dropped_requests.end(); ++it) {
            if (it->get() != target) continue;
            const std::time_t now = platform::wall_clock();
            std::int64_t unset = 0;
            target->destroy_time.compare_exchange_strong(unset, now);
            target->dropped = false;
            destroyed_requests.splice(destroyed_requests.end(), dropped_requests, it);
            take_expired_requests(now, expired);
            was_dropped = true;
            break;
        }
    }
    if (was_dropped) {
        target->cancel_timer();
        // Outside the lock: a callback of this request under way may itself
        // destroy requests.
        close_events_gate(target->events_gate);
        return 8;
    }
    std::shared_ptr<request_impl> found;
    find_request(target->id, found);
    if (found.get() != target) return 8;
    // Claimed for this destroy alone: a host thread and the automatic
    // destroy in the strand may meet here.
    std::int64_t unset = 0;
    if (!target->destroy_time.compare_exchange_strong(unset, -1)) return 8;

    // on_closed is its last event, on whatever thread: a call under way
    // elsewhere is waited for first, and none starts afterwards, so that the
    // host may free its events object there.
    close_events_gate(found->events_gate, in_close);
    // A destroy that does not happen leaves the request as it was.
    auto reopen = [&] {
        if (!destroying) found->events_gate.reopen();
    };
    last_error_slot outcome;
    int rc;
    try {
        rc = run_with_status(outcome, [&] {
            call_closed_request_events(*found, [&](irequest_events* e) { e->on_closed(request); });
            if (found->subscribe) {
                unsubscribe(found);
            } else if (!keep) {
                remove_request(found);
            }
            critical_section::scoped_lock guard(destroyed_requests_lock);
            const std::time_t now = platform::wall_clock();
            found->destroy_time = now;
            destroyed_requests.push_back(found);
            take_expired_requests(now, expired);
        });
    } catch (...) {
        // The host's on_closed threw: the request is not destroyed.
        found->destroy_time = 0;
        reopen();
        throw;
    }
    // A failed unsubscription leaves the subscription registered and live.
    if (rc != 0) {
        found->destroy_time = 0;
        reopen();
    }
    store_last_error(std::move(outcome));
    return rc;
}

bool session_impl::auto_destroy(std::shared_ptr<request_impl> request, bool* closed_here, bool in_close) {
    if (!request || !request->auto_destroy) return false;
    const int rc = do_destroy_request(request.get(), true, in_close);
    if (closed_here != nullptr) *closed_here = rc == 0;
    return true;
}

void session_impl::resubscribe_next() {
    // Every call asks for one more resubscription. A call that finds another
    // one draining leaves its ask behind; the drainer takes it before it
    // lets go, so no ask is lost whichever thread answers first.
    resubscribe_asks.fetch_add(1);
    for (;;) {
        if (resubscribing.exchange(true)) return;
        {
            resubscribing_guard lower{resubscribing};
            while (resubscribe_asks.load() > 0) {
                resubscribe_asks.fetch_sub(1);
                start_queued_resubscription();
            }
        }
        // An ask made after the last look but before the flag fell.
        if (resubscribe_asks.load() == 0) return;
    }
}

void session_impl::start_queued_resubscription() {
    critical_section::scoped_lock guard(resubscribe_queue_lock);
    while (!resubscribe_queue.empty()) {
        std::shared_ptr<request_impl> next = std::move(resubscribe_queue.front());
        resubscribe_queue.pop_front();
        if (next->destroy_time != 0) {
            // The host has closed it: its events must not hear from it again.
            // Subscribed by the host on this connection, it ends by its own
            // unsubscription.
            if (!executed_on_this_connection(*next)) remove_request(next);
            continue;
        }
        // Subscribed again by the host on this connection: nothing to send,
        // so the next one starts now.
        if (executed_on_this_connection(*next)) continue;
        log_line(1, format_line("Resubscribing to %1%, %2% left", next->text_copy(), resubscribe_queue.size()));
        try {
            execute_request(next.get(), true);
            return;
        } catch (const quib_exception& e) {
            log_line(3, format_line("Resubscribe failed: %1%", e.get_message()));
        } catch (...) {
            log_line(3, "Resubscribe failed: Unknown exception");
        }
        // A failed write has told the host and ends the connection, whose
        // successor queues them all again. Any other failure gets no answer
        // to start the next one, so the next one starts now.
        if (!logged_on || terminations != 0 || closing || closed) return;
    }
}

void session_impl::on_request_timer(const boost::system::error_code& error, request_impl* request) {
    bool expired = !error;
    if (expired) {
        // A re-execute may have re-armed the timer after this expiry was
        // queued; the new wait decides then.
        std::lock_guard<std::mutex> guard(request->timer_lock);
        expired = request->request_timer.expiry() <= std::chrono::steady_clock::now();
    }
    if (!expired) {
        log_line(0, format_line("Request timer cancelled %1%", format_address(static_cast<irequest*>(request))));
    } else {
        request->failed = true;
        std::string waited_for;
        {
            std::lock_guard<std::mutex> state(request->execution_lock);
            waited_for = request->awaiting_field_set ? request->field_set_key : request->text;
        }
        log_line(3, format_line("Request timed out %1% (%2%)", waited_for, request_timeout.load()));
        const server_entry* server = server_in_use(*this);
        try {
            call_session_events([&](isession_events* e) { e->on_error(this, server, 7, "Timeout"); });
        } catch (...) {
            // The host's exception must not end the worker's handler.
        }
        fail_snapshot_queries(request, 7, "Timeout");
    }
    request->timeout_event.set();
}

void session_impl::find_request(std::uint64_t id, std::shared_ptr<request_impl>& out) {
    critical_section::scoped_lock guard(requests_lock);
    auto found = requests.find(id);
    if (found == requests.end()) {
        out.reset();
    } else {
        out = found->second;
    }
}

request_impl* session_impl::find_request(std::uint64_t id) {
    if (requests_version.load(std::memory_order_acquire) != request_index_version) refresh_request_index();
    if (const std::shared_ptr<request_impl>* found = request_index.find(id)) return found->get();
    // Not indexed: asked again under the lock, so that a request registered
    // before its first message is never missed.
    refresh_request_index();
    const std::shared_ptr<request_impl>* found = request_index.find(id);
    return found != nullptr ? found->get() : nullptr;
}

void session_impl::refresh_request_index() {
    id_table<std::shared_ptr<request_impl>> previous;
    {
        critical_section::scoped_lock guard(requests_lock);
        const std::uint64_t version = requests_version.load(std::memory_order_relaxed);
        if (version == request_index_version) return;
        id_table<std::shared_ptr<request_impl>> next;
        for (const auto& entry : requests) next[entry.first] = entry.second;
        previous = std::move(request_index);
        request_index = std::move(next);
        request_index_version = version;
    }
    // Requests removed since the last refresh may end here, outside the
    // lock: their destructor logs.
}

void session_impl::register_request(std::uint64_t id, std::shared_ptr<request_impl> request) {
    critical_section::scoped_lock guard(requests_lock);
    {
        std::lock_guard<std::mutex> state(request->execution_lock);
        request->removed = false;
    }
    requests[id] = std::move(request);
    requests_version.fetch_add(1, std::memory_order_release);
}

void session_impl::remove_request(std::shared_ptr<request_impl> request) {
    remove_request(std::move(request), stream_hold::never);
}

void session_impl::remove_request(std::shared_ptr<request_impl> request, stream_hold hold) {
    if (!request) return;
    critical_section::scoped_lock guard(requests_lock);
    auto found = requests.find(request->id);
    if (found == requests.end() || found->second != request) return;
    requests.erase(found);
    if (logon_request == request) logon_request.reset();
    requests_version.fetch_add(1, std::memory_order_release);
    bool owes;
    bool stream;
    {
        // Decided with the writes shut out: a write that comes later sends
        // nothing, one that came before is counted here.
        std::lock_guard<std::mutex> state(request->execution_lock);
        request->removed = true;
        const bool here = request->owed_connection == connection_generation.load();
        owes = here && request->replies_owed > 0;
        stream = here && request->subscribed && hold == stream_hold::if_subscribed;
    }
    if (stream || owes) {
        request->holds_id = true;
        held_id& held = held_ids[request->id];
        held.holder = request.get();
        held.connection = connection_generation.load();
        held.replies = 0;
        held.stream = stream;
    } else {
        ids.release(request->id);
    }
}

void session_impl::retire_id(request_impl& request) {
    critical_section::scoped_lock guard(requests_lock);
    // Its last reply may have given the id back while the request went.
    if (!request.holds_id) return;
    const std::uint32_t current = connection_generation.load();
    auto found = held_ids.find(request.id);
    const bool stream = found != held_ids.end() && found->second.holder == &request && found->second.stream;
    int replies;
    int field_sets;
    {
        std::lock_guard<std::mutex> state(request.execution_lock);
        const bool here = request.owed_connection == current;
        replies = here ? request.replies_owed : 0;
        field_sets = here ? request.field_sets_pending : 0;
    }
    if (!destroying && (stream || replies > 0) && (found == held_ids.end() || found->second.holder == &request)) {
        // Its connection may still send for it: the entry outlives the request.
        held_id& held = held_ids[request.id];
        held.holder = nullptr;
        held.connection = current;
        held.replies = replies;
        held.field_sets = field_sets;
        held.stream = stream;
        return;
    }
    // An entry of another holder of this id is not this request's to end.
    if (found != held_ids.end() && found->second.holder == &request) held_ids.erase(found);
    ids.release(request.id);
}

void session_impl::settle_held_id(std::uint64_t id, bool refused) {
    critical_section::scoped_lock guard(requests_lock);
    auto found = held_ids.find(id);
    if (found == held_ids.end()) return;
    held_id& held = found->second;
    if (held.connection != connection_generation.load()) return;
    // An error status that answers the subscription itself, not its field
    // set, says that the server holds nothing for it.
    if (held.holder != nullptr) {
        // Still alive: the request counts its replies as a registered one
        // does, a field-set answer first.
        request_impl& holder = *held.holder;
        std::lock_guard<std::mutex> state(holder.execution_lock);
        if (holder.owed_connection != held.connection) return;
        if (holder.field_sets_pending > 0) {
            --holder.field_sets_pending;
        } else if (refused) {
            held.stream = false;
        }
        if (holder.replies_owed > 0) --holder.replies_owed;
        // Its last answer has come: its time-out has nothing left to wait for.
        if (holder.replies_owed == 0) holder.cancel_timer();
        if (holder.replies_owed > 0 || held.stream) return;
        holder.holds_id = false;
    } else {
        if (held.field_sets > 0) {
            --held.field_sets;
        } else if (refused) {
            held.stream = false;
        }
        if (held.replies > 0) --held.replies;
        if (held.replies > 0 || held.stream) return;
    }
    held_ids.erase(found);
    ids.release(id);
}

void session_impl::release_held_ids() {
    critical_section::scoped_lock guard(requests_lock);
    const std::uint32_t current = connection_generation.load();
    for (auto it = held_ids.begin(); it != held_ids.end();) {
        if (it->second.connection == current) {
            ++it;
            continue;
        }
        // A request still alive gives its id back itself when it goes.
        if (it->second.holder == nullptr) ids.release(it->first);
        it = held_ids.erase(it);
    }
}

bool session_impl::executed_on_this_connection(request_impl& request) {
    std::lock_guard<std::mutex> state(request.execution_lock);
    return request.executed_connection == connection_generation.load();
}

void session_impl::drop_request(std::shared_ptr<request_impl> request) {
    if (!request) return;
    {
        critical_section::scoped_lock guard(requests_lock);
        auto found = requests.find(request->id);
        if (found == requests.end() || found->second != request) return;
        requests.erase(found);
        requests_version.fetch_add(1, std::memory_order_release);
        // No host holds the log-on request: it goes, and its id with it.
        if (logon_request == request) {
            logon_request.reset();
            ids.release(request->id);
            return;
        }
        // The id stays taken while the request lives: the host may still
        // execute it, and a late reply must not reach another request.
        request->holds_id = true;
    }
    critical_section::scoped_lock guard(destroyed_requests_lock);
    request->dropped = true;
    dropped_requests.push_back(std::move(request));
}

void session_impl::reinstate_request(request_impl* request) {
    critical_section::scoped_lock guard(destroyed_requests_lock);
    for (auto it = dropped_requests.begin(); it != dropped_requests.end(); ++it) {
        if (it->get() != request) continue;
        // Given up by the host already: it stays given up.
        if (request->destroy_time.load() != 0) return;
        request->holds_id = false;
        request->dropped = false;
        register_request(request->id, std::move(*it));
        dropped_requests.erase(it);
        return;
    }
}

std::vector<std::shared_ptr<request_impl>> session_impl::copy_requests() {
    std::vector<std::shared_ptr<request_impl>> copy;
    critical_section::scoped_lock guard(requests_lock);
    copy.reserve(requests.size());
    for (const auto& entry : requests) copy.push_back(entry.second);
    return copy;
}

}}}
