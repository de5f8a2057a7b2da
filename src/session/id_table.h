#ifndef QUIB_SESSION_ID_TABLE_H
#define QUIB_SESSION_ID_TABLE_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zorv { namespace quib { namespace client {

// Values by an id the server hands out (record ids, dictionary keys). Such
// ids are mostly small and dense: those live in a vector indexed by the id,
// so a look-up is one bounds check and touches no node. The server may send
// any id, so the vector grows only while it stays within a small multiple of
// the entries it holds; ids past that go to an open-addressed table, whose
// look-up touches one or two slots of one array rather than a list of
// nodes. An id lives in exactly one of the two.
template <class T>
class id_table {
public:
    // The entry of id, added with T's default value when it is new. The
    // reference stays valid until an entry is next added.
    T& operator[](std::uint64_t id) {
        if (id < dense_.size() && dense_[static_cast<std::size_t>(id)].present)
            return dense_[static_cast<std::size_t>(id)].value;
        if (sparse_.size() != 0) {
            T* found = sparse_.find(id);
            if (found != nullptr) return *found;
        }
        if (id >= dense_.size()) {
            if (id >= dense_limit()) return sparse_.add(id);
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
        const T* found = sparse_.find(id);
        if (found == nullptr) throw std::out_of_range("id_table: no such id");
        return *found;
    }

    // The entry of id, or null when there is none; adds nothing.
    T* find(std::uint64_t id) {
        if (id < dense_.size()) {
            slot& entry = dense_[static_cast<std::size_t>(id)];
            if (entry.present) return &entry.value;
        }
        return sparse_.size() != 0 ? sparse_.find(id) : nullptr;
    }
    const T* find(std::uint64_t id) const { return const_cast<id_table*>(this)->find(id); }

    // Asks the processor to fetch the dense slot of id ahead of a look-up.
    void prefetch(std::uint64_t id) const {
        if (id < dense_.size()) __builtin_prefetch(&dense_[static_cast<std::size_t>(id)]);
    }

    std::size_t size() const { return dense_count_ + sparse_.size(); }
    // Lets go of every entry and the storage with them.
    void clear() { *this = id_table(); }
    // Slots of the dense and the far part, used or not: what the table's
    // memory grows by.
    std::size_t dense_slots() const { return dense_.size(); }
    std::size_t far_slots() const { return sparse_.slots(); }

private:
    struct slot {
        T value{};
        bool present = false;
    };

    // Linear probing over a power-of-two array at most half full; entries
    // are never removed, so no slot is ever marked deleted.
    class far_table {
    public:
        T* find(std::uint64_t id) {
            if (slots_.empty()) return nullptr;
            for (std::size_t i = home(id);; i = (i + 1) & mask()) {
                slot& entry = slots_[i];
                if (!entry.present) return nullptr;
                if (entry.id == id) return &entry.value;
            }
        }
        const T* find(std::uint64_t id) const { return const_cast<far_table*>(this)->find(id); }
        // The caller knows id is absent.
        T& add(std::uint64_t id) {
            if (2 * (count_ + 1) > slots_.size()) grow();
            std::size_t i = home(id);
            while (slots_[i].present) i = (i + 1) & mask();
            slot& entry = slots_[i];
            entry.id = id;
            entry.present = true;
            ++count_;
            return entry.value;
        }
        std::size_t size() const { return count_; }
        std::size_t slots() const { return slots_.size(); }

    private:
        std::size_t mask() const { return slots_.size() - 1; }
        // Fibonacci hashing: consecutive and strided ids spread over the array.
        std::size_t home(std::uint64_t id) const {
            return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
        }
        void grow() {
            std::vector<slot> old(slots_.empty() ? 16 : 2 * slots_.size());
            old.swap(slots_);
            shift_ = 64;
            for (std::size_t n = slots_.size(); n > 1; n >>= 1) --shift_;
            for (slot& entry : old) {
                if (!entry.present) continue;
                std::size_t i = home(entry.id);
                while (slots_[i].present) i = (i + 1) & mask();
                slots_[i].id = entry.id;
                slots_[i].present = true;
                slots_[i].value = std::move(entry.value);
            }
        }

        struct slot {
            std::uint64_t id = 0;
            bool present = false;
            T value{};
        };
        std::vector<slot> slots_;
        std::size_t count_ = 0;
        unsigned shift_ = 64;
    };

    static constexpr std::uint64_t dense_slack = 64;

    std::uint64_t dense_limit() const { return 2 * static_cast<std::uint64_t>(dense_count_) + dense_slack; }

    std::vector<slot> dense_;
    std::size_t dense_count_ = 0;
    far_table sparse_;
};

}}}

#endif
