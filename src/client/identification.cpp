#include "client/identification.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <boost/format.hpp>

#include "platform/platform.h"

namespace zorv { namespace quib { namespace client {

namespace {

// One "%d" of a scan format: optional blanks, sign and decimal digits. The
// value is held to the int range instead of overflowing.
bool scan_int(const char*& p, int& out) {
    char* end = nullptr;
    long value = std::strtol(p, &end, 10);
    if (end == p) return false;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    out = static_cast<int>(value);
    p = end;
    return true;
}

void skip_blanks(const char*& p) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
}

}

std::string make_version_text() {
    std::string text = library_version;
    text += sizeof(void*) == 8 ? " 64b" : " 32b";
    text += " Debug";
    text += " Windows";
    return text;
}

void copy_version_text(char* buf, int len) {
    // A buffer of no bytes has no room even for the NUL.
    if (!buf || len < 1) return;
    std::string text = make_version_text();
    std::size_t size = static_cast<std::size_t>(len);
    std::size_t n = text.size() < size ? text.size() : size;
    std::memcpy(buf, text.data(), n);
    std::memset(buf + n, 0, size - n);
    buf[len - 1] = '\0';
}

std::string make_library_id() {
    return std::string("roveve") + "_w " + library_version;
}

std::string rewrite_file_version(const std::string& file_version) {
    if (file_version.empty()) return std::string();
    // Scans " %d, %d, %d, %d": stops at the first number or comma missing.
    int numbers[4] = {0, 0, 0, 0};
    const char* p = file_version.c_str();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != ',') break;
            ++p;
        }
        skip_blanks(p);
        if (!scan_int(p, numbers[i])) break;
    }
    return (boost::format("%d.%d.%d.%d") % numbers[0] % numbers[1] % numbers[2] % numbers[3]).str();
}

std::string make_application_id_from(const std::string& path, bool version_found,
                                     const std::string& file_version, char separator) {
    std::string::size_type last = path.rfind(separator);
    if (last == std::string::npos) return version_found ? file_version : std::string("???");
    std::string name = path.substr(last + 1);
    if (!version_found) return name;
    return (boost::format("%1% %2%") % name % file_version).str();
}

std::string make_application_id() {
    try {
        // Linux programs carry no version resource: the id is the file name.
        return make_application_id_from(platform::executable_path(), false, std::string(), '/');
    } catch (...) {
        return "???";
    }
}

}}}
