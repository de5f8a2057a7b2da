/*
 * Wraps a std::recursive_mutex, so a thread that already holds the lock can take it again without
 * blocking itself. scoped_lock takes the lock when it is constructed and gives it back when its
 * scope ends, even when an exception leaves that scope. Neither class can be copied or assigned.
 */
#ifndef QUIB_CLIENT_CRITICAL_SECTION_H
#define QUIB_CLIENT_CRITICAL_SECTION_H

#include <mutex>

namespace zorv { namespace quib { namespace client {

// A recursive lock, always taken through critical_section::scoped_lock.
class critical_section {
public:
    critical_section() = default;
    critical_section(const critical_section&) = delete;
    critical_section& operator=(const critical_section&) = delete;

    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }

    class scoped_lock {
    public:
        explicit scoped_lock(critical_section& section) : section(section) { section.lock(); }
        ~scoped_lock() { section.unlock(); }
        scoped_lock(const scoped_lock&) = delete;
        scoped_lock& operator=(const scoped_lock&) = delete;

    private:
        critical_section& section;
    };

private:
    std::recursive_mutex mutex;
};

}}}

#endif
