#ifndef QUIB_CLIENT_SESSION_BASE_H
#define QUIB_CLIENT_SESSION_BASE_H

#include <ctime>

#include "quib/interfaces.h"

namespace zorv { namespace quib { namespace client {

// What the client needs of its sessions beyond the host's interface: the
// steps of destroying one and the time its deferred deletion counts from.
class session_base : public isession {
public:
    // Detaches the host's events; no further session event reaches the host.
    virtual void mark_destroying() = 0;
    // Closes the connection and waits for the session's handlers to stop;
    // false when the session was closed already.
    virtual bool close() = 0;
    // Wall-clock second at which the session last completed a close.
    virtual std::time_t get_close_time() const = 0;
    // After the close of a destroyed session: waits for the calls into the
    // host's session and request events still under way on other threads,
    // and lets none start after it.
    virtual void stop_events() {}
    // Ends the blocking queries under way on the session at once, and those
    // made later; the client calls it first when it goes.
    virtual void stop_queries() {}
};

}}}

#endif
