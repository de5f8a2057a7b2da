#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "client/buffer_pool.h"
#include "client/client_impl.h"
#include "client/status.h"
#include "support/recording_host.h"
#include "support/sanitized_allocator.h"
#include "support/session_fixture.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;

const std::uint64_t mib2 = 0x200000;

// Sessions are 16-byte aligned heap objects: stand-ins with the same alignment.
struct alignas(16) session_stand_in {
    char bytes[16];
};

class buffer_pool_test : public ::testing::Test {
protected:
    // An owner other than first, in first's shard or not.
    const void* owner_where(bool same_shard) const {
        for (const session_stand_in& s : sessions)
            if (&s != first && (buffer_pool::shard_of(&s) == buffer_pool::shard_of(first)) == same_shard) return &s;
        return nullptr;
    }

    buffer_pool pool;
    session_stand_in sessions[64];
    const void* first = &sessions[0];
};

TEST(pooled_buffer, new_blocks_are_at_least_2_mib_and_growth_rounds_to_whole_2_mib) {
    struct {
        std::uint64_t made, reserved, capacity;
    } cases[] = {
        {100, 0, mib2},
        {mib2 + 1, 0, mib2 + 1},  // a new block is exactly the size asked for
        {100, mib2, mib2},
        {100, mib2 + 1, 2 * mib2},
        {100, 2 * mib2, 2 * mib2},
        {3 * mib2 + 5, 3 * mib2, 3 * mib2 + 5},  // never shrinks
        {3 * mib2 + 5, 3 * mib2 + 6, 4 * mib2},
    };
    for (const auto& c : cases) {
        pooled_buffer buffer(c.made);
        std::uint64_t old_capacity = buffer.capacity;
        std::memset(buffer.data, 0x5a, old_capacity);
        buffer.reserve(c.reserved);
        EXPECT_EQ(buffer.capacity, c.capacity) << c.made << " then " << c.reserved;
        EXPECT_EQ(buffer.used, 0u);
        EXPECT_EQ(buffer.data[0], 0x5a);
        EXPECT_EQ(buffer.data[old_capacity - 1], 0x5a);
        std::memset(buffer.data, 0, buffer.capacity);  // the whole block is writable
    }
}

TEST_F(buffer_pool_test, a_returned_buffer_is_reused_grown_with_its_contents) {
    pooled_buffer* a = pool.acquire(first, 100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->capacity, mib2);
    EXPECT_EQ(a->used, 0u);
    a->kind = 7;
    a->used = 3;
    std::memcpy(a->data, "abc", 3);
    pool.release(first, a);

    pooled_buffer* again = pool.acquire(first, 0x300000);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->capacity, 0x400000u);
    EXPECT_EQ(std::memcmp(again->data, "abc", 3), 0);
    EXPECT_EQ(again->kind, 7);  // left to the borrower
    EXPECT_EQ(again->used, 3u);
    pool.release(first, again);
}

TEST_F(buffer_pool_test, reuse_is_last_in_first_out_within_a_shard) {
    const void* neighbour = owner_where(true);
    // Only an address that is not a session's falls in another shard.
    const void* elsewhere = static_cast<const char*>(first) + 1;
    ASSERT_NE(neighbour, nullptr);
    pooled_buffer* a = pool.acquire(first, 100);
    pooled_buffer* b = pool.acquire(first, 100);
    pool.release(first, a);
    pool.release(first, b);
    EXPECT_EQ(pool.acquire(neighbour, 100), b);
    EXPECT_EQ(pool.acquire(first, 100), a);
    pool.release(neighbour, a);
    pool.release(first, b);
    // An owner in another shard finds that shard empty.
    pooled_buffer* c = pool.acquire(elsewhere, 100);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    pool.release(elsewhere, c);
    // Buffers left idle here are freed by the pool's destructor (the leak
    // checker of the sanitizer build would report them otherwise).
}

TEST(buffer_pool_shards, any_two_sessions_borrow_from_the_same_shard) {
    // Sessions as the client makes them: heap objects, all aligned alike.
    client_impl client{nullptr, false};
    t::recording_host events;
    std::vector<std::unique_ptr<t::offline_session>> sessions;
    std::set<int> shards;
    for (int i = 0; i < 32; ++i) {
        sessions.push_back(std::make_unique<t::offline_session>(client, &events));
        shards.insert(buffer_pool::shard_of(sessions.back().get()));
    }
    EXPECT_EQ(shards.size(), 1u);
    // What one session gave back, another finds.
    buffer_pool& pool = client.get_buffer_pool();
    pooled_buffer* lent = pool.acquire(sessions.front().get(), 100);
    pool.release(sessions.front().get(), lent);
    for (const auto& session : sessions) {
        pooled_buffer* borrowed = pool.acquire(session.get(), 100);
        pool.release(session.get(), borrowed);
        ASSERT_EQ(borrowed, lent);
    }
}

