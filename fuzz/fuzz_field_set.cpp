// Runs arbitrary bytes through the field-set parser as the rest of a
// field-set reply, and checks the shape of every set it accepts.
//
// Input: the reply after its request id and status.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client/client_impl.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static client_impl client(nullptr, false);
    static fuzz_session session(client);

    std::vector<std::uint8_t> copy(data, data + size);
    message_buffer reply(copy.data(), copy.size(), copy.size());
    const unsigned disconnects = session.disconnects;
    std::shared_ptr<field_set_definition_impl> set = session.parse_field_set(reply);
    if (!set) {
        check(session.disconnects == disconnects + 1);  // refused, and said so
        return 0;
    }
    check(session.disconnects == disconnects);
    check(reply.at_end() && !reply.malformed());
    check(set->count == set->field_storage.size());
    check(set->count == 0 ? set->fields == nullptr : set->fields == set->field_storage.data());
    std::size_t keys = 0;
    for (std::uint64_t i = 0; i < set->count; ++i) {
        const field_info& field = set->fields[i];
        check(field.index == static_cast<std::int32_t>(i));
        check(std::memchr(field.name, '\0', sizeof field.name) != nullptr);
        check(field.wire_kind >= 0 && field.wire_kind <= 255);
        if (field.flags & field_info::flag_key) {
            check(keys < set->key_fields.size() && set->key_fields[keys] == i);
            check(field.key_index == static_cast<std::int32_t>(keys));
            ++keys;
        } else {
            check(field.key_index == 0);
        }
    }
    check(keys == set->key_fields.size());
    return 0;
}
