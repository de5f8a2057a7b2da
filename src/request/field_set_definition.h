#ifndef QUIB_REQUEST_FIELD_SET_DEFINITION_H
#define QUIB_REQUEST_FIELD_SET_DEFINITION_H

#include <cstddef>

#include "quib/values.h"

namespace zorv { namespace quib { namespace client {

// Fills a new field set one field at a time, in the order the fields arrive,
// and publishes it with finish(). The set is read-only afterwards.
class field_set_filler {
public:
    explicit field_set_filler(field_set_definition_impl& set) : set_(set) {}

    // The description of the next field, with its index set and key_index 0.
    // The reference is valid until the next call: the storage may move.
    field_info& add_field();

    // Makes field a key field: it gets the next key_index and its index is
    // appended to key_fields. Flags are the caller's.
    void add_key(field_info& field);

    // Cuts both lists to what was filled, then sets count and fields
    // (null for a set without fields).
    void finish();

    std::size_t field_count() const { return fields_; }
    std::size_t key_count() const { return keys_; }

private:
    field_set_definition_impl& set_;
    std::size_t fields_ = 0;
    std::size_t keys_ = 0;
};

}}}

#endif
