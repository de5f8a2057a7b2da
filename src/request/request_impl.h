#ifndef QUIB_REQUEST_REQUEST_IMPL_H
#define QUIB_REQUEST_REQUEST_IMPL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/status.h"
#include "client/win32_event.h"
#include "quib/quib.h"
#include "session/id_table.h"
#include "session/session_impl.h"
#include "session/string_dictionary.h"

namespace zorv { namespace quib { namespace client {

// The record being delivered; its first five members are what
// irequest_events::on_record receives after the request.
struct record_buffer {
    std::uint64_t recid = 0;
    const char* key = "";
    field_value* values = nullptr;
    std::uint64_t count = 0;
    std::int32_t action = action_table_row;
    std::string key_text;
    std::vector<field_value> value_storage;

    // Frees the text blocks and the key text that grew past kept bytes; the
    // slots stay for the next record.
    void release_large(std::size_t kept) {
        for (field_value& slot : value_storage)
            if (slot.value.type == field_info::type_string && static_cast<std::size_t>(slot.value.capacity) > kept)
                slot.value.clear();
        if (key_text.capacity() > kept) std::string().swap(key_text);
    }
    // Frees everything: the request is gone.
    void release() {
        key = "";
        values = nullptr;
        count = 0;
        std::string().swap(key_text);
        std::vector<field_value>().swap(value_storage);
    }
};

// One named query or subscription of a session. The session does the work;
// this object keeps the request's state between its messages.
//
// The flags are atomic: the host's thread (execute, destroy), reconnect
// threads and the session's strand (replies, time-outs) all read and write
// them. The timer is touched only under timer_lock.
class request_impl : public irequest, public std::enable_shared_from_this<request_impl> {
public:
    request_impl(boost::asio::io_context& io, session_impl* session, std::uint64_t id, std::string text,
                 int format, int conflation, irequest_events* events, bool subscribe);
    ~request_impl() override;
    request_impl(const request_impl&) = delete;
    request_impl& operator=(const request_impl&) = delete;

    // irequest
    int execute() override;
    std::uint64_t get_id() override { return id; }
    const field_set_definition_impl* get_field_set() override { return field_set.load(); }
    const char* get_request() override { return request; }
    int get_format() override { return format; }
    int get_conflation() override { return conflation; }
    bool get_failed() override { return failed; }
    bool get_subscribe() override { return subscribe; }
    bool get_table_flag() override { return table_flag; }
    void set_auto_destroy(bool on) override;
    const char* get_last_error() override { return last.last_error.c_str(); }

    // Refreshes the text pointer after the session has edited the text
    // (under execution_lock).
    void update_request() { request = text.c_str(); }
    // The text as of the last execution, for threads other than the one
    // executing it.
    std::string text_copy() const {
        std::lock_guard<std::mutex> guard(execution_lock);
        return text;
    }
    // Called between the field set's delivery and the request message.
    void mark_sending() {}
    // Cancels a pending wait of the request timer; its handler then runs
    // with the aborted error, and an expiry whose handler is already queued
    // counts as cancelled too. Never throws.
    void cancel_timer();

    // Ask the processor to fetch what an update reads: this object's lines
    // (warm_update_state), then, once they have arrived, what they point at
    // for a record of record_id (warm_record_state).
    void warm_update_state() const {
        __builtin_prefetch(&failed);
        __builtin_prefetch(&dictionary, 1);
        __builtin_prefetch(&record_keys);
        __builtin_prefetch(&record, 1);
        __builtin_prefetch(&record.value_storage);
        __builtin_prefetch(&events_gate, 1);
    }
    void warm_record_state(std::uint64_t record_id) const;

