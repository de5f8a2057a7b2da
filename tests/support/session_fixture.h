#ifndef QUIB_TESTS_SUPPORT_SESSION_FIXTURE_H
#define QUIB_TESTS_SUPPORT_SESSION_FIXTURE_H

// Pieces for tests that drive a session directly: a server list that nothing
// connects to, a session that records disconnects instead of closing, the
// wall clock under the test's control, and a bounded wait for the session's
// background work.
//
//   client_impl client{nullptr, false};
//   t::recording_host host;
//   t::offline_session session{client, &host};
//   ... feed the session ...
//   EXPECT_EQ(session.disconnects, std::vector<std::string>{"Protocol error"});
//   EXPECT_EQ(t::session_errors(host), std::vector<std::string>{"-1 Protocol error: ..."});

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_impl.h"
#include "platform/platform.h"
#include "session/session_impl.h"
#include "support/recording_host.h"

namespace zorv { namespace quib { namespace test_support {

// One entry, 127.0.0.1:1.
inline std::vector<client::server_entry> one_server() {
    client::server_entry entry;
    entry.host_text = "127.0.0.1";
    entry.port = 1;
    entry.address_text = "127.0.0.1:1";
    entry.update_pointers();
    return {entry};
}

// Records the reasons it is told to disconnect for, and stays as it is.
class offline_session : public client::session_impl {
public:
    using session_impl::session_impl;
    // On the client's I/O service, with one_server().
    offline_session(client::client_impl& client, client::isession_events* events)
        : session_impl(&client, client.get_io_service(), events, nullptr, 0, 0, one_server()) {}

    void disconnect(const char* reason) override { disconnects.push_back(reason); }

    std::vector<std::string> disconnects;
};

// Waits until no connection loop or reconnection runs on the session.
inline bool wait_idle(client::session_impl* session,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(session->work_lock);
    return session->work_done.wait_for(lock, timeout, [&] { return session->active_work == 0; });
}

// Substitutes the wall clock for the scope's life; it reads `now`.
class fake_clock_scope {
public:
    explicit fake_clock_scope(std::time_t start) {
        now = start;
        client::platform::set_clock_for_tests(&read);
    }
    ~fake_clock_scope() { client::platform::set_clock_for_tests(nullptr); }
    fake_clock_scope(const fake_clock_scope&) = delete;
    fake_clock_scope& operator=(const fake_clock_scope&) = delete;

    static inline std::atomic<std::time_t> now{0};

private:
    static std::time_t read() { return now.load(); }
};

// The session's on_error calls the host received, as "code text".
inline std::vector<std::string> session_errors(const recording_host& host) {
    std::vector<std::string> out;
    for (const recorded_event& e : host.events("on_error")) out.push_back(std::to_string(e.code) + " " + e.text);
    return out;
}

}}}

#endif
