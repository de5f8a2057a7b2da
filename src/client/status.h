#ifndef QUIB_CLIENT_STATUS_H
#define QUIB_CLIENT_STATUS_H

#include <string>

#include "quib/status.h"

namespace zorv { namespace quib { namespace client {

// Throws the exception class that stands for code (1 to 7), or the base
// class with the code unchanged for any other code.
[[noreturn]] void throw_quib_exception(int code, const char* message);
[[noreturn]] inline void throw_quib_exception(int code, const std::string& message) {
    throw_quib_exception(code, message.c_str());
}

// The last error of an object with status-returning operations.
struct last_error_slot {
    int last_error_code = 0;
    std::string last_error;
};

// Runs work under the status handler of the interface operations: success
// clears the last error and returns 0; a quib_exception becomes the last
// error and its code is returned. Other exceptions pass through.
template <class Work>
int run_with_status(last_error_slot& slot, Work&& work) {
    try {
        work();
    } catch (const quib_exception& e) {
        slot.last_error_code = e.get_code();
        slot.last_error = e.get_message();
        return e.get_code();
    }
    slot.last_error.clear();
    slot.last_error_code = 0;
    return 0;
}

}}}

#endif
