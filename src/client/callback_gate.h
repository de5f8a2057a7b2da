#ifndef QUIB_CLIENT_CALLBACK_GATE_H
#define QUIB_CLIENT_CALLBACK_GATE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace zorv { namespace quib { namespace client {

// Guards the calls into one host object (a session's or a request's events)
// against the object's destruction: once close() has returned, no call has
// started since and none is still running on another thread. A call that
// the closing thread is inside itself (a destroy made from the object's own
// callback) is not waited for.
//
// Passing costs two atomic operations, no lock and no allocation, so that
// the per-record path can go through it.
class callback_gate {
public:
    callback_gate() = default;
    callback_gate(const callback_gate&) = delete;
    callback_gate& operator=(const callback_gate&) = delete;

    // Runs call through the gate; false when the gate is shut.
    template <class Call>
    bool pass(Call&& call) {
        in_flight.fetch_add(1);
        if (closed.load()) {
            release();
            return false;
        }
        passage going{*this};
        call();
        return true;
    }

    // Runs call although the gate is shut: the calls its closer still owes
    // the host after the close (a destroy's own on_closed, and the error that
    // follows an automatic destroy), so that they come last.
    template <class Call>
    void pass_shut(Call&& call) {
        in_flight.fetch_add(1);
        passage going{*this};
        call();
    }

    // Opens a shut gate again: a destroy that did not happen.
    void reopen() { closed.store(false); }

    // Shuts the gate and waits for the calls under way on other threads,
    // however long they take, or until give_up() (asked between waits of at
    // most 50 ms) says that one of them may be waiting for the closer;
    // slow(seconds) is called once if that is longer than slow_call_seconds.
    template <class Slow, class GiveUp>
    void close(Slow&& slow, GiveUp&& give_up) {
        closed.store(true);
        int own = 0;
        for (const frame* f = inside_on_this_thread; f != nullptr; f = f->outer) own += f->gate == this ? 1 : 0;
        const int warn_after = slow_call_seconds.load();
        const auto warn_at = std::chrono::steady_clock::now() + std::chrono::seconds(warn_after);
        bool warned = false;
        std::unique_lock<std::mutex> lock(mutex);
        while (in_flight.load() > own && !give_up()) {
            done.wait_for(lock, std::chrono::milliseconds(50));
            if (!warned && in_flight.load() > own && std::chrono::steady_clock::now() >= warn_at) {
                warned = true;
                lock.unlock();
                slow(warn_after);
                lock.lock();
            }
        }
    }
    template <class Slow>
    void close(Slow&& slow) {
        close(std::forward<Slow>(slow), [] { return false; });
    }
    void close() {
        close([](int) {});
    }

    // Seconds after which close reports a call it still waits for; settable
    // for tests.
    static inline std::atomic<int> slow_call_seconds{10};

private:
    // The gates this thread is inside, innermost first; each frame lives on
    // the stack of pass.
    struct frame {
        const callback_gate* gate;
        const frame* outer;
    };
    static inline thread_local const frame* inside_on_this_thread = nullptr;

    // One call counted in in_flight: released however the call ends; marks
    // this thread as inside the gate meanwhile.
    struct passage {
        callback_gate& gate;
        const frame here;
        explicit passage(callback_gate& g) : gate(g), here{&g, inside_on_this_thread} {
            inside_on_this_thread = &here;
        }
        ~passage() {
            inside_on_this_thread = here.outer;
            gate.release();
        }
        passage(const passage&) = delete;
        passage& operator=(const passage&) = delete;
    };

    void release() {
        in_flight.fetch_sub(1);
        if (closed.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            done.notify_all();
        }
    }

    std::atomic<int> in_flight{0};
    std::atomic<bool> closed{false};
    std::mutex mutex;
    std::condition_variable done;
};

}}}

#endif
