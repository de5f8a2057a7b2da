#ifndef QUIB_SESSION_ID_POOL_H
#define QUIB_SESSION_ID_POOL_H

#include <cstdint>

#include <boost/dynamic_bitset.hpp>

#include "client/critical_section.h"

namespace zorv { namespace quib { namespace client {

// Thread-safe pool of small integer ids: the lowest free id is handed out
// first, and the pool grows by step ids when every id is in use.
class id_pool {
public:
    id_pool() : free(256) { free.set(); }

    std::uint64_t allocate() {
        critical_section::scoped_lock guard(lock);
        std::size_t id = free.find_first();
        if (id == boost::dynamic_bitset<>::npos) {
            id = static_cast<std::size_t>(size);
            size += step;
            free.resize(static_cast<std::size_t>(size), true);
        }
        free.reset(id);
        return id;
    }

    void release(std::uint64_t id) {
        critical_section::scoped_lock guard(lock);
        if (id < size) free.set(static_cast<std::size_t>(id));
    }

    std::uint64_t capacity() {
        critical_section::scoped_lock guard(lock);
        return size;
    }

private:
    std::uint64_t step = 256;
    std::uint64_t size = 256;
    boost::dynamic_bitset<> free;
    critical_section lock;
};

}}}

#endif
