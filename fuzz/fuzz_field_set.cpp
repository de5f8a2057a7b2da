// Runs arbitrary bytes through the field-set parser as the rest of a
// field-set reply, and checks the shape of every set it accepts.
//
// Input: the reply after its request id and status.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "support.h"

using namespace zorv::quib::client;
using namespace zorv::quib::fuzz_support;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static client_impl client(nullptr, false);
    static fuzz_session session(client);

    std::vector<std::uint8_t> copy(data, data + size);
    message_buffer reply(copy.data(), copy.size(), copy.size());
    const unsigned disconnects = session.disconnects;
    const char* broken = nullptr;
    std::shared_ptr<field_set_definition_impl> set = session.parse_field_set(reply, &broken);
    // The parser reports; the connection is never its to end.
    check(session.disconnects == disconnects);
    if (!set) {
        check(broken != nullptr);  // refused, and says why
        return 0;
    }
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
