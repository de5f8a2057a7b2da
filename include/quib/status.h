#ifndef QUIB_STATUS_H
#define QUIB_STATUS_H

#include <cstring>

#include "quib/export.h"

namespace zorv { namespace quib { namespace client {

// Status codes returned by the interface operations and passed to the
// error events.
enum status_code {
    status_success = 0,
    status_general = 1,
    status_invalid_parameter = 2,
    status_connect = 3,
    status_proxy = 4,
    status_not_logged_in = 5,
    status_disconnected = 6,
    status_timeout = 7,
    status_unknown_request = 8,
    status_protocol_error = -1,
    status_unhandled = 9999
};

// The library's exception: a code and a message of at most 999 characters
// kept inline, so building, throwing and copying it never allocates.
class QUIB_API quib_exception {
public:
    quib_exception(int code, const char* text) : code(code) {
        std::size_t n = text ? std::strlen(text) : 0;
        if (n > sizeof(message) - 1) n = sizeof(message) - 1;
        if (n) std::memcpy(message, text, n);
        message[n] = '\0';
    }
    int get_code() const { return code; }
    const char* get_message() const { return message[0] ? message : "Unknown exception"; }

    char message[1000];
    int code;
};

class QUIB_API quib_exception_general : public quib_exception {
public:
    quib_exception_general(int code, const char* text) : quib_exception(code, text) {}
};
class QUIB_API quib_exception_invalid_parameter : public quib_exception {
public:
    quib_exception_invalid_parameter(int code, const char* text) : quib_exception(code, text) {}
};
class QUIB_API quib_exception_connect : public quib_exception {
public:
    quib_exception_connect(int code, const char* text) : quib_exception(code, text) {}
};
class QUIB_API quib_exception_proxy : public quib_exception {
public:
    quib_exception_proxy(int code, const char* text) : quib_exception(code, text) {}
};
class QUIB_API quib_exception_not_logged_in : public quib_exception {
public:
    quib_exception_not_logged_in(int code, const char* text) : quib_exception(code, text) {}
};
class QUIB_API quib_exception_disconnected : public quib_exception {
public:
    quib_exception_disconnected(int code, const char* text) : quib_exception(code, text) {}
};
class QUIB_API quib_exception_timeout : public quib_exception {
public:
    quib_exception_timeout(int code, const char* text) : quib_exception(code, text) {}
};

}}}

#endif
