#ifndef QUIB_STATUS_H
#define QUIB_STATUS_H

#include <cstring>

#include "quib/export.h"

namespace zorv { namespace quib { namespace client {

// Status codes returned by the interface operations and passed to the
// error events. A request refused by the server reports the server's own
// status value instead (irequest_events::on_error, snapshot queries).
enum status_code {
    status_success = 0,
    status_general = 1,            // write failures, snapshot misuse, no session
    status_invalid_parameter = 2,  // bad address list, query too long, bad argument
    status_connect = 3,            // resolve, connect or log-on failed
    status_proxy = 4,              // proxy negotiation failed
    status_not_logged_in = 5,      // execute or snapshot query before on_logged_on, or from
                                   // on_disconnected until the next on_logged_on
    status_disconnected = 6,       // the connection was lost
    status_timeout = 7,            // "Timeout": connect, log-on, request or snapshot
    status_unknown_request = 8,    // destroy_request of a request not in the session
    status_protocol_error = -1,    // on_error only: broken data or inactivity
    status_unhandled = 9999        // on_error only: unexpected failure in a connection attempt
};

// The library's exception: a code and a message of at most 999 characters
// kept inline, so building, throwing and copying it never allocates. Only
// irequest::set_auto_destroy throws one to the host; every other operation
// reports it as a status code. Each subclass stands for one code.
class QUIB_API quib_exception {
public:
    quib_exception(int error_code, const char* text) : code(error_code) {
        std::size_t n = text ? std::strlen(text) : 0;
        if (n > sizeof(message) - 1) n = sizeof(message) - 1;
        if (n) std::memcpy(message, text, n);
        message[n] = '\0';
    }
    int get_code() const { return code; }
    // Never empty: "Unknown exception" stands in for a missing text.
    const char* get_message() const { return message[0] ? message : "Unknown exception"; }

    char message[1000];
    int code;
};

class QUIB_API quib_exception_general : public quib_exception {
public:
    quib_exception_general(int error_code, const char* text) : quib_exception(error_code, text) {}
};
class QUIB_API quib_exception_invalid_parameter : public quib_exception {
public:
    quib_exception_invalid_parameter(int error_code, const char* text) : quib_exception(error_code, text) {}
};
class QUIB_API quib_exception_connect : public quib_exception {
public:
    quib_exception_connect(int error_code, const char* text) : quib_exception(error_code, text) {}
};
class QUIB_API quib_exception_proxy : public quib_exception {
public:
    quib_exception_proxy(int error_code, const char* text) : quib_exception(error_code, text) {}
};
class QUIB_API quib_exception_not_logged_in : public quib_exception {
public:
    quib_exception_not_logged_in(int error_code, const char* text) : quib_exception(error_code, text) {}
};
class QUIB_API quib_exception_disconnected : public quib_exception {
public:
    quib_exception_disconnected(int error_code, const char* text) : quib_exception(error_code, text) {}
};
class QUIB_API quib_exception_timeout : public quib_exception {
public:
    quib_exception_timeout(int error_code, const char* text) : quib_exception(error_code, text) {}
};

}}}

#endif
