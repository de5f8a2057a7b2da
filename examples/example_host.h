#ifndef QUIB_EXAMPLES_EXAMPLE_HOST_H
#define QUIB_EXAMPLES_EXAMPLE_HOST_H

// What every example host needs besides its own topic: a logger, session
// events that a thread can wait on, the life of a client and session around
// the host's work, and a report of every failed call.
//
// Events arrive on the library's threads, so whatever they record is guarded
// by a mutex, and the host's thread waits on a condition with a bound.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <quib/quib.h>

namespace example {

namespace qc = zorv::quib::client;

// Prints "what failed: code text" and gives the code back, for
// `return failed(...)` on every non-zero status.
inline int failed(const char* what, int code, const char* text) {
    std::printf("%s failed: %d %s\n", what, code, text ? text : "");
    return code != 0 ? code : 1;
}

// Log lines of the client on stdout. The library calls it on any of its
// threads, one line at a time per client.
class console_logger : public qc::ilogger {
public:
    void log(int level, const char* text) override { std::printf("[%d] %s\n", level, text); }
    bool is_debug_enabled() override { return false; }
};

// A condition the host's thread waits on while library threads change what
// it tests.
class condition {
public:
    template <typename Change>
    void change(Change c) {
        std::lock_guard<std::mutex> guard(mutex_);
        c();
        changed_.notify_all();
    }
    template <typename Test>
    bool wait(Test t, int seconds) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(seconds), t);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Session events that print and remember whether the session logged on or
// failed, so that the host can wait for either.
class session_waiter : public qc::isession_events {
public:
    void on_error(qc::isession*, const qc::server_entry* server, int code, const char* text) override {
        std::printf("session error %d at %s: %s\n", code, server ? server->address : "-", text);
        s_.change([&] { ++errors_; });
    }
    void on_connecting(qc::isession*, const qc::server_entry* server, bool reconnect) override {
        std::printf("%s %s\n", reconnect ? "reconnecting to" : "connecting to", server->address);
    }
    void on_logged_on(qc::isession*, const qc::server_entry* server, bool) override {
        std::printf("logged on at %s\n", server->address);
        s_.change([&] { logged_on_ = true; });
    }
    void on_disconnected(qc::isession*) override { std::printf("disconnected\n"); }
    void on_terminated(qc::isession*, int code, const char* reason) override {
        std::printf("terminated by the server: %d %s\n", code, reason);
    }
    void on_ping(qc::isession*, std::int64_t, std::int64_t, std::int64_t) override {}

    // True once logged on; false when an attempt failed first or the bound
    // passed.
    bool wait_logged_on(int seconds) {
        return s_.wait([&] { return logged_on_ || errors_ > 0; }, seconds) && logged_on_;
    }

private:
    condition s_;
    bool logged_on_ = false;
    int errors_ = 0;
};

// Destroys a session: its events stop before this returns.
inline int close_session(qc::iclient* client, qc::isession* session) {
    const int rc = client->destroy_session(session);
    return rc != 0 ? failed("destroy_session", rc, client->get_last_error()) : 0;
}

// Creates a session on address, connects it and waits for its log-on; 0 and
// *out set, or the failure's code. The user name and password are what the
// example's server accepts.
inline int open_session(qc::iclient* client, session_waiter& events, const char* address,
                        const qc::proxy_settings* proxy, qc::isession** out) {
    qc::isession* session = nullptr;
    const int rc = client->create_session(&session, &events, address, "example", "example-password", proxy);
    if (rc != 0) return failed("create_session", rc, client->get_last_error());
    session->set_connect_timeout(10);
    session->set_request_timeout(10);
    session->connect();
    if (!events.wait_logged_on(15)) {
        close_session(client, session);
        return failed("log-on", qc::status_connect, "no log-on");
    }
    *out = session;
    return 0;
}

// "NAME=value" for each non-null value of a record; each value names its
// field, since an update carries only the fields it changes. The values are
// lent for the event call only: render them there.
inline std::string render(const qc::field_value* values, std::uint64_t count) {
    std::string line;
    char text[256];
    for (std::uint64_t i = 0; i < count; ++i) {
        if (values[i].value.is_null) continue;
        values[i].value.to_string(text, sizeof text);
        line += std::string(" ") + values[i].field->name + "=" + text;
    }
    return line;
}

// Request events that print whatever a request delivers and count it. The
// calls come on the session's worker threads (on_field_set of a cached field
// set on the thread that executes); what they count is guarded by s.
class request_printer : public qc::irequest_events {
public:
    void on_closed(qc::irequest*) override {}
    void on_error(qc::irequest*, int status, const char* text) override {
        std::printf("request error %d: %s\n", status, text);
        s.change([&] { status_ = status != 0 ? status : 1; });
    }
    void on_table_begin(qc::irequest*, std::int64_t num_rec, bool) override {
        std::printf("table of %lld records\n", static_cast<long long>(num_rec));
    }
    void on_table_end(qc::irequest*) override { s.change([&] { ++done; }); }
    void on_subscription_notice(qc::irequest*) override {}
    void on_field_set(qc::irequest*, const qc::field_set_definition_impl* fields) override {
        std::printf("fields:");
        for (std::uint64_t i = 0; i < fields->count; ++i) std::printf(" %s", fields->fields[i].name);
        std::printf("\n");
    }
    void on_record(qc::irequest*, std::uint64_t recid, const char* key, const qc::field_value* values,
                   std::uint64_t count, int action) override {
        std::printf("record %llu [%s] action %d:%s\n", static_cast<unsigned long long>(recid), key, action,
                    render(values, count).c_str());
        s.change([&] { ++records; });
    }
    void on_text(qc::irequest*, const char* text) override {
        std::printf("text: %s\n", text);
        s.change([&] { ++done; });
    }

