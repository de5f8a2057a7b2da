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

namespace {

// The length of the well-formed UTF-8 sequence at text[at] (shortest form,
// no surrogates, at most U+10FFFF); 0 when there is none.
std::size_t utf8_length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

}  // namespace

std::string escape_log_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    char escaped[7];
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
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
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            out += escaped;
        } else if (u < 0x80) {
            out += c;
        } else if (const std::size_t length = utf8_length(text, at)) {
            // C1 controls (U+0080 to U+009F) act on terminals as the
            // 7-bit ones do; the line and paragraph separators and the
            // bidirectional controls break or reorder a line in a viewer.
            const unsigned char second = static_cast<unsigned char>(text[at + 1]);
            const unsigned third = length >= 3 ? static_cast<unsigned char>(text[at + 2]) : 0u;
            const unsigned code = length == 2   ? ((u & 0x1Fu) << 6) | (second & 0x3Fu)
                                  : length == 3 ? ((u & 0x0Fu) << 12) | ((second & 0x3Fu) << 6) | (third & 0x3Fu)
                                                : 0u;
            if ((code >= 0x80 && code <= 0x9F) || (code >= 0x2028 && code <= 0x202E) ||
                (code >= 0x2066 && code <= 0x2069)) {
                std::snprintf(escaped, sizeof escaped, "\\u%04X", code);
                out += escaped;
            } else {
                out.append(text, at, length);
            }
            at += length - 1;
        } else {
            // Not UTF-8: shown byte by byte.
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            out += escaped;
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
