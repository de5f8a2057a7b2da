#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/id_table.h"

namespace zorv { namespace quib { namespace client {
namespace {

// Every id keeps one entry whatever the order ids arrive in: dense ones,
// far ones, and far ones that the dense part later grows past.
TEST(id_table, each_id_keeps_one_entry_in_any_order) {
    const std::vector<std::uint64_t> orders[] = {
        {0, 1, 2, 3, 4, 5},
        {5, 3, 0, 63, 1, 64},
        {200, 100, 0, 1, 2, 3},  // 200 and 100 are far at first
        {~std::uint64_t(0), std::uint64_t(1) << 62, 7, 0},
    };
    for (const auto& ids : orders) {
        id_table<std::string> table;
        for (std::uint64_t id : ids) table[id] = "v" + std::to_string(id);
        // Filling the ids below makes the dense part reach the far ones.
        for (std::uint64_t id = 0; id < 300; ++id) {
            std::string& entry = table[id];
            if (entry.empty()) entry = "f" + std::to_string(id);
        }
        std::size_t expected = 300;
        for (std::uint64_t id : ids) {
            SCOPED_TRACE(id);
            EXPECT_EQ(table.at(id), "v" + std::to_string(id));
            if (id >= 300) ++expected;
        }
        EXPECT_EQ(table.at(299), "f299");
        EXPECT_EQ(table.size(), expected);
    }
}

TEST(id_table, a_new_entry_is_the_default_and_an_absent_one_is_not_found) {
    id_table<std::string> table;
    EXPECT_THROW(table.at(3), std::out_of_range);
    EXPECT_EQ(table[3], "");
    EXPECT_EQ(table.size(), 1u);
    EXPECT_NO_THROW(table.at(3));
    EXPECT_THROW(table.at(2), std::out_of_range);  // in the dense range, never added
    EXPECT_THROW(table.at(std::uint64_t(1) << 40), std::out_of_range);
}

// Ids that each double the last must not size the dense part after
// themselves: a few entries, a few slots.
TEST(id_table, far_ids_do_not_grow_the_dense_part) {
    id_table<std::string> table;
    for (int bit = 6; bit < 64; ++bit) table[std::uint64_t(1) << bit] = "x";
    EXPECT_EQ(table.size(), 58u);
    EXPECT_LE(table.dense_slots(), 64u + 2u * 58u);
}

// Far ids that collide in the open-addressed part, in numbers that make it
// grow several times: every one is found with its own value, and the part
// stays within a few slots per entry.
TEST(id_table, many_far_ids_keep_their_entries_through_growth) {
    id_table<std::string> table;
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < 5000; ++i) ids.push_back((i << 32) | 0x80000000u);  // same low bits
    for (std::uint64_t i = 0; i < 5000; ++i) ids.push_back(1000000 + 7 * i);
    for (std::uint64_t id : ids) table[id] = std::to_string(id);
    ASSERT_EQ(table.size(), ids.size());
    for (std::uint64_t id : ids) {
        const std::string* found = table.find(id);
        ASSERT_NE(found, nullptr) << id;
        EXPECT_EQ(*found, std::to_string(id));
    }
    EXPECT_EQ(table.find(1000001), nullptr);
    EXPECT_THROW(table.at(999999), std::out_of_range);
    EXPECT_LE(table.far_slots(), 4 * ids.size());
    EXPECT_LE(table.dense_slots(), 64u);
}

}  // namespace
}}}
