#include "client/buffer_pool.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

#include "client/status.h"

namespace zorv { namespace quib { namespace client {

namespace {

// Borrowers write into data without testing it, so a block that cannot be
// had is an exception, never a null pointer.
std::size_t block_size(std::uint64_t n) {
    if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
        if (n > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
    }
    return static_cast<std::size_t>(n);
}

}

pooled_buffer::pooled_buffer(std::uint64_t n, std::uint64_t least)
    : capacity(std::max<std::uint64_t>({n, least, 1})), used(0), data(nullptr) {
    data = static_cast<std::uint8_t*>(std::malloc(block_size(capacity)));
    if (!data) throw std::bad_alloc();
}

pooled_buffer::~pooled_buffer() {
    std::free(data);
}

std::uint64_t pooled_buffer::grown_capacity(std::uint64_t from, std::uint64_t n) {
    if (n <= from) return from;
    std::uint64_t doubled = from;
    while (doubled < n && doubled < granule) doubled *= 2;
    if (doubled >= n) return doubled;
    // Rounding up past the top of the range would wrap to a tiny block.
    if (n > std::numeric_limits<std::uint64_t>::max() - (granule - 1)) throw std::bad_alloc();
    return (n + granule - 1) / granule * granule;
}

void pooled_buffer::reserve(std::uint64_t n) {
    if (n <= capacity) return;
    const std::uint64_t rounded = capacity_for(n);
    void* grown = std::realloc(data, block_size(rounded));
    if (!grown) throw std::bad_alloc();
    data = static_cast<std::uint8_t*>(grown);
    capacity = rounded;
}

buffer_pool::~buffer_pool() {
    purge();
}

int buffer_pool::shard_of(const void* owner) {
    // The low 4 bits: every session is aligned to 16 bytes, so all of them
    // share shard 0 and reuse each other's buffers.
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(owner) & 0xF);
}

pooled_buffer* buffer_pool::acquire(const void* owner, std::uint64_t n) {
    int shard = shard_of(owner);
    critical_section::scoped_lock guard(locks[shard]);
    std::vector<pooled_buffer*>& idle = shards[shard];
    if (idle.empty()) return new pooled_buffer(n);
    // Grow before taking it off, so a failed growth leaves it in the pool.
    pooled_buffer* buffer = idle.back();
    buffer->reserve(n);
    idle.pop_back();
    return buffer;
}

void buffer_pool::release(const void* owner, pooled_buffer* buffer) {
    if (buffer != nullptr && buffer->capacity > kept_capacity) {
        delete buffer;
        return;
    }
    int shard = shard_of(owner);
    critical_section::scoped_lock guard(locks[shard]);
    if (!buffer) throw_quib_exception(1, "release(NULL)");
    try {
        shards[shard].push_back(buffer);
    } catch (const std::bad_alloc&) {
        // Releases run on cleanup paths: drop the buffer rather than fail them.
        delete buffer;
    }
}

void buffer_pool::purge() {
    for (int shard = 0; shard < shard_count; ++shard) {
        critical_section::scoped_lock guard(locks[shard]);
        for (pooled_buffer* buffer : shards[shard]) delete buffer;
        shards[shard].clear();
    }
}

}}}
