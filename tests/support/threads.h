#ifndef QUIB_TESTS_SUPPORT_THREADS_H
#define QUIB_TESTS_SUPPORT_THREADS_H

// Tools for tests that make a race happen on purpose: a one-shot latch, a
// body on a thread of its own with a bounded join, and a seam set for a
// scope's life.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace zorv { namespace quib { namespace test_support {

using milliseconds = std::chrono::milliseconds;
constexpr milliseconds bound{20000};

// A one-shot signal with a bounded wait.
class latch {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        changed.notify_all();
    }
    bool wait(milliseconds timeout = bound) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return opened; });
    }
    bool is_open() {
        std::lock_guard<std::mutex> lock(mutex);
        return opened;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

// Runs body on a thread of its own; finished() tells whether it has
// returned, join() waits for it with a bound.
class background {
public:
    template <class Body>
    explicit background(Body body) : done(std::async(std::launch::async, std::move(body))) {}
    bool finished() { return done.wait_for(milliseconds(0)) == std::future_status::ready; }
    bool join(milliseconds timeout = bound) { return done.wait_for(timeout) == std::future_status::ready; }

private:
    std::future<void> done;
};

// Sets a seam for the scope's life and restores it after.
template <class T, class V>
struct seam_scope {
    std::atomic<T>& seam;
    T saved;
    seam_scope(std::atomic<T>& seam, V value) : seam(seam), saved(seam.load()) { seam = value; }
    ~seam_scope() { seam = saved; }
};
template <class T, class V>
seam_scope(std::atomic<T>&, V) -> seam_scope<T, V>;

}}}

#endif
