// Runs arbitrary update messages through the update handler for a
// subscription whose field set the input describes, and reads everything the
// host is handed.
//
// Input: byte 0: bits 0-3 the number of fields less one, bit 4: no table reply
// first (the record storage is never sized), bit 5: no field set, bit 6: the
// update names the subscription (its id is put in front). Then one byte per
// field as in fuzz_table. The rest is the update.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/client_impl.h"
#include "request/field_set_definition.h"
#include "request/request_impl.h"
#include "session/session_impl.h"

using namespace zorv::quib::client;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<server_entry> one_server() {
    server_entry entry;
    entry.host_text = "127.0.0.1";
    entry.port = 1;
    entry.update_pointers();
    return {entry};
}

class fuzz_session : public session_impl {
public:
    explicit fuzz_session(client_impl& client)
        : session_impl(&client, client.get_io_service(), nullptr, nullptr, 0, 0, one_server()) {}
    void disconnect(const char*) override { ++disconnects; }
    unsigned disconnects = 0;
};

struct reading_events : irequest_events {
    void on_closed(irequest*) override {}
    void on_error(irequest*, int, const char*) override {}
    void on_table_begin(irequest*, std::int64_t, bool) override {}
    void on_table_end(irequest*) override {}
    void on_subscription_notice(irequest*) override {}
    void on_field_set(irequest*, const field_set_definition_impl*) override {}
    void on_record(irequest*, std::uint64_t, const char* key, const field_value* values, std::uint64_t count,
                   int action) override {
        check(action >= 0 && action <= 3);
        sum += std::strlen(key);
        char text[1000];
        for (std::uint64_t i = 0; i < count; ++i) {
            check(values[i].field != nullptr);
            values[i].value.to_string(text, sizeof text);
            sum += std::strlen(text);
        }
    }
    void on_text(irequest*, const char*) override {}
    std::size_t sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static client_impl client(nullptr, false);
    static fuzz_session session(client);
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    std::size_t at = 1;

    auto set = std::make_shared<field_set_definition_impl>();
    field_set_filler filler(*set);
    const unsigned fields = (control & 0x0F) + 1u;
    for (unsigned i = 0; i < fields && at < size; ++i) {
        const std::uint8_t spec = data[at++];
        field_info& field = filler.add_field();
        field.wire_kind = spec & 0x0F;
        if (field.wire_kind == 15 && at < size) field.wire_kind = data[at++];
        field.type = static_cast<field_info::field_type>(field.wire_kind);
        field.size = 8;
        if (spec & 0x40) {
            field.flags = field_info::flag_key;
            filler.add_key(field);
        }
    }
    filler.finish();

    reading_events events;
    const std::uint64_t id = 5;
    auto request = std::make_shared<request_impl>(session.get_io_service(), &session, id, "q", format_table, 0,
                                                  &events, true);
    if (!(control & 0x20)) {
        request->field_set_owner = set;
        request->field_set = set.get();
    }
    if (!(control & 0x10)) {
        std::uint8_t empty_table[] = {0x00, 0x80, 0x80};
        session.reply_status.request = request;
        message_buffer table(empty_table, sizeof empty_table, sizeof empty_table);
        session.on_table_data(session.reply_status, table);
        session.reply_status.request.reset();
    }
    {
        critical_section::scoped_lock guard(session.requests_lock);
        session.requests[id] = request;
    }

    std::vector<std::uint8_t> update;
    if (control & 0x40) update.push_back(0x80 | id);
    update.insert(update.end(), data + at, data + size);
    message_buffer msg(update.data(), update.size(), update.size());
    const unsigned disconnects = session.disconnects;
    session.on_update(msg);
    check(session.disconnects <= disconnects + 1);

    critical_section::scoped_lock guard(session.requests_lock);
    session.requests.erase(id);
    return 0;
}
