/*
 * Tests the field-set description and field_value on their own, with no session or wire bytes.
 * `build` fills a set the way the reply parser does: add_field hands out the next description to
 * fill, add_key records a key as it arrives, and finish settles the storage, the key list,
 * `fields` and `count`. The tests check the starting capacities, that storage shrinks or grows to
 * exactly the field count, that each description's values survive growth past 200, how keys are
 * numbered, and that copying a field_value gives each copy its own string block.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quib/values.h"
#include "request/field_set_definition.h"

namespace zorv { namespace quib { namespace client {
namespace {

// Values derived from the index let every description be checked after growth. kind_of wraps at
// 256, so index 258 gets kind 2.
std::string name_of(std::size_t i) { return "F" + std::to_string(i); }
std::int32_t kind_of(std::size_t i) { return static_cast<std::int32_t>(i % 256); }

// Fills a set the way the field-set reply parser does: field by field,
// growing the description in place, keys as they come.
std::unique_ptr<field_set_definition_impl> build(std::size_t fields,
                                                 const std::set<std::size_t>& keys) {
    // first_byte is set before filling, so the tests can see that finish leaves it alone.
    auto set = std::make_unique<field_set_definition_impl>();
    set->first_byte = 0x2a;
    field_set_filler filler(*set);
    for (std::size_t i = 0; i < fields; ++i) {
        // Each description is filled right after add_field returns it, before the next call.
        // add_key receives it only once its key flag is set.
        field_info& f = filler.add_field();
        std::strcpy(f.name, name_of(i).c_str());
        f.flags = keys.count(i) ? field_info::flag_key : 0;
        f.wire_kind = kind_of(i);
        f.type = static_cast<field_info::field_type>(kind_of(i));
        // The size is three times the index, so index 250 gets 750.
        f.size = static_cast<std::int64_t>(i) * 3;
        if (keys.count(i)) filler.add_key(f);
    }
    filler.finish();
    return set;
}

TEST(field_set, starts_with_200_descriptions_and_4_key_entries) {
    field_set_definition_impl set;
    EXPECT_EQ(set.field_storage.size(), 200u);
    EXPECT_EQ(set.key_fields, std::vector<std::uint64_t>(4, 0));
    EXPECT_EQ(set.count, 0u);
    EXPECT_EQ(set.fields, nullptr);
}

TEST(field_set, storage_fits_the_fields_and_every_description_survives_growth) {
    // The counts cross the 200 descriptions a set starts with. After finish, storage holds exactly
    // n entries and `fields` points at it. Zero fields leave `fields` null.
    for (std::size_t n : {0u, 1u, 3u, 199u, 200u, 201u, 250u}) {
        SCOPED_TRACE(n);
        auto set = build(n, {});
        EXPECT_EQ(set->first_byte, 0x2a);
        EXPECT_EQ(set->count, n);
        EXPECT_EQ(set->field_storage.size(), n);
        EXPECT_TRUE(set->key_fields.empty());
        if (n == 0) {
            EXPECT_EQ(set->fields, nullptr);
            continue;
        }
        ASSERT_EQ(set->fields, set->field_storage.data());
        for (std::size_t i = 0; i < n; ++i) {
            const field_info& f = set->fields[i];
            // The filler numbers index by position. Fields that are not keys keep key_index 0.
            ASSERT_EQ(f.index, static_cast<std::int32_t>(i));
            ASSERT_EQ(f.wire_kind, kind_of(i)) << i;
            ASSERT_EQ(f.type, kind_of(i)) << i;
            ASSERT_EQ(f.size, static_cast<std::int64_t>(i) * 3) << i;
            ASSERT_EQ(std::string(f.name), name_of(i)) << i;
            ASSERT_EQ(f.key_index, 0);
        }
    }
}

// Keys get key_index 0, 1, 2 and so on in field order. For keys {2,5,7}, fields 2, 5 and 7 get 0,
// 1 and 2, and key_fields is {2,5,7}. The cases also cover more keys than the four starting
// entries and keys past field 200.
TEST(field_set, key_fields_list_the_keys_in_field_order) {
    struct key_case {
        std::size_t fields;
        std::set<std::size_t> keys;
    };
    const key_case cases[] = {
        {9, {2, 5, 7}},
        {9, {}},
        {7, {0, 1, 2, 3, 4, 5}},  // more keys than the 4 entries it starts with
        {250, {0, 199, 200, 249}},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.fields);
        auto set = build(c.fields, c.keys);
        const std::vector<std::uint64_t> expected(c.keys.begin(), c.keys.end());
        EXPECT_EQ(set->key_fields, expected);
        std::int32_t next_key = 0;
        for (std::size_t i = 0; i < set->count; ++i) {
            if (c.keys.count(i)) {
                EXPECT_EQ(set->fields[i].key_index, next_key++) << i;
                EXPECT_EQ(set->fields[i].flags, field_info::flag_key) << i;
            } else {
                EXPECT_EQ(set->fields[i].key_index, 0) << i;
            }
        }
    }
}

TEST(field_set, field_value_starts_null_and_copies_its_text) {
    // A default field_value has no field, is null, has type 0 and owns no block.
    const field_value empty;
    EXPECT_EQ(empty.field, nullptr);
    EXPECT_TRUE(empty.value.is_null);
    EXPECT_EQ(empty.value.type, 0);
    EXPECT_EQ(empty.value.value.i64, 0);
    EXPECT_EQ(empty.value.capacity, 0);
    EXPECT_FALSE(empty.value.milliseconds);

    auto set = build(3, {1});
    auto source = std::make_unique<field_value>();
    source->field = &set->fields[2];
    source->value.set_type(field_info::type_string);
    // The source owns a 16-byte block with capacity 15 and holds a 4-character text.
    source->value.value.s = static_cast<char*>(std::malloc(16));
    std::strcpy(source->value.value.s, "EUR=");
    source->value.capacity = 15;
    source->value.is_null = false;

    field_value assigned;
    assigned = *source;
    const field_value copied(*source);
    std::vector<field_value> grown(1);
    grown[0] = *source;
    grown.resize(300);  // moves by copy, as the record buffer does when it grows
    const field_value* copies[] = {&assigned, &copied, &grown[0]};

    // Copying by assignment, by construction and through vector growth each gives a new block
    // sized to the text (capacity 4, not 15). The field pointer is kept.
    for (const field_value* v : copies) {
        EXPECT_EQ(v->field, &set->fields[2]);
        EXPECT_NE(v->value.value.s, source->value.value.s);
        EXPECT_EQ(v->value.capacity, 4);
    }
    // Destroying the source must leave every copy readable, so no copy shares the source's block.
    source.reset();
    for (const field_value* v : copies) {
        EXPECT_FALSE(v->value.is_null);
        EXPECT_STREQ(v->value.value.s, "EUR=");
    }
}

}  // namespace
}}}
