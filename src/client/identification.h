#ifndef QUIB_CLIENT_IDENTIFICATION_H
#define QUIB_CLIENT_IDENTIFICATION_H

#include <string>

namespace zorv { namespace quib { namespace client {

inline constexpr char library_version[] = "1.2.5044.0";

// "1.2.5044.0 64b Debug Windows": what get_version hands the host.
std::string make_version_text();

// Copies the version text into buf, at most len bytes (a shorter text is
// followed by NULs), and ends it with a NUL at buf[len - 1].
void copy_version_text(char* buf, int len);

// "roveve_w 1.2.5044.0", sent at log-on.
std::string make_library_id();

// A FileVersion value such as "1, 2, 3, 4" as "1.2.3.4"; numbers that cannot
// be read count as 0, and an empty value stays empty.
std::string rewrite_file_version(const std::string& file_version);

// The application id of a program at path: its file name (after the last
// separator) and its file version when it has a version resource.
std::string make_application_id_from(const std::string& path, bool version_found,
                                     const std::string& file_version, char separator);

// The application id of the running program; "???" when it cannot be built.
std::string make_application_id();

}}}

#endif
