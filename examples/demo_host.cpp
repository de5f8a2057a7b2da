// A small host program: creates a client, receives the library's log lines
// through its own logger, reads the traffic counters and shuts down.
#include <cstdio>

#include <quib/quib.h>

namespace qc = zorv::quib::client;

namespace {

class console_logger : public qc::ilogger {
public:
    void log(int level, const char* text) override { std::printf("[%d] %s\n", level, text); }
    bool is_debug_enabled() override { return false; }
};

}  // namespace

int main() {
    qc::client_factory factory;
    char version[100];
    factory.get_version(version, sizeof(version));
    std::printf("library version: %s\n", version);

    console_logger logger;
    qc::iclient* client = factory.create_client();
    client->set_logger(&logger);

    std::printf("messages: %llu, records: %llu, fields: %llu, connects: %llu, requests: %llu, "
                "average update size: %llu\n",
                static_cast<unsigned long long>(client->get_message_count()),
                static_cast<unsigned long long>(client->get_record_count()),
                static_cast<unsigned long long>(client->get_field_count()),
                static_cast<unsigned long long>(client->get_connect_count()),
                static_cast<unsigned long long>(client->get_request_count()),
                static_cast<unsigned long long>(client->get_average_update_size()));

    factory.destroy_client(client);
    return 0;
}