    std::atomic<std::int64_t> destroy_time{0};
    const std::uint64_t id;
    // Set by an execution on any thread while the strand decodes updates
    // with it: the field set a request gives up lives on in the session's
    // retired_field_sets until the strand has moved past it.
    std::atomic<const field_set_definition_impl*> field_set{nullptr};
    const char* request = "";
    const int format;
    const int conflation;
    std::atomic<bool> failed{false};
    const bool subscribe;
    irequest_events* const events;
    std::uint64_t last_record_id = ~std::uint64_t(0);
    string_dictionary dictionary;
    session_impl* const session;
    id_table<std::string> record_keys;
    std::uint64_t record_key_bytes = 0;  // text held in record_keys
    std::string text;
    std::shared_ptr<field_set_definition_impl> field_set_owner;
    record_buffer record;
    std::string field_set_key;
    std::atomic<bool> awaiting_field_set{false};
    boost::asio::steady_timer request_timer;
    std::atomic<bool> awaiting_response{false};
    // Destroyed while registered on a logged-on connection: it is ending on
    // the server, and its answers serve only that (execution_lock).
    std::atomic<bool> postponed_unsubscribe{false};
    // Its unsubscription has been decided on (execution_lock): nothing of
    // it but that goes out any more.
    std::atomic<bool> unsubscribe_sent{false};
    std::atomic<bool> table_flag{false};
    std::atomic<bool> auto_destroy{false};
    win32_event timeout_event{false};
    last_error_slot last;

    // Asio timers are not safe for concurrent use: arming (any thread that
    // executes), cancelling (strand, close) and reading the expiry all
    // happen under this lock.
    std::mutex timer_lock;
    // Waits of the timer whose handler has not yet run: a destroyed request
    // is kept until none is left, so that its time-out is still reported.
    std::atomic<int> timer_waits{0};
    // Set when the request left the session's map while its connection may
    // still send for it (a reply owed, a subscription the server may hold),
    // or was dropped by a disconnection: its id stays taken, and goes back
    // only through the session (retire_id, settle_held_id), so that nothing
    // late reaches a new request that got the same id.
    std::atomic<bool> holds_id{false};
    // Called as a request that kept its id is deleted, before the session
    // takes the id back, so that tests can settle it meanwhile.
    static inline std::atomic<void (*)(request_impl&)> retiring_for_tests{nullptr};
    // Calls into events; shut once the request is destroyed, so that no
    // event reaches the host after its destroy has returned.
    callback_gate events_gate;

    // Guards what an execution sets and its replies read, so that a reply
    // handled while the host executes the request again sees one
    // execution: the text and its pointer, the field-set key, the field
    // set's owner, and the field-set requests still unanswered. Never held
    // across a host callback or a write.
    mutable std::mutex execution_lock;
    // Messages of this request unanswered on the connection of generation
    // owed_connection (replies_owed), and the field-set requests among them
    // (field_sets_pending). On one connection every field-set request of a
    // request goes out before any request proper (the first answer caches
    // the key), so while one is unanswered the next reply answers it. While
    // a reply is owed, a removed request keeps its id, so that the reply
    // cannot reach another request.
    int replies_owed = 0;
    int field_sets_pending = 0;
    std::uint32_t owed_connection = 0;
    // A subscription proper went out on owed_connection and no error status
    // has answered it: the server may hold it and stream its updates.
    bool subscribed = false;
    // A subscription of it was accepted on owed_connection (an answer that
    // is not an error status): the server streams to it until it is
    // unsubscribed there.
    bool accepted = false;
    // Its unsubscriptions unacknowledged on owed_connection.
    int unsubscriptions_owed = 0;
    // Out of the session's map (execution_lock): none of its messages goes
    // out any more, so a write that the removal overtook sends nothing
    // under an id that may already be another request's.
    bool removed = false;
    // Dropped by a disconnection and held in the session's dropped_requests
    // until the host executes or destroys it.
    std::atomic<bool> dropped{false};
    // Executed at least once over a logged-on connection: only such
    // subscriptions are resubscribed after a reconnection.
    std::atomic<bool> executed{false};
    // Generation of the connection its last execution was for
    // (execution_lock): a subscription the host executed again on a new
    // connection is not resubscribed by the session as well.
    std::uint32_t executed_connection = ~std::uint32_t(0);
};

// Calls into a request's events under the in-callback rule: skipped for a
// request without events, in_callback raised around the call and lowered
// also when the host throws.
template <class Call>
void session_impl::call_request_events(request_impl& request, Call&& call) {
    if (!request.events) return;
    request.events_gate.pass([&] { call_host(request.events, std::forward<Call>(call)); });
}

template <class Call>
void session_impl::call_closed_request_events(request_impl& request, Call&& call) {
    if (!request.events) return;
    request.events_gate.pass_shut([&] { call_host(request.events, std::forward<Call>(call)); });
}

}}}

#endif