TEST_F(buffer_pool_test, purge_frees_idle_buffers_so_the_next_acquire_makes_a_new_one) {
    pooled_buffer* a = pool.acquire(first, 3 * mib2);
    a->used = 123;
    pool.release(first, a);
    pool.purge();
    // The address may come back from the heap; the state tells a new buffer.
    pooled_buffer* fresh = pool.acquire(first, 100);
    EXPECT_EQ(fresh->capacity, mib2);
    EXPECT_EQ(fresh->used, 0u);
    pool.release(first, fresh);
}

TEST_F(buffer_pool_test, a_buffer_larger_than_the_pool_keeps_goes_back_to_the_heap) {
    struct {
        std::uint64_t capacity;
        bool kept;
    } cases[] = {
        {buffer_pool::kept_capacity, true},
        {buffer_pool::kept_capacity + 1, false},
        {256 * mib2, false},
    };
    for (const auto& c : cases) {
        pooled_buffer* a = pool.acquire(first, 100);
        a->reserve(c.capacity);
        a->used = 5;
        pool.release(first, a);
        pooled_buffer* next = pool.acquire(first, 100);
        // The address may come back from the heap; the state tells a new buffer.
        EXPECT_EQ(next->used == 5, c.kept) << c.capacity;
        EXPECT_EQ(next->capacity > mib2, c.kept) << c.capacity;
        pool.release(first, next);
        pool.purge();
    }
}

TEST_F(buffer_pool_test, releasing_null_throws_code_1_and_frees_the_shard_lock) {
    try {
        pool.release(first, nullptr);
        FAIL() << "no exception";
    } catch (const quib_exception& e) {
        EXPECT_EQ(e.get_code(), 1);
        EXPECT_STREQ(e.get_message(), "release(NULL)");
    }
    // Another thread: the lock is recursive, so this thread would pass anyway.
    const void* neighbour = owner_where(true);
    ASSERT_NE(neighbour, nullptr);
    auto other = std::async(std::launch::async, [&] {
        pooled_buffer* buffer = pool.acquire(neighbour, 100);
        pool.release(neighbour, buffer);
        return buffer;
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    pooled_buffer* again = pool.acquire(first, 100);
    EXPECT_EQ(again, other.get());
    pool.release(first, again);
}

TEST_F(buffer_pool_test, a_block_that_cannot_be_had_throws_and_leaves_buffer_and_pool_as_they_were) {
    pooled_buffer* a = pool.acquire(first, 100);
    std::memcpy(a->data, "abc", 4);
    std::uint8_t* block = a->data;

    // Rounding up would wrap around: refused before the heap is asked.
    EXPECT_THROW(a->reserve(std::numeric_limits<std::uint64_t>::max()), std::bad_alloc);
    EXPECT_EQ(a->capacity, mib2);
    EXPECT_EQ(a->data, block);

#ifdef QUIB_TEST_SANITIZED_ALLOCATOR
    // The sanitizers' allocators end the process on a size the heap cannot
    // give instead of returning null (unless allocator_may_return_null is set
    // for the whole run), so the heap's refusal is checked in the plain build.
    pool.release(first, a);
    GTEST_SKIP() << "heap refusal not testable under this sanitizer";
#else
    const std::uint64_t huge = std::numeric_limits<std::size_t>::max() / 2;
    EXPECT_THROW(a->reserve(huge), std::bad_alloc);
    EXPECT_EQ(a->capacity, mib2);
    EXPECT_EQ(a->data, block);
    EXPECT_STREQ(reinterpret_cast<const char*>(a->data), "abc");

    EXPECT_THROW(pool.acquire(first, huge), std::bad_alloc);  // empty shard: a new buffer fails
    pool.release(first, a);
    EXPECT_THROW(pool.acquire(first, huge), std::bad_alloc);  // the idle buffer cannot grow
    pooled_buffer* kept = pool.acquire(first, 100);
    EXPECT_EQ(kept, a) << "the buffer that could not grow stays in the pool";
    EXPECT_EQ(kept->capacity, mib2);
    EXPECT_STREQ(reinterpret_cast<const char*>(kept->data), "abc");
    pool.release(first, kept);
#endif
}

TEST_F(buffer_pool_test, concurrent_borrowers_and_purges_never_share_a_buffer) {
    const int rounds = 200;
    std::vector<std::future<bool>> borrowers;
    for (int t = 0; t < 4; ++t) {
        borrowers.push_back(std::async(std::launch::async, [this, t] {
            session_stand_in owner;
            bool exclusive = true;
            for (int i = 0; i < rounds; ++i) {
                pooled_buffer* buffer = pool.acquire(&owner, 100 + static_cast<std::uint64_t>(i));
                buffer->used = static_cast<std::uint64_t>(t);
                std::memset(buffer->data, t, 4096);
                for (int k = 0; k < 4096; ++k) exclusive = exclusive && buffer->data[k] == t;
                exclusive = exclusive && buffer->used == static_cast<std::uint64_t>(t);
                pool.release(&owner, buffer);
            }
            return exclusive;
        }));
    }
    for (int i = 0; i < rounds; ++i) pool.purge();
    for (auto& borrower : borrowers) {
        ASSERT_EQ(borrower.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(borrower.get());
    }
}

}
}}}
