// Runs arbitrary text replies and NewsML documents through text inflation
// and news extraction.
//
// Input: byte 0 chooses the way in: 0 the bytes are a text reply (length and
// stream) of format 2; 1 the same of format 4; 2 the bytes are a document,
// compressed here into a format-2 reply so that extraction sees it; 3 the
// bytes go to inflate_text alone; 4 the bytes go to extract_newsml alone.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "request/request_impl.h"
#include "support.h"

using namespace zorv::quib::client;
using namespace zorv::quib::fuzz_support;

namespace {

struct text_events : quiet_events {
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
    // Either the host has its text, or the request its error; the
    // connection stays.
    check(events.texts + events.errors == 1);
    check(session.disconnects == disconnects);
    if (way == 2) check(events.texts == 1);
    session.reply_status.request.reset();
    return 0;
}
