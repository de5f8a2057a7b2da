// A small host program: creates a client, receives the library's log lines
// through its own logger, and, given a server address, logs on and runs a
// table query, a subscription and a news query; then reads the traffic
// counters and shuts down.
//
//   demo_host                 version and counters only
//   demo_host host:port       the whole tour against that server
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <quib/quib.h>

namespace qc = zorv::quib::client;

namespace {

class console_logger : public qc::ilogger {
public:
    void log(int level, const char* text) override {
        std::lock_guard<std::mutex> guard(mutex);
        std::printf("[%d] %s\n", level, text);
    }
    bool is_debug_enabled() override { return false; }

    std::mutex mutex;
};

// Waits for events that arrive on the library's threads.
class waiter {
public:
    void signal(int& counter) {
        std::lock_guard<std::mutex> guard(mutex);
        ++counter;
        changed.notify_all();
    }
    bool wait_for(const int& counter, int at_least, int seconds) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return counter >= at_least; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
};

class session_events : public qc::isession_events {
public:
    explicit session_events(waiter& w) : w(w) {}
    void on_error(qc::isession*, const qc::server_entry* server, int code, const char* text) override {
        std::printf("session error %d at %s: %s\n", code, server ? server->address : "-", text);
        w.signal(errors);
    }
    void on_connecting(qc::isession*, const qc::server_entry* server, bool) override {
        std::printf("connecting to %s\n", server->address);
    }
    void on_logged_on(qc::isession*, const qc::server_entry* server, bool) override {
        std::printf("logged on at %s\n", server->address);
        w.signal(logged_on);
    }
    void on_disconnected(qc::isession*) override { std::printf("disconnected\n"); }
    void on_terminated(qc::isession*, int code, const char* reason) override {
        std::printf("terminated %d: %s\n", code, reason);
    }
    void on_ping(qc::isession*, std::int64_t, std::int64_t, std::int64_t) override {}

    waiter& w;
    int logged_on = 0;
    int errors = 0;
};

class request_events : public qc::irequest_events {
public:
    explicit request_events(waiter& w) : w(w) {}
    void on_closed(qc::irequest*) override {}
    void on_error(qc::irequest*, int status, const char* text) override {
        std::printf("request error %d: %s\n", status, text);
        w.signal(done);
    }
    void on_table_begin(qc::irequest*, std::int64_t num_rec, bool) override {
        std::printf("table of %lld records\n", static_cast<long long>(num_rec));
    }
    void on_table_end(qc::irequest*) override { w.signal(done); }
    void on_subscription_notice(qc::irequest*) override {}
    void on_field_set(qc::irequest*, const qc::field_set_definition_impl* fields) override {
        std::printf("fields:");
        for (std::uint64_t i = 0; i < fields->count; ++i) std::printf(" %s", fields->fields[i].name);
        std::printf("\n");
    }
    void on_record(qc::irequest*, std::uint64_t recid, const char* key, const qc::field_value* values,
                   std::uint64_t count, int action) override {
        std::string line;
        char text[1000];
        for (std::uint64_t i = 0; i < count; ++i) {
            values[i].value.to_string(text, sizeof text);
            line += std::string(values[i].field->name) + "=" + text + " ";
        }
        std::printf("record %llu [%s] action %d: %s\n", static_cast<unsigned long long>(recid), key, action,
                    line.c_str());
        w.signal(records);
    }
    void on_text(qc::irequest*, const char* text) override {
        std::printf("text: %s\n", text);
        w.signal(done);
    }

    waiter& w;
    int done = 0;
    int records = 0;
};

void print_counters(qc::iclient* client) {
    std::printf("messages: %llu, records: %llu, fields: %llu, connects: %llu, requests: %llu, "
                "average update size: %llu\n",
                static_cast<unsigned long long>(client->get_message_count()),
                static_cast<unsigned long long>(client->get_record_count()),
                static_cast<unsigned long long>(client->get_field_count()),
                static_cast<unsigned long long>(client->get_connect_count()),
                static_cast<unsigned long long>(client->get_request_count()),
                static_cast<unsigned long long>(client->get_average_update_size()));
}

int tour(qc::iclient* client, const char* address) {
    waiter w;
    session_events events(w);
    qc::isession* session = nullptr;
    if (client->create_session(&session, &events, address, "demo", "demo-password", nullptr) != 0) {
        std::printf("create_session failed: %s\n", client->get_last_error());
        return 1;
    }
    session->set_request_timeout(10);
    session->connect();
    if (!w.wait_for(events.logged_on, 1, 15)) {
        std::printf("no log-on\n");
        client->destroy_session(session);
        return 1;
    }

    request_events table(w);
    qc::irequest* query = nullptr;
    session->create_request(&query, "quotes", qc::format_table, false, &table);
    if (query->execute() == 0) w.wait_for(table.done, 1, 10);
    session->destroy_request(query);

    request_events live(w);
    qc::irequest* subscription = nullptr;
    session->create_request(&subscription, "quotes", qc::format_table, true, &live);
    if (subscription->execute() == 0) w.wait_for(live.records, 8, 10);
    session->destroy_request(subscription);

    request_events news(w);
    qc::irequest* story = nullptr;
    session->create_request(&story, "news/latest", qc::format_text, false, &news);
    if (story->execute() == 0) w.wait_for(news.done, 1, 10);
    session->destroy_request(story);

    print_counters(client);
    client->destroy_session(session);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qc::client_factory factory;
    char version[100];
    factory.get_version(version, sizeof(version));
    std::printf("library version: %s\n", version);

    console_logger logger;
    qc::iclient* client = factory.create_client();
    client->set_logger(&logger);

    int rc = 0;
    if (argc > 1) {
        rc = tour(client, argv[1]);
    } else {
        print_counters(client);
    }
    factory.destroy_client(client);
    return rc;
}
