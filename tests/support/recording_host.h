#ifndef QUIB_TESTS_SUPPORT_RECORDING_HOST_H
#define QUIB_TESTS_SUPPORT_RECORDING_HOST_H

// A host for tests: records every session event, request event and log line
// it receives, and lets the test wait for them with a bound.
//
//   recording_host host;
//   client->set_logger(&host);
//   client->create_session(&session, &host, address, "user", "pw", nullptr);
//   session->connect();
//   ASSERT_TRUE(host.wait_count("on_logged_on", 1));
//   EXPECT_EQ(host.events("on_error").size(), 0u);

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quib/quib.h"

namespace zorv { namespace quib { namespace test_support {

// One call the host received. Which members are filled depends on the call.
struct recorded_event {
    std::string name;            // "on_error", "on_connecting", "on_closed", ...
    const void* source = nullptr;  // the isession* or irequest* of the call
    int code = 0;                // on_error, on_terminated: the code; on_record: the action
    std::string text;            // error text, reason, record key, text result
    bool flag = false;           // reconnect (sessions), table flag (on_table_begin)
    std::string server;          // address text of the server entry, "" when none
    std::int64_t values[3] = {0, 0, 0};  // on_ping's numbers; on_table_begin: the count; on_record: recid
    std::vector<std::string> fields;     // on_record: each value rendered by quib_variant::to_string
};

struct log_entry {
    int level = 0;
    std::string text;
};

class recording_host : public client::ilogger, public client::isession_events, public client::irequest_events {
public:
    using milliseconds = std::chrono::milliseconds;
    static constexpr milliseconds default_wait{10000};

    recording_host() = default;
    recording_host(const recording_host&) = delete;
    recording_host& operator=(const recording_host&) = delete;

    // ilogger
    void log(int level, const char* text) override;
    bool is_debug_enabled() override { return debug_; }
    void set_debug(bool on) { debug_ = on; }

    // isession_events
    void on_error(client::isession* session, const client::server_entry* server, int code, const char* text) override;
    void on_connecting(client::isession* session, const client::server_entry* server, bool reconnect) override;
    void on_logged_on(client::isession* session, const client::server_entry* server, bool reconnect) override;
    void on_disconnected(client::isession* session) override;
    void on_terminated(client::isession* session, int code, const char* reason) override;
    void on_ping(client::isession* session, std::int64_t ping_turnaround_time, std::int64_t estimated_delay_time,
                 std::int64_t queue_size) override;

    // irequest_events
    void on_closed(client::irequest* request) override;
    void on_error(client::irequest* request, int status, const char* text) override;
    void on_table_begin(client::irequest* request, std::int64_t num_rec, bool table_flag) override;
    void on_table_end(client::irequest* request) override;
    void on_subscription_notice(client::irequest* request) override;
    void on_field_set(client::irequest* request, const client::field_set_definition_impl* field_set) override;
    void on_record(client::irequest* request, std::uint64_t recid, const char* key,
                   const client::field_value* values, std::uint64_t numfields, int action) override;
    void on_text(client::irequest* request, const char* text) override;

    // Called for every event after it has been recorded, on the thread of
    // the call and outside the host's lock: tests act inside callbacks here.
    void set_hook(std::function<void(const recorded_event&)> hook);

    std::vector<recorded_event> events() const;
    std::vector<recorded_event> events(const std::string& name) const;
    std::size_t count(const std::string& name) const;
    std::vector<std::string> names() const;  // the names of all events, in order
    std::vector<log_entry> log_lines() const;
    // True when a log line contains the text (at the given level, -1: any).
    bool has_log(const std::string& text, int level = -1) const;
    // True when a log line at this level is exactly the text.
    bool has_line(int level, const std::string& text) const;
    // How many log lines contain the text.
    std::size_t count_log(const std::string& text) const;
    void clear();

    // Bounded waits; false on time-out.
    bool wait_count(const std::string& name, std::size_t n, milliseconds timeout = default_wait) const;
    bool wait_log(const std::string& text, milliseconds timeout = default_wait) const;
    // Waits until n log lines contain the text.
    bool wait_log_count(const std::string& text, std::size_t n, milliseconds timeout = default_wait) const;
    // pred runs under the host's lock: it must not call the host.
    bool wait_until(const std::function<bool(const std::vector<recorded_event>&)>& pred,
                    milliseconds timeout = default_wait) const;

private:
    void record(recorded_event event);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<recorded_event> events_;
    std::vector<log_entry> log_;
    std::function<void(const recorded_event&)> hook_;
    bool debug_ = true;
};

}}}

#endif
