#ifndef QUIB_SESSION_ID_TABLE_H
#define QUIB_SESSION_ID_TABLE_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace zorv { namespace quib { namespace client {

// Values by an id the server hands out (record ids, dictionary keys). Such
// ids are mostly small and dense: those live in a vector indexed by the id,
// so a look-up is one bounds check and touches no node. The server may send
// any id, so the vector grows only while it stays within a small multiple of
// the entries it holds; ids past that go to a map. An id lives in exactly
// one of the two.
template <class T>
class id_table {
public:
    // The entry of id, added with T's default value when it is new. The
    // reference stays valid until an entry is next added.
    T& operator[](std::uint64_t id) {
        if (id < dense_.size() && dense_[static_cast<std::size_t>(id)].present)
            return dense_[static_cast<std::size_t>(id)].value;
        if (!sparse_.empty()) {
            auto found = sparse_.find(id);
            if (found != sparse_.end()) return found->second;
        }
        if (id >= dense_.size()) {
            if (id >= dense_limit()) return sparse_[id];
            dense_.resize(static_cast<std::size_t>(id) + 1);
        }
        slot& entry = dense_[static_cast<std::size_t>(id)];
        entry.present = true;
        ++dense_count_;
        return entry.value;
    }

    // The entry of id; std::out_of_range when there is none.
    const T& at(std::uint64_t id) const {
        if (id < dense_.size() && dense_[static_cast<std::size_t>(id)].present)
            return dense_[static_cast<std::size_t>(id)].value;
        return sparse_.at(id);
    }

    // The entry of id, or null when there is none; adds nothing.
    T* find(std::uint64_t id) {
        if (id < dense_.size()) {
            slot& entry = dense_[static_cast<std::size_t>(id)];
            if (entry.present) return &entry.value;
        }
        if (sparse_.empty()) return nullptr;
        auto found = sparse_.find(id);
        return found != sparse_.end() ? &found->second : nullptr;
    }
    const T* find(std::uint64_t id) const { return const_cast<id_table*>(this)->find(id); }

    std::size_t size() const { return dense_count_ + sparse_.size(); }
    // Slots of the dense part, used or not: what the table's memory grows by.
    std::size_t dense_slots() const { return dense_.size(); }

private:
    struct slot {
        T value{};
        bool present = false;
    };

    static constexpr std::uint64_t dense_slack = 64;

    std::uint64_t dense_limit() const { return 2 * static_cast<std::uint64_t>(dense_count_) + dense_slack; }

    std::vector<slot> dense_;
    std::size_t dense_count_ = 0;
    std::unordered_map<std::uint64_t, T> sparse_;
};

}}}

#endif
