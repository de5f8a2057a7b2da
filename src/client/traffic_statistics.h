#ifndef QUIB_CLIENT_TRAFFIC_STATISTICS_H
#define QUIB_CLIENT_TRAFFIC_STATISTICS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zorv { namespace quib { namespace client {

// Process-wide traffic counters, shared by every client of the process; zero
// at load and never reset. Sessions add to them from many threads at once.
struct traffic_statistics {
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> records{0};
    std::atomic<std::uint64_t> fields{0};
    std::atomic<std::uint64_t> connects{0};
    std::atomic<std::uint64_t> requests{0};
    // The update counters are added to for every update message by every
    // session at once; one shared pair would move between the processors'
    // caches on every message. Each thread adds to a slot of its own, and a
    // reading sums the slots: the same totals, kept in pieces.
    struct alignas(64) update_slot {
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<std::uint64_t> count{0};
    };
    static constexpr std::size_t update_slot_count = 64;
    update_slot update_slots[update_slot_count];

    std::uint64_t update_bytes() const;
    std::uint64_t updates() const;
};

extern traffic_statistics stat_counters;

void add_traffic_statistics(std::uint64_t messages, std::uint64_t records, std::uint64_t fields,
                            std::uint64_t connects, std::uint64_t requests);
void add_update_statistics(std::uint64_t size, traffic_statistics& counters = stat_counters);
// Average payload size of the update messages received, 0 before the first.
std::uint64_t average_update_size(const traffic_statistics& counters = stat_counters);

}}}

#endif
