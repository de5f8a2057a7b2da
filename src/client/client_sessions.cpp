// The client's construction of its sessions.
#include "client/client_impl.h"
#include "session/session_impl.h"

namespace zorv { namespace quib { namespace client {

// Each session is a session_impl that shares this client's I/O service; because construct_session
// is virtual, a derived client can build another session type.
std::shared_ptr<session_base> client_impl::construct_session(isession_events* events, const proxy_settings* proxy,
                                                             int no_resubscribe, int reconnect_interval,
                                                             std::vector<server_entry>& servers) {
    // servers is passed by reference, already holding the credentials that do_create_session
    // filled in.
    return std::make_shared<session_impl>(this, io_service, events, proxy, no_resubscribe, reconnect_interval,
                                          servers);
}

}}}
