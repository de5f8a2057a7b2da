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
#include <memory>
#include <vector>

#include <zlib.h>

#include "request/request_impl.h"
#include "support.h"

using namespace zorv::quib::client;
using namespace zorv::quib::fuzz_support;

namespace {

// Also checks that a table's begin and end pair up.
struct table_events : reading_events {
    void on_table_begin(irequest*, std::int64_t, bool) override {
        check(!open);
        open = true;
    }
    void on_table_end(irequest*) override {
        check(open);
        open = false;
    }
    bool open = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static client_impl client(nullptr, false);
    static fuzz_session session(client);
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    std::size_t at = 1;

    auto set = field_set_from(data, size, at, (control & 0x0F) + 1u);

    table_events events;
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
    const bool delivered = session.on_table_data(session.reply_status, msg);
    // A table is either whole (its end told) or refused: one error for its
    // request, and the connection stays.
    check(delivered ? !events.open && events.errors == 0 : events.errors == 1);
    check(delivered != request->failed);
    check(session.disconnects == disconnects);
    session.reply_status.request.reset();
    return 0;
}
