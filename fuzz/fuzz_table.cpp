// Runs arbitrary table replies, plain and compressed, through the table
// handler with a field set the input describes, and reads everything the
// host is handed.
//
// Input: byte 0: bits 0-3 the number of fields less one, bit 4: compress the
// reply here (so that its content, not only the stream, is arbitrary), bit 5:
// no field set at all. Then one byte per field: bits 0-3 the wire kind (15
// means the next byte holds it), bit 6 a key field. The rest is the reply
// from its flags byte on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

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

// Touches everything the host is given, so the sanitizers see bad memory.
struct reading_events : irequest_events {
    void on_closed(irequest*) override {}
    void on_error(irequest*, int, const char*) override {}
    void on_table_begin(irequest*, std::int64_t, bool) override {
        check(!open);
        open = true;
    }
    void on_table_end(irequest*) override {
        check(open);
        open = false;
    }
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
    bool open = false;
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
    auto request = std::make_shared<request_impl>(session.get_io_service(), &session, 1, "q", format_table, 0,
                                                  &events, false);
    if (!(control & 0x20)) {
        request->field_set_owner = set;
        request->field_set = set.get();
    }

    std::vector<std::uint8_t> reply(data + at, data + size);
    if ((control & 0x10) && !reply.empty()) {
        // The flags byte stays, with the compressed bit; the rest goes in a stream.
        uLongf length = compressBound(reply.size() - 1);
        std::vector<std::uint8_t> packed(1 + length);
        check(compress2(packed.data() + 1, &length, reply.data() + 1, reply.size() - 1, 1) == Z_OK);
        packed[0] = static_cast<std::uint8_t>(reply[0] | 0x40);
        packed.resize(1 + length);
        reply.swap(packed);
    }

    session.reply_status.request = request;
    message_buffer msg(reply.data(), reply.size(), reply.size());
    const unsigned disconnects = session.disconnects;
    session.on_table_data(session.reply_status, msg);
    // A table is either whole (its end told) or refused as a protocol error,
    // or, compressed and corrupt, not told at all.
    check(!events.open || session.disconnects == disconnects + 1);
    check(session.disconnects <= disconnects + 1);
    session.reply_status.request.reset();
    return 0;
}
