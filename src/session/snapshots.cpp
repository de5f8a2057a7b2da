// The session's snapshot requesters: created, registered and deleted under
// requests_lock; their queries told when the session goes or a request
// fails without an event.
#include <memory>
#include <vector>

#include "request/snapshot_requester_impl.h"
#include "session/session_impl.h"

namespace zorv { namespace quib { namespace client {

namespace {

const char session_gone_text[] = "Session no longer active";
const char requester_gone_text[] = "Snapshot requester destroyed";

// Ends the queries of requesters no longer registered, waits until each
// has left, and deletes them. Called without requests_lock: a query on its
// way out may still destroy its request.
void retire(const std::vector<snapshot_requester_impl*>& requesters, const char* text) {
    for (snapshot_requester_impl* requester : requesters) requester->stop(text);
    for (snapshot_requester_impl* requester : requesters) {
        requester->wait_idle();
        delete requester;
    }
}

}  // namespace

int session_impl::create_snapshot_requester(isnapshot_requester** out) {
    snapshot_requester_impl* created = nullptr;
    last_error_slot outcome;
    int rc = run_with_status(outcome, [&] {
        critical_section::scoped_lock guard(requests_lock);
        auto requester = std::make_unique<snapshot_requester_impl>(this);
        if (snapshot_queries_stopped) requester->stop(session_gone_text);
        snapshot_requesters.insert(requester.get());
        created = requester.release();
    });
    store_last_error(std::move(outcome));
    if (rc == 0 && out != nullptr) *out = created;
    return rc;
}

int session_impl::destroy_snapshot_requester(isnapshot_requester* requester) {
    snapshot_requester_impl* found = nullptr;
    last_error_slot outcome;
    int rc = run_with_status(outcome, [&] {
        if (requester == nullptr) return;
        critical_section::scoped_lock guard(requests_lock);
        // Matched by address before any use: a pointer this session did not
        // hand out, or deleted already, is never dereferenced.
        for (auto it = snapshot_requesters.begin(); it != snapshot_requesters.end(); ++it) {
            if (static_cast<isnapshot_requester*>(*it) != requester) continue;
            found = *it;
            snapshot_requesters.erase(it);
            return;
        }
        throw_quib_exception(status_unknown_request, "Snapshot requester not found");
    });
    if (found != nullptr) retire({found}, requester_gone_text);
    store_last_error(std::move(outcome));
    return rc;
}

void session_impl::delete_snapshot_requesters() {
    std::vector<snapshot_requester_impl*> left;
    {
        critical_section::scoped_lock guard(requests_lock);
        snapshot_queries_stopped = true;
        left.assign(snapshot_requesters.begin(), snapshot_requesters.end());
        snapshot_requesters.clear();
    }
    retire(left, session_gone_text);
}

void session_impl::stop_queries() {
    critical_section::scoped_lock guard(requests_lock);
    snapshot_queries_stopped = true;
    for (snapshot_requester_impl* requester : snapshot_requesters) requester->stop(session_gone_text);
}

void session_impl::fail_snapshot_queries(const irequest* request, int code, const std::string& text) {
    critical_section::scoped_lock guard(requests_lock);
    for (snapshot_requester_impl* requester : snapshot_requesters) requester->fail_request(request, code, text);
}

}}}
