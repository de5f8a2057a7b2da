/*
 * Keeps the process's traffic totals in one shared object. Plain counters get relaxed atomic adds;
 * update sizes and counts go to per-thread slots that the readers sum. Relaxed order is enough
 * because each counter is only a total, though a reading may miss adds still under way on other
 * threads.
 */
#include "client/traffic_statistics.h"

namespace zorv { namespace quib { namespace client {

traffic_statistics stat_counters;

void add_traffic_statistics(std::uint64_t messages, std::uint64_t records, std::uint64_t fields,
                            std::uint64_t connects, std::uint64_t requests) {
    constexpr auto order = std::memory_order_relaxed;
    // A zero argument skips its counter, so one call can raise any subset of the five.
    if (messages) stat_counters.messages.fetch_add(messages, order);
    if (records) stat_counters.records.fetch_add(records, order);
    if (fields) stat_counters.fields.fetch_add(fields, order);
    if (connects) stat_counters.connects.fetch_add(connects, order);
    if (requests) stat_counters.requests.fetch_add(requests, order);
}

namespace {

// The slot of the calling thread, handed out in turn on its first update.
std::size_t update_slot_of_thread() {
    static std::atomic<std::size_t> next{0};
    // Threads take slots 0, 1, 2 and so on, in the order of their first update. The 65th thread
    // wraps to slot 0 and shares it, and the atomic adds keep the shared slot correct.
    thread_local const std::size_t slot =
        next.fetch_add(1, std::memory_order_relaxed) % traffic_statistics::update_slot_count;
    return slot;
}

}

std::uint64_t traffic_statistics::update_bytes() const {
    std::uint64_t sum = 0;
    for (const update_slot& slot : update_slots) sum += slot.bytes.load(std::memory_order_relaxed);
    return sum;
}

std::uint64_t traffic_statistics::updates() const {
    std::uint64_t sum = 0;
    for (const update_slot& slot : update_slots) sum += slot.count.load(std::memory_order_relaxed);
    return sum;
}

void add_update_statistics(std::uint64_t size, traffic_statistics& counters) {
    traffic_statistics::update_slot& slot = counters.update_slots[update_slot_of_thread()];
    slot.bytes.fetch_add(size, std::memory_order_relaxed);
    slot.count.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t average_update_size(const traffic_statistics& counters) {
    const std::uint64_t count = counters.updates();
    if (count == 0) return 0;
    // Integer division truncates: updates of 10, 10 and 11 bytes give 31 / 3 = 10.
    return counters.update_bytes() / count;
}

}}}
