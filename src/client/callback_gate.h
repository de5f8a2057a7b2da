#ifndef QUIB_CLIENT_CALLBACK_GATE_H
#define QUIB_CLIENT_CALLBACK_GATE_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zorv { namespace quib { namespace client {

// Guards the calls into one host object (a session's or a request's events)
// against the object's destruction: once close() has returned, no call has
// started since and none is still running on another thread. A call that
// the closing thread is inside itself (a destroy made from the object's own
// callback) is not waited for.
//
// Entering costs two atomic operations and no lock, so that the per-record
// path can pass it.
class callback_gate {
public:
    callback_gate() = default;
    callback_gate(const callback_gate&) = delete;
    callback_gate& operator=(const callback_gate&) = delete;

    // True when the call may go ahead; leave() must follow it.
    bool enter() {
        in_flight.fetch_add(1);
        if (closed.load()) {
            release();
            return false;
        }
        entered_here().push_back(this);
        return true;
    }

    void leave() {
        std::vector<const callback_gate*>& here = entered_here();
        auto at = std::find(here.rbegin(), here.rend(), this);
        if (at != here.rend()) here.erase(std::next(at).base());
        release();
    }

    // Shuts the gate and waits for the calls under way on other threads,
    // however long they take; slow(seconds) is called once if that is longer
    // than slow_call_seconds.
    template <class Slow>
    void close(Slow&& slow) {
        closed.store(true);
        const std::vector<const callback_gate*>& here = entered_here();
        const int own = static_cast<int>(std::count(here.begin(), here.end(), this));
        const int warn_after = slow_call_seconds.load();
        const auto warn_at = std::chrono::steady_clock::now() + std::chrono::seconds(warn_after);
        bool warned = false;
        std::unique_lock<std::mutex> lock(mutex);
        while (in_flight.load() > own) {
            done.wait_for(lock, std::chrono::milliseconds(50));
            if (!warned && in_flight.load() > own && std::chrono::steady_clock::now() >= warn_at) {
                warned = true;
                lock.unlock();
                slow(warn_after);
                lock.lock();
            }
        }
    }
    void close() {
        close([](int) {});
    }

    // Seconds after which close reports a call it still waits for; settable
    // for tests.
    static inline std::atomic<int> slow_call_seconds{10};

    bool is_closed() const { return closed.load(); }

    // Runs call through the gate; false when the gate is shut.
    template <class Call>
    bool pass(Call&& call) {
        if (!enter()) return false;
        struct scope {
            callback_gate& gate;
            ~scope() { gate.leave(); }
        } leaving{*this};
        call();
        return true;
    }

private:
    void release() {
        in_flight.fetch_sub(1);
        if (closed.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            done.notify_all();
        }
    }

    // The gates this thread is inside, innermost last.
    static std::vector<const callback_gate*>& entered_here() {
        thread_local std::vector<const callback_gate*> entered;
        return entered;
    }

    std::atomic<int> in_flight{0};
    std::atomic<bool> closed{false};
    std::mutex mutex;
    std::condition_variable done;
};

}}}

#endif
