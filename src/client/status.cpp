/*
 * Maps a numeric status code to the exception class that callers catch, so code that holds only a
 * code and a message can throw the matching typed exception.
 */
#include "client/status.h"

namespace zorv { namespace quib { namespace client {

// Every branch throws. Codes outside 1 to 7, including 0 and negative ones, reach the base class
// with the code kept as given.
void throw_quib_exception(int code, const char* message) {
    switch (code) {
        case 1: throw quib_exception_general(code, message);
        case 2: throw quib_exception_invalid_parameter(code, message);
        case 3: throw quib_exception_connect(code, message);
        case 4: throw quib_exception_proxy(code, message);
        case 5: throw quib_exception_not_logged_in(code, message);
        case 6: throw quib_exception_disconnected(code, message);
        case 7: throw quib_exception_timeout(code, message);
        default: throw quib_exception(code, message);
    }
}

}}}
