/*
 * Emulates a Windows event with a mutex-guarded flag and a condition variable. set raises the flag
 * and wakes waiters; wait sleeps until the flag is up.
 */
#include "client/win32_event.h"

#include <chrono>

namespace zorv { namespace quib { namespace client {

win32_event::win32_event(bool manual_reset) : manual_reset(manual_reset) {}

void win32_event::set() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        signalled = true;
    }
    // A manual-reset event wakes all waiters because its flag stays up for each; an automatic one
    // wakes one.
    if (manual_reset) {
        changed.notify_all();
    } else {
        changed.notify_one();
    }
}

void win32_event::reset() {
    std::lock_guard<std::mutex> guard(mutex);
    signalled = false;
}

bool win32_event::wait(int milliseconds) {
    std::unique_lock<std::mutex> guard(mutex);
    auto is_set = [this] { return signalled; };
    if (milliseconds < 0) {
        changed.wait(guard, is_set);
    } else if (!changed.wait_for(guard, std::chrono::milliseconds(milliseconds), is_set)) {
        return false;
    }
    // The released waiter consumes an automatic signal, so other waiters keep sleeping.
    if (!manual_reset) signalled = false;
    return true;
}

}}}
