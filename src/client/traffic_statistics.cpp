#include "client/traffic_statistics.h"

namespace zorv { namespace quib { namespace client {

traffic_statistics stat_counters;

void add_traffic_statistics(std::uint64_t messages, std::uint64_t records, std::uint64_t fields,
                            std::uint64_t connects, std::uint64_t requests) {
    constexpr auto order = std::memory_order_relaxed;
    if (messages) stat_counters.messages.fetch_add(messages, order);
    if (records) stat_counters.records.fetch_add(records, order);
    if (fields) stat_counters.fields.fetch_add(fields, order);
    if (connects) stat_counters.connects.fetch_add(connects, order);
    if (requests) stat_counters.requests.fetch_add(requests, order);
}

void add_update_statistics(std::uint64_t size, traffic_statistics& counters) {
    counters.update_bytes.fetch_add(size, std::memory_order_relaxed);
    counters.updates.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t average_update_size(const traffic_statistics& counters) {
    std::uint64_t count = counters.updates.load(std::memory_order_relaxed);
    if (count == 0) return 0;
    return counters.update_bytes.load(std::memory_order_relaxed) / count;
}

}}}
