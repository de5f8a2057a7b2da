/*
 * Checks the client's lock and event wrappers with real threads and timing. A critical_section
 * must let its owner lock it again, and hand it to another thread only after every nested
 * scoped_lock has ended. A win32_event built with true stays signalled and frees every waiter. One
 * built with false frees a single waiter and then clears itself. Waits take milliseconds: 0 tests
 * the state at once and -1 waits with no limit. bound caps each wait on the test's own threads,
 * and brief is how long a thread must stay blocked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "client/critical_section.h"
#include "client/win32_event.h"

namespace zorv { namespace quib { namespace client {
namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

// Long enough for any thread to start on a loaded machine; only reached
// when the behaviour is wrong.
const milliseconds bound(10000);
// How long a thread is given to do what it must not do.
const milliseconds brief(100);

TEST(lock_event, recursive_lock_passes_to_another_thread_only_after_both_releases) {
    critical_section section;
    std::atomic<bool> fully_released{false};
    std::promise<void> started;
    // Declared before the locks, so its destructor runs after both locks are released on every way
    // out, a failed ASSERT included; that destructor waits for the async thread. Declared inside
    // the block, it would wait for a lock its own scope still holds.
    std::future<bool> acquired;  // joins the other thread on every way out
    {
        critical_section::scoped_lock outer(section);
        {
            critical_section::scoped_lock inner(section);  // must not block
            acquired = std::async(std::launch::async, [&] {
                started.set_value();
                critical_section::scoped_lock guard(section);
                // The value read once the lock is taken records whether the main thread had
                // already reached the point of full release.
                return fully_released.load();
            });
            ASSERT_EQ(started.get_future().wait_for(bound), std::future_status::ready);
            EXPECT_EQ(acquired.wait_for(brief), std::future_status::timeout);
        }
        EXPECT_EQ(acquired.wait_for(brief), std::future_status::timeout);
        // Set while the outer lock is still held, so a thread that got in any earlier would read
        // false.
        fully_released = true;
    }
    ASSERT_EQ(acquired.wait_for(bound), std::future_status::ready);
    EXPECT_TRUE(acquired.get()) << "the other thread got the lock while it was still held";
}

TEST(lock_event, wait_zero_tests_the_state_without_waiting) {
    for (bool manual : {true, false}) {
        win32_event event(manual);
        auto start = clock_type::now();
        EXPECT_FALSE(event.wait(0));
        // Far below any wait with a limit: 0 means not at all.
        EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(500));
    }
    win32_event manual(true);
    manual.set();
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(manual.wait(0));  // still signalled
    manual.reset();
    EXPECT_FALSE(manual.wait(0));
}

TEST(lock_event, manual_reset_event_releases_every_waiter_and_stays_signalled) {
    win32_event event(true);
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] { return event.wait(10000); }));
    }
    event.set();
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(bound), std::future_status::ready);
        EXPECT_TRUE(waiter.get());
    }
    EXPECT_TRUE(event.wait(0));
}

TEST(lock_event, auto_reset_event_releases_one_waiter_and_the_next_times_out) {
    win32_event event(false);
    event.set();
    auto waiter = [&] {
        auto start = clock_type::now();
        bool signalled = event.wait(100);
        return std::make_pair(signalled, clock_type::now() - start);
    };
    auto first = std::async(std::launch::async, waiter);
    auto second = std::async(std::launch::async, waiter);
    auto a = first.get();
    auto b = second.get();
    EXPECT_NE(a.first, b.first) << "exactly one waiter takes the signal";
    auto timed_out = a.first ? b : a;
    // The loser waited out its whole 100 ms limit rather than returning early.
    EXPECT_GE(timed_out.second, milliseconds(100));
    EXPECT_FALSE(event.wait(0));
}

TEST(lock_event, wait_without_limit_returns_only_when_set) {
    win32_event event(false);
    std::promise<void> started;
    auto waiter = std::async(std::launch::async, [&] {
        started.set_value();
        return event.wait(-1);
    });
    ASSERT_EQ(started.get_future().wait_for(bound), std::future_status::ready);
    // Three times brief, 300 ms, with no return before set.
    EXPECT_EQ(waiter.wait_for(brief * 3), std::future_status::timeout);
    event.set();
    ASSERT_EQ(waiter.wait_for(bound), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(event.wait(0));  // the waiter took the signal
}

}
}}}
