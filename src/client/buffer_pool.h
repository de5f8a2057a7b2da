#ifndef QUIB_CLIENT_BUFFER_POOL_H
#define QUIB_CLIENT_BUFFER_POOL_H

#include <cstdint>
#include <vector>

#include "client/critical_section.h"

namespace zorv { namespace quib { namespace client {

// A large heap block lent to one borrower at a time. The borrower keeps kind
// and used; the pool only sizes the block.
struct pooled_buffer {
    static constexpr std::uint64_t granule = 0x200000;

    // A block of the larger of n and least (the pool's blocks: 2 MiB);
    // std::bad_alloc when it cannot be had.
    explicit pooled_buffer(std::uint64_t n, std::uint64_t least = granule);
    ~pooled_buffer();
    pooled_buffer(const pooled_buffer&) = delete;
    pooled_buffer& operator=(const pooled_buffer&) = delete;

    // Grows the block to n rounded up to whole 2 MiB, keeping its contents;
    // never shrinks. A block below 2 MiB first doubles, so that a small one
    // stays near what it holds. On std::bad_alloc the buffer is left as it was.
    void reserve(std::uint64_t n);
    // The capacity reserve(n) leaves.
    std::uint64_t capacity_for(std::uint64_t n) const { return grown_capacity(capacity, n); }
    // The capacity reserve(n) leaves a block of capacity from.
    static std::uint64_t grown_capacity(std::uint64_t from, std::uint64_t n);

    int kind = 0;
    std::uint64_t capacity;
    std::uint64_t used;
    std::uint8_t* data;
};

// The client's pool of large buffers, in 16 shards chosen by the owner's
// address. Idle buffers keep their memory until purge(). A
// buffer larger than kept_capacity goes back to the heap when it returns:
// one unusually large reply must not leave its size in the pool.
class buffer_pool {
public:
    static constexpr int shard_count = 16;
    // Room for a table inflation's first 5 MiB.
    static constexpr std::uint64_t kept_capacity = 4 * pooled_buffer::granule;

    buffer_pool() = default;
    ~buffer_pool();
    buffer_pool(const buffer_pool&) = delete;
    buffer_pool& operator=(const buffer_pool&) = delete;

    // A buffer of at least n bytes: the owner's shard's most recently
    // returned one, or a new one when the shard is empty.
    pooled_buffer* acquire(const void* owner, std::uint64_t n);
    // Returns a buffer to the owner's shard, or frees it when it is larger
    // than kept_capacity; a null buffer throws code 1.
    void release(const void* owner, pooled_buffer* buffer);
    // Frees every idle buffer.
    void purge();

    // The shard an owner's buffers come from and go back to.
    static int shard_of(const void* owner);

private:
    std::vector<pooled_buffer*> shards[shard_count];
    critical_section locks[shard_count];
};

}}}

#endif
