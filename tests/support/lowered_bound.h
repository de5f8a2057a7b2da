#ifndef QUIB_TEST_SUPPORT_LOWERED_BOUND_H
#define QUIB_TEST_SUPPORT_LOWERED_BOUND_H

#include <atomic>
#include <cstdint>

namespace zorv { namespace quib { namespace test_support {

// Lowers one of the bounds in limits::in_force while it lives, so that a
// test's fixture need only be as large as the lowered bound.
class lowered_bound {
public:
    lowered_bound(std::atomic<std::uint64_t>& bound, std::uint64_t value)
        : bound_(bound), saved_(bound.exchange(value)) {}
    ~lowered_bound() { bound_.store(saved_); }
    lowered_bound(const lowered_bound&) = delete;
    lowered_bound& operator=(const lowered_bound&) = delete;

private:
    std::atomic<std::uint64_t>& bound_;
    const std::uint64_t saved_;
};

}}}

#endif
