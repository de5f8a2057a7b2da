#ifndef QUIB_CLIENT_LOG_FORMAT_H
#define QUIB_CLIENT_LOG_FORMAT_H

#include <string>
#include <vector>

#include <boost/format.hpp>

namespace zorv { namespace quib { namespace client {

// An object's address as it appears after "#" in log lines: 16 uppercase
// hexadecimal digits with leading zeros.
std::string format_address(const void* object);

// A text from a server or a proxy as it may appear in a log line: control
// characters and the backslash are written as escapes (\r, \n, \x1B, \\),
// C1 controls, the line and paragraph separators and the bidirectional
// controls as their code points (\u009B, \u2028, \u202E) and bytes that are
// not UTF-8 one by one (\x85), so that no peer can forge or reorder log
// lines or send terminal sequences.
std::string escape_log_text(const std::string& text);
// The same, with every appearance of a secret (as it is or as escaped) shown
// as "***": a peer that echoes what it was sent puts no credential into
// the log. Empty secrets are ignored.
std::string escape_log_text(const std::string& text, const std::vector<std::string>& secrets);

// Fills the numbered placeholders of a log line ("%1%", "%2%", ...).
template <class... Values>
std::string format_line(const char* pattern, const Values&... values) {
    boost::format line(pattern);
    (void)std::initializer_list<int>{((line % values), 0)...};
    return line.str();
}

}}}

#endif
