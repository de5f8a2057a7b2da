// A host compiled with every warning a strict project turns on, as errors:
// the public headers must not add one. It also holds what a host may do with
// the value types by value: copy a factory, an entry, a field value.
#include <quib/quib.h>

#include <cstdio>

namespace qc = zorv::quib::client;

namespace {

// Prints each line; answering false means the client sends it no debug lines.
class logger : public qc::ilogger {
public:
    void log(int level, const char* text) override { std::printf("%d %s\n", level, text); }
    bool is_debug_enabled() override { return false; }
};

class session_events : public qc::isession_events {
public:
    void on_error(qc::isession*, const qc::server_entry* server, int code, const char* text) override {
        // Copying the server entry stands for a host keeping it by value.
        if (server) last = *server;
        std::printf("%d %s\n", code, text);
    }
    void on_connecting(qc::isession*, const qc::server_entry*, bool) override {}
    void on_logged_on(qc::isession*, const qc::server_entry*, bool) override {}
    void on_disconnected(qc::isession*) override {}
    void on_terminated(qc::isession*, int, const char*) override {}
    void on_ping(qc::isession*, std::int64_t, std::int64_t, std::int64_t) override {}

    qc::server_entry last;
};

class request_events : public qc::irequest_events {
public:
    void on_closed(qc::irequest*) override {}
    void on_error(qc::irequest*, int, const char*) override {}
    void on_table_begin(qc::irequest*, std::int64_t, bool) override {}
    void on_table_end(qc::irequest*) override {}
    void on_subscription_notice(qc::irequest*) override {}
    void on_field_set(qc::irequest*, const qc::field_set_definition_impl*) override {}
    void on_record(qc::irequest*, std::uint64_t, const char*, const qc::field_value* values, std::uint64_t count,
                   int) override {
        // The first field value is kept by value, which only a copyable field_value allows.
        if (count > 0) first = values[0];
    }
    void on_text(qc::irequest*, const char*) override {}

    qc::field_value first;
};

}  // namespace

// Copy construction, copy assignment and move assignment of the factory must all compile cleanly
// under the strict warnings.
int main() {
    qc::client_factory factory;
    qc::client_factory copy(factory);
    copy = factory;
    copy = qc::client_factory();

    logger log;
    session_events events;
    request_events results;
    qc::iclient* client = copy.create_client();
    client->set_logger(&log);
    qc::isession* session = nullptr;
    // The session and request calls run only if creation succeeds; the host has to build either
    // way.
    if (client->create_session(&session, &events, "127.0.0.1:1", "user", "password", nullptr) == 0) {
        qc::irequest* request = nullptr;
        if (session->create_request(&request, "quotes", qc::format_table, false, &results) == 0)
            session->destroy_request(request);
        client->destroy_session(session);
    }

    try {
        throw qc::quib_exception_timeout(qc::status_timeout, "Timeout");
    } catch (const qc::quib_exception& e) {
        std::printf("%d %s\n", e.get_code(), e.get_message());
    }
    qc::server_entry entry(events.last);
    entry = events.last;
    qc::field_value value(results.first);
    value = results.first;
    factory.destroy_client(client);
    // Using the copied values in the result keeps their copies from being dropped as unused.
    return entry.port + static_cast<int>(value.value.is_null);
}
