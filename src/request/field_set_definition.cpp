/*
 * Builds a field set's description arrays in place. A filler appends field and key entries into
 * storage sized ahead of time. finish then trims both vectors and only afterwards points fields
 * and count at the final storage.
 */
#include "request/field_set_definition.h"

namespace zorv { namespace quib { namespace client {

namespace {
constexpr std::size_t initial_fields = 200;
constexpr std::size_t initial_keys = 4;
}  // namespace

field_set_definition_impl::field_set_definition_impl()
    : first_byte(0), fields(nullptr), count(0), field_storage(initial_fields), key_fields(initial_keys, 0) {}

// Members go in reverse order: key_fields first, then field_storage.
field_set_definition_impl::~field_set_definition_impl() = default;

field_info& field_set_filler::add_field() {
    const std::size_t i = fields_;
    // Past the 200 preallocated descriptions, each new field grows storage by one, which may move
    // every earlier description.
    if (i >= set_.field_storage.size()) set_.field_storage.resize(i + 1);
    field_info& field = set_.field_storage[i];
    field.index = static_cast<std::int32_t>(i);
    field.key_index = 0;
    ++fields_;
    return field;
}

void field_set_filler::add_key(field_info& field) {
    const std::size_t j = keys_;
    if (j >= set_.key_fields.size()) set_.key_fields.resize(j + 1);
    // key_fields holds the field's position: the third field added, made the first key, stores 2
    // at key_fields[0].
    set_.key_fields[j] = static_cast<std::uint64_t>(field.index);
    field.key_index = static_cast<std::int32_t>(j);
    ++keys_;
}

void field_set_filler::finish() {
    // The resize also drops the unused preallocated entries, for example 200 down to 12 for a set
    // of 12 fields.
    set_.field_storage.resize(fields_);
    set_.field_storage.shrink_to_fit();
    set_.key_fields.resize(keys_);
    set_.key_fields.shrink_to_fit();
    // Taken only now: every growth above may have moved the descriptions.
    set_.count = fields_;
    set_.fields = fields_ == 0 ? nullptr : set_.field_storage.data();
}

}}}
