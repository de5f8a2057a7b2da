#ifndef QUIB_CLIENT_WIN32_EVENT_H
#define QUIB_CLIENT_WIN32_EVENT_H

#include <condition_variable>
#include <mutex>

namespace zorv { namespace quib { namespace client {

// An event, created not signalled. A manual-reset event stays signalled for
// every waiter until reset; an automatic-reset one releases one waiter per set.
class win32_event {
public:
    explicit win32_event(bool manual_reset);
    win32_event(const win32_event&) = delete;
    win32_event& operator=(const win32_event&) = delete;

    void set();
    void reset();
    // Waits up to milliseconds (-1: no limit; 0: only tests the state).
    // False only when the time-out passed without a signal.
    bool wait(int milliseconds);

private:
    const bool manual_reset;
    bool signalled = false;
    std::mutex mutex;
    std::condition_variable changed;
};

}}}

#endif
