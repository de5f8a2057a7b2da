#include "client/log_format.h"

#include <cstdint>
#include <cstdio>

namespace zorv { namespace quib { namespace client {

std::string format_address(const void* object) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(object)));
    return text;
}

}}}