    // Waits until the request has ended `ends` times and delivered `rows`
    // records: 0, the server's status, or -1 after 10 s.
    int wait(int ends, int rows) {
        const bool ended = s.wait([&] { return status_ != 0 || (done >= ends && records >= rows); }, 10);
        return ended ? status_ : -1;
    }

    condition s;
    int done = 0;
    int records = 0;

private:
    int status_ = 0;
};

// One request from creation to destruction: create, execute, wait for what
// the host wants of it, destroy. wait() gives 0, the server's status when it
// refused the request, or -1 when nothing came in time. events must outlive
// the call; no call of it comes after destroy_request has returned.
template <typename Wait>
int run_request(qc::isession* session, const char* text, int format, bool subscribe, qc::irequest_events& events,
                Wait wait) {
    qc::irequest* request = nullptr;
    int rc = session->create_request(&request, text, format, subscribe, &events);
    if (rc != 0) return failed("create_request", rc, session->get_last_error());
    rc = request->execute();
    if (rc != 0) {
        failed("execute", rc, request->get_last_error());
    } else {
        rc = wait();
        if (rc == -1) failed(text, qc::status_timeout, "no reply in time");
    }
    const int destroyed = session->destroy_request(request);
    if (destroyed != 0) return failed("destroy_request", destroyed, session->get_last_error());
    return rc;
}

// A snapshot requester around the host's queries, destroyed afterwards.
template <typename Queries>
int with_requester(qc::isession* session, Queries queries) {
    qc::isnapshot_requester* requester = nullptr;
    int rc = session->create_snapshot_requester(&requester);
    if (rc != 0) return failed("create_snapshot_requester", rc, session->get_last_error());
    rc = queries(requester);
    const int destroyed = session->destroy_snapshot_requester(requester);
    if (destroyed != 0) return failed("destroy_snapshot_requester", destroyed, session->get_last_error());
    return rc;
}

// The life of a host around its work: a client with a logger, a session
// logged on at address (through proxy when given), work(session), then the
// session and the client destroyed in that order. 0 or the first failure.
template <typename Work>
int run_host(const char* address, const qc::proxy_settings* proxy, Work work) {
    qc::client_factory factory;
    console_logger logger;  // outlives the client
    qc::iclient* client = factory.create_client();
    client->set_logger(&logger);

    session_waiter events;  // outlives the session
    qc::isession* session = nullptr;
    int rc = open_session(client, events, address, proxy, &session);
    if (rc == 0) {
        rc = work(session);
        const int closed = close_session(client, session);
        if (rc == 0) rc = closed;
    }
    // Not from inside a callback: it waits for the library's threads.
    factory.destroy_client(client);
    return rc;
}

}  // namespace example

#endif
