/*
 * Turns each logger, session and request callback into a recorded entry kept under one mutex, and
 * wakes waiters through one shared condition variable. Each event callback starts its event with
 * make, fills only the members its call carries, and hands it to record, which stores a copy and
 * then runs the optional hook outside the lock. Log lines go to a separate list through log. The
 * queries copy or scan these lists under the same mutex. The waits block on changed_ until a
 * predicate over the current events or log lines holds or the timeout passes.
 */
#include "support/recording_host.h"

namespace zorv { namespace quib { namespace test_support {

namespace {

// Sets only the name and the session or request pointer; every other member keeps its default
// unless the caller fills it.
recorded_event make(const char* name, const void* source) {
    recorded_event event;
    event.name = name;
    event.source = source;
    return event;
}

// A null entry and a null address both give "", so server never has to hold a null pointer.
std::string address_of(const client::server_entry* server) { return server && server->address ? server->address : ""; }

}  // namespace

// Definition at namespace scope of the in-class constant, which pre-C++17 rules require once the
// constant is odr-used, for instance when it is bound to a reference.
constexpr recording_host::milliseconds recording_host::default_wait;

void recording_host::log(int level, const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(log_entry{level, text ? text : ""});
    // Wakes wait_log and wait_log_count, which share changed_ with the event waits.
    changed_.notify_all();
}

void recording_host::on_error(client::isession* session, const client::server_entry* server, int code,
                              const char* text) {
    // The session error keeps the name "on_error"; the request error below is named
    // "on_request_error", so tests can tell the two overloads apart by name alone.
    recorded_event event = make("on_error", session);
    event.server = address_of(server);
    event.code = code;
    event.text = text ? text : "";
    record(std::move(event));
}

void recording_host::on_connecting(client::isession* session, const client::server_entry* server, bool reconnect) {
    recorded_event event = make("on_connecting", session);
    event.server = address_of(server);
    event.flag = reconnect;
    record(std::move(event));
}

void recording_host::on_logged_on(client::isession* session, const client::server_entry* server, bool reconnect) {
    recorded_event event = make("on_logged_on", session);
    event.server = address_of(server);
    event.flag = reconnect;
    record(std::move(event));
}

void recording_host::on_disconnected(client::isession* session) { record(make("on_disconnected", session)); }

void recording_host::on_terminated(client::isession* session, int code, const char* reason) {
    recorded_event event = make("on_terminated", session);
    event.code = code;
    event.text = reason ? reason : "";
    record(std::move(event));
}

void recording_host::on_ping(client::isession* session, std::int64_t ping_turnaround_time,
                             std::int64_t estimated_delay_time, std::int64_t queue_size) {
    recorded_event event = make("on_ping", session);
    event.values[0] = ping_turnaround_time;
    event.values[1] = estimated_delay_time;
    event.values[2] = queue_size;
    record(std::move(event));
}

void recording_host::on_closed(client::irequest* request) { record(make("on_closed", request)); }

void recording_host::on_error(client::irequest* request, int status, const char* text) {
    recorded_event event = make("on_request_error", request);
    event.code = status;
    event.text = text ? text : "";
    record(std::move(event));
}

void recording_host::on_table_begin(client::irequest* request, std::int64_t num_rec, bool table_flag) {
    recorded_event event = make("on_table_begin", request);
    event.values[0] = num_rec;
    event.flag = table_flag;
    record(std::move(event));
}

void recording_host::on_table_end(client::irequest* request) { record(make("on_table_end", request)); }

void recording_host::on_subscription_notice(client::irequest* request) {
    record(make("on_subscription_notice", request));
}

void recording_host::on_field_set(client::irequest* request, const client::field_set_definition_impl* field_set) {
    recorded_event event = make("on_field_set", request);
    // -1 marks a null field set, so it differs from a set with zero fields.
    event.values[0] = field_set ? static_cast<std::int64_t>(field_set->count) : -1;
    record(std::move(event));
}

void recording_host::on_record(client::irequest* request, std::uint64_t recid, const char* key,
                               const client::field_value* values, std::uint64_t numfields, int action) {
    recorded_event event = make("on_record", request);
    event.values[0] = static_cast<std::int64_t>(recid);
    event.text = key ? key : "";
    event.code = action;
    // values is read for numfields entries, so it must hold at least that many; each value is
    // rendered into a 4096-byte stack buffer and copied out as a string.
    for (std::uint64_t i = 0; i < numfields; ++i) {
        char buf[4096];
        values[i].value.to_string(buf, sizeof(buf));
        event.fields.emplace_back(buf);
    }
    record(std::move(event));
}

void recording_host::on_text(client::irequest* request, const char* text) {
    recorded_event event = make("on_text", request);
    event.text = text ? text : "";
    record(std::move(event));
}

void recording_host::set_hook(std::function<void(const recorded_event&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

void recording_host::record(recorded_event event) {
    // The hook is copied under the lock so that set_hook on another thread cannot change it while
    // it runs.
    std::function<void(const recorded_event&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy is pushed because event is still needed for the hook.
        events_.push_back(event);
        hook = hook_;
        changed_.notify_all();
    }
    // Called after the lock is released, so the hook may query the host or cause further callbacks
    // without deadlocking on the non-recursive mutex; waiters may already have woken and seen the
    // event before the hook finishes.
    if (hook) hook(event);
}

std::vector<recorded_event> recording_host::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<recorded_event> recording_host::events(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<recorded_event> out;
    for (const auto& event : events_)
        if (event.name == name) out.push_back(event);
    return out;
}

std::size_t recording_host::count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& event : events_)
        if (event.name == name) ++n;
    return n;
}

std::vector<std::string> recording_host::names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) out.push_back(event.name);
    return out;
}

std::vector<log_entry> recording_host::log_lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

bool recording_host::has_log(const std::string& text, int level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : log_)
        if ((level < 0 || line.level == level) && line.text.find(text) != std::string::npos) return true;
    return false;
}

bool recording_host::has_line(int level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : log_)
        if (line.level == level && line.text == text) return true;
    return false;
}

std::size_t recording_host::count_log(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : log_)
        if (line.text.find(text) != std::string::npos) ++n;
    return n;
}

// The hook and the debug flag are kept.
void recording_host::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    log_.clear();
}

// Recounts all events on each wake-up. wait_for with a predicate checks before it blocks, so n =
// 0, or n events already recorded, returns true at once.
bool recording_host::wait_count(const std::string& name, std::size_t n, milliseconds timeout) const {
    return wait_until(
        [&](const std::vector<recorded_event>& events) {
            std::size_t seen = 0;
            for (const auto& event : events)
                if (event.name == name) ++seen;
            return seen >= n;
        },
        timeout);
}

bool recording_host::wait_log(const std::string& text, milliseconds timeout) const {
    return wait_log_count(text, 1, timeout);
}

// Counts lines, not occurrences: a line that contains text twice adds one.
bool recording_host::wait_log_count(const std::string& text, std::size_t n, milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& line : log_)
            if (line.text.find(text) != std::string::npos) ++seen;
        return seen >= n;
    });
}

// Returns the predicate's last result: false only when the timeout passed with pred still false.
bool recording_host::wait_until(const std::function<bool(const std::vector<recorded_event>&)>& pred,
                                milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
}

}}}
