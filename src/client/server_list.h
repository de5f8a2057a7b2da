#ifndef QUIB_CLIENT_SERVER_LIST_H
#define QUIB_CLIENT_SERVER_LIST_H

#include <string>
#include <vector>

#include "quib/values.h"

namespace zorv { namespace quib { namespace client {

// Appends one entry per element of an address list such as
// "svc@hostA:8000;[::1]:8000". A bad element throws code 2 ("Invalid address",
// "Too long service name" or "Invalid port") and ends the parse; the caller
// then discards the list.
void parse_server_list(const std::string& list, std::vector<server_entry>& out);

}}}

#endif
