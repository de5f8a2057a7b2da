// Runs arbitrary update messages through the update handler for a
// subscription whose field set the input describes, and reads everything the
// host is handed.
//
// Input: byte 0: bits 0-3 the number of fields less one, bit 4: no table reply
// first (the record storage is never sized), bit 5: no field set, bit 6: the
// update names the subscription (its id is put in front). Then one byte per
// field as in fuzz_table. The rest is the update.
#include <cstdint>
#include <memory>
#include <vector>

#include "request/request_impl.h"
#include "support.h"

using namespace zorv::quib::client;
using namespace zorv::quib::fuzz_support;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static client_impl client(nullptr, false);
    static fuzz_session session(client);
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    std::size_t at = 1;

    auto set = field_set_from(data, size, at, (control & 0x0F) + 1u);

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
    check(session.disconnects == disconnects);
    check(events.errors <= 1);

    critical_section::scoped_lock guard(session.requests_lock);
    session.requests.erase(id);
    return 0;
}
