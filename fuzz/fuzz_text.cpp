// Runs arbitrary text replies and NewsML documents through text inflation
// and news extraction.
//
// Input: byte 0 chooses the way in: 0 the bytes are a text reply (length and
// stream) of format 2; 1 the same of format 4; 2 the bytes are a document,
// compressed here into a format-2 reply so that extraction sees it; 3 the
// bytes go to inflate_text alone; 4 the bytes go to extract_newsml alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "client/client_impl.h"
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

struct text_events : irequest_events {
    void on_closed(irequest*) override {}
    void on_error(irequest*, int, const char*) override {}
    void on_table_begin(irequest*, std::int64_t, bool) override {}
    void on_table_end(irequest*) override {}
    void on_subscription_notice(irequest*) override {}
    void on_field_set(irequest*, const field_set_definition_impl*) override {}
    void on_record(irequest*, std::uint64_t, const char*, const field_value*, std::uint64_t, int) override {}
    void on_text(irequest*, const char* text) override {
        ++texts;
        length += std::strlen(text);
    }
    unsigned texts = 0;
    std::size_t length = 0;
};

void put_uvarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint8_t form[9];
    message_buffer m(form, sizeof form, 0);
    m.put_uvarint(v);
    out.insert(out.end(), form, form + m.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static client_impl client(nullptr, false);
    static fuzz_session session(client);
    if (size < 1) return 0;
    const unsigned way = data[0] % 5;
    std::vector<std::uint8_t> rest(data + 1, data + size);

    if (way == 3) {
        message_buffer msg(rest.data(), rest.size(), rest.size());
        session.inflate_text(msg);
        return 0;
    }
    if (way == 4) {
        const std::string text = session.extract_newsml(std::string(rest.begin(), rest.end()));
        check(!text.empty());
        return 0;
    }
    if (way == 2) {
        uLongf length = compressBound(rest.size());
        std::vector<std::uint8_t> packed(length);
        check(compress2(packed.data(), &length, rest.data(), rest.size(), 1) == Z_OK);
        packed.resize(length);
        rest.clear();
        put_uvarint(rest, length);
        rest.insert(rest.end(), packed.begin(), packed.end());
    }
    text_events events;
    auto request = std::make_shared<request_impl>(session.get_io_service(), &session, 1, "q",
                                                  way == 1 ? format_xml : format_text, 0, &events, false);
    session.reply_status.request = request;
    message_buffer msg(rest.data(), rest.size(), rest.size());
    const unsigned disconnects = session.disconnects;
    session.on_text_data(session.reply_status, msg);
    // Either the host has its text, or the reply was refused.
    check(events.texts + (session.disconnects - disconnects) == 1);
    if (way == 2) check(events.texts == 1);
    session.reply_status.request.reset();
    return 0;
}
