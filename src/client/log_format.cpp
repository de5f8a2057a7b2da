#include "client/log_format.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zorv { namespace quib { namespace client {

std::string format_address(const void* object) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(object)));
    return text;
}

std::string escape_log_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string escape_log_text(const std::string& text, const std::vector<std::string>& secrets) {
    const std::string escaped = escape_log_text(text);
    // Marked first and replaced after, so that a mask never meets another
    // secret half-way and no secret shows through a neighbouring one.
    std::vector<bool> hidden(escaped.size(), false);
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (const std::string& form : {secret, escape_log_text(secret)}) {
            for (std::size_t at = escaped.find(form); at != std::string::npos; at = escaped.find(form, at + 1))
                std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(at),
                          hidden.begin() + static_cast<std::ptrdiff_t>(at + form.size()), true);
        }
    }
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (!hidden[i]) {
            out += escaped[i];
        } else if (i == 0 || !hidden[i - 1]) {
            out += "***";
        }
    }
    return out;
}

}}}
