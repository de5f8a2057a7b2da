// The session's snapshot requesters: created, registered and deleted under
// requests_lock.
#include <memory>

#include "request/snapshot_requester_impl.h"
#include "session/session_impl.h"

namespace zorv { namespace quib { namespace client {

int session_impl::create_snapshot_requester(isnapshot_requester** out) {
    snapshot_requester_impl* created = nullptr;
    last_error_slot outcome;
    int rc = run_with_status(outcome, [&] {
        critical_section::scoped_lock guard(requests_lock);
        auto requester = std::make_unique<snapshot_requester_impl>(this);
        snapshot_requesters.insert(requester.get());
        created = requester.release();
    });
    store_last_error(std::move(outcome));
    if (rc == 0 && out != nullptr) *out = created;
    return rc;
}

int session_impl::destroy_snapshot_requester(isnapshot_requester* requester) {
    last_error_slot outcome;
    int rc = run_with_status(outcome, [&] {
        if (requester == nullptr) return;
        critical_section::scoped_lock guard(requests_lock);
        // Matched by address before any use: a pointer this session did not
        // hand out, or deleted already, is never dereferenced.
        for (auto it = snapshot_requesters.begin(); it != snapshot_requesters.end(); ++it) {
            if (static_cast<isnapshot_requester*>(*it) != requester) continue;
            snapshot_requester_impl* found = *it;
            snapshot_requesters.erase(it);
            delete found;
            return;
        }
        throw_quib_exception(status_unknown_request, "Snapshot requester not found");
    });
    store_last_error(std::move(outcome));
    return rc;
}

void session_impl::delete_snapshot_requesters() {
    critical_section::scoped_lock guard(requests_lock);
    for (snapshot_requester_impl* requester : snapshot_requesters) delete requester;
    snapshot_requesters.clear();
}

}}}
