// What the fuzz targets share: checks that abort (so that the fuzzer keeps
// the input), a session driven without a socket, and request events that
// read whatever the host is handed.
#ifndef QUIB_FUZZ_SUPPORT_H
#define QUIB_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client/client_impl.h"
#include "request/field_set_definition.h"
#include "session/session_impl.h"

namespace zorv { namespace quib { namespace fuzz_support {

inline void check(bool ok) {
    if (!ok) std::abort();
}

inline std::vector<client::server_entry> one_server() {
    client::server_entry entry;
    entry.host_text = "127.0.0.1";
    entry.port = 1;
    entry.update_pointers();
    return {entry};
}

// One client for the whole run, never destroyed.
inline client::client_impl& shared_client() {
    static client::client_impl* client = new client::client_impl(nullptr, false);
    return *client;
}

// Counts disconnects instead of closing, and gives the reassembly buffers
// back as the session's close would.
class fuzz_session : public client::session_impl {
public:
    explicit fuzz_session(client::client_impl& client, client::isession_events* events = nullptr,
                          const client::proxy_settings* proxy = nullptr)
        : session_impl(&client, client.get_io_service(), events, proxy, 0, 0, one_server()) {}
    ~fuzz_session() override { release_parts(); }
    void disconnect(const char*) override {
        ++disconnects;
        release_parts();
    }
    void release_parts() { release_message_parts(); }
    unsigned disconnects = 0;
};

// Feeds a stream to the session's frame parser in chunks whose sizes come
// from sizes (cycled, each byte mapped by chunk_size), each chunk in a block
// of its own size as a socket read leaves it, so that a read past its end is
// caught. After a broken chunk the parser starts again, as on the next
// connection; after(chunk) runs after every chunk.
template <class Session, class ChunkSize, class After>
void feed_chunks(Session& session, const std::uint8_t* stream, std::size_t size, const std::uint8_t* sizes,
                 std::size_t sizes_count, ChunkSize chunk_size, After after) {
    std::size_t at = 0;
    for (std::size_t chunk = 0; at < size; ++chunk) {
        std::size_t n = chunk_size(sizes[chunk % sizes_count]);
        if (n > size - at) n = size - at;
        std::vector<std::uint8_t> copy(stream + at, stream + at + n);
        const unsigned disconnects = session.disconnects;
        session.parse_frames(copy.data(), copy.size());
        check(session.frame_position >= session.frame_buffer &&
              session.frame_position <= session.frame_buffer + client::frame_buffer_size);
        if (session.disconnects != disconnects) session.reset_frame_parser();
        after(chunk);
        at += n;
    }
}

// Request events that ignore everything but count errors.
struct quiet_events : client::irequest_events {
    void on_closed(client::irequest*) override {}
    void on_error(client::irequest*, int, const char* text) override {
        check(text != nullptr);
        ++errors;
    }
    void on_table_begin(client::irequest*, std::int64_t, bool) override {}
    void on_table_end(client::irequest*) override {}
    void on_subscription_notice(client::irequest*) override {}
    void on_field_set(client::irequest*, const client::field_set_definition_impl*) override {}
    void on_record(client::irequest*, std::uint64_t, const char*, const client::field_value*, std::uint64_t,
                   int) override {}
    void on_text(client::irequest*, const char*) override {}
    unsigned errors = 0;
};

// Touches every record the host is given, so the sanitizers see bad memory.
struct reading_events : quiet_events {
    void on_record(client::irequest*, std::uint64_t, const char* key, const client::field_value* values,
                   std::uint64_t count, int action) override {
        check(action >= 0 && action <= 3);
        sum += std::strlen(key);
        char text[1000];
        for (std::uint64_t i = 0; i < count; ++i) {
            check(values[i].field != nullptr);
            values[i].value.to_string(text, sizeof text);
            sum += std::strlen(text);
        }
    }
    std::size_t sum = 0;
};

// A field set the input describes from data[at] on, moving at past it: one
// byte per field, bits 0-3 the wire kind (15: the next byte holds it), bit 6
// a key field. Stops early at the end of the input.
inline std::shared_ptr<client::field_set_definition_impl> field_set_from(const std::uint8_t* data,
                                                                          std::size_t size, std::size_t& at,
                                                                          unsigned fields) {
    auto set = std::make_shared<client::field_set_definition_impl>();
    client::field_set_filler filler(*set);
    for (unsigned i = 0; i < fields && at < size; ++i) {
        const std::uint8_t description = data[at++];
        client::field_info& field = filler.add_field();
        field.wire_kind = description & 0x0F;
        if (field.wire_kind == 15 && at < size) field.wire_kind = data[at++];
        field.type = static_cast<client::field_info::field_type>(field.wire_kind);
        field.size = 8;
        if (description & 0x40) {
            field.flags = client::field_info::flag_key;
            filler.add_key(field);
        }
    }
    filler.finish();
    return set;
}

}}}

#endif
