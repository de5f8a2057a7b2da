// A small host program: creates a client, receives the library's log lines
// through its own logger, and, given a server address, logs on and runs a
// table query, a subscription and a news query; then reads the traffic
// counters once they have caught up and shuts down.
//
//   demo_host                 version and counters only
//   demo_host host:port       the whole tour against that server
#include <chrono>
#include <cstdio>
#include <thread>

#include "example_host.h"

namespace qc = zorv::quib::client;

namespace {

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

int tour(qc::isession* session) {
    example::request_printer table;
    int rc = example::run_request(session, "quotes", qc::format_table, false, table, [&] { return table.wait(1, 0); });
    example::request_printer live;
    if (rc == 0)
        rc = example::run_request(session, "quotes", qc::format_table, true, live, [&] { return live.wait(1, 8); });
    example::request_printer news;
    if (rc == 0)
        rc = example::run_request(session, "news/latest", qc::format_text, false, news,
                                  [&] { return news.wait(1, 0); });

    // What a session receives reaches the counters with the first data after
    // its one-second tick (the server's pings will do): wait for that. The
    // requests are destroyed, so their counts no longer change.
    qc::iclient* client = session->get_client();
    const std::uint64_t records = static_cast<std::uint64_t>(table.records + live.records);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (client->get_record_count() < records && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    print_counters(client);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    char version[100];
    qc::client_factory().get_version(version, sizeof(version));
    std::printf("library version: %s\n", version);

    if (argc > 1) return example::run_host(argv[1], nullptr, tour) == 0 ? 0 : 1;

    qc::client_factory factory;
    example::console_logger logger;
    qc::iclient* client = factory.create_client();
    client->set_logger(&logger);
    print_counters(client);
    factory.destroy_client(client);
    return 0;
}
