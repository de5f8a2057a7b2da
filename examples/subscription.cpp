// A subscription: the current table first, then updates of its records until
// the host has seen enough and destroys the subscription (which unsubscribes
// it on the server).
//
//   subscription host:port [request] [updates]
#include <cstdio>
#include <cstdlib>

#include "example_host.h"

namespace qc = zorv::quib::client;

namespace {

// Records between on_table_begin and on_table_end are the table's rows; the
// others are updates, with the server's action (0 to 3: an update may carry
// action_table_row too). Every call runs on a worker thread of the session,
// one after another.
class update_printer : public qc::irequest_events {
public:
    void on_closed(qc::irequest*) override { std::printf("subscription closed\n"); }
    void on_error(qc::irequest*, int status, const char* text) override {
        std::printf("refused by the server: %d %s\n", status, text);
        s_.change([&] { status_ = status != 0 ? status : 1; });
    }
    void on_table_begin(qc::irequest*, std::int64_t num_rec, bool) override {
        in_table_ = true;
        std::printf("snapshot of %lld records\n", static_cast<long long>(num_rec));
    }
    void on_table_end(qc::irequest*) override {
        in_table_ = false;
        std::printf("updates follow\n");
    }
    void on_subscription_notice(qc::irequest*) override { std::printf("subscription notice\n"); }
    void on_field_set(qc::irequest*, const qc::field_set_definition_impl*) override {}
    void on_record(qc::irequest*, std::uint64_t, const char* key, const qc::field_value* values,
                   std::uint64_t count, int action) override {
        if (in_table_) {
            std::printf("row %s:%s\n", key, example::render(values, count).c_str());
            return;
        }
        std::printf("update %s action %d:%s\n", key, action, example::render(values, count).c_str());
        s_.change([&] { ++updates_; });
    }
    void on_text(qc::irequest*, const char*) override {}

    // 0 once `wanted` updates arrived, the server's status if it refused, -1
    // when they did not come in time.
    int wait(int wanted, int seconds) {
        const bool ended = s_.wait([&] { return updates_ >= wanted || status_ != 0; }, seconds);
        return ended ? status_ : -1;
    }

private:
    example::condition s_;
    bool in_table_ = false;
    int updates_ = 0;
    int status_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: subscription host:port [request] [updates]\n");
        return 2;
    }
    const int wanted = argc > 3 ? std::atoi(argv[3]) : 5;
    const char* name = argc > 2 ? argv[2] : "quotes";
    update_printer printer;  // outlives the subscription
    // Destroying the subscription gives on_closed, then unsubscribes it.
    const int rc = example::run_host(argv[1], nullptr, [&](qc::isession* session) {
        return example::run_request(session, name, qc::format_table, true, printer,
                                    [&] { return printer.wait(wanted, 30); });
    });
    return rc == 0 ? 0 : 1;
}
