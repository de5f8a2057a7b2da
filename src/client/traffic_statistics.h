#ifndef QUIB_CLIENT_TRAFFIC_STATISTICS_H
#define QUIB_CLIENT_TRAFFIC_STATISTICS_H

#include <atomic>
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
    std::atomic<std::uint64_t> update_bytes{0};
    std::atomic<std::uint64_t> updates{0};
};

extern traffic_statistics stat_counters;

void add_traffic_statistics(std::uint64_t messages, std::uint64_t records, std::uint64_t fields,
                            std::uint64_t connects, std::uint64_t requests);
void add_update_statistics(std::uint64_t size, traffic_statistics& counters = stat_counters);
// Average payload size of the update messages received, 0 before the first.
std::uint64_t average_update_size(const traffic_statistics& counters = stat_counters);

}}}

#endif
