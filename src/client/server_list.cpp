/*
 * Turns a server list into server_entry records. The text is split on ";", and each element holds
 * an optional service name before "@", then a host or a bracketed IPv6 literal, ":" and a decimal
 * port. The first malformed element throws a quib exception with code 2, and the entries already
 * pushed stay in out.
 */
#include "client/server_list.h"

#include <climits>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include "client/status.h"

namespace zorv { namespace quib { namespace client {

namespace {

const boost::regex server_address_regex("([\\[].*[\\]]|[^\\[\\]:]*):([0-9]*)");
const boost::regex ipv6_literal_regex("\\[(.*)\\]");

const std::size_t max_service_length = 30;

std::string trimmed(const std::string& text) {
    return boost::trim_copy_if(text, boost::is_any_of(" \t\n\v\f\r"));
}

// The decimal value of a run of digits; a value past the int range stays at
// INT_MAX instead of wrapping.
int port_value(const std::string& digits) {
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

server_entry parse_element(const std::string& element) {
    server_entry entry;
    entry.address_text = trimmed(element);

    std::vector<std::string> parts;
    // With compression, "svc@@host" still gives two parts; three parts come only from two separate
    // "@" groups.
    boost::split(parts, entry.address_text, boost::is_any_of("@"), boost::token_compress_on);
    if (parts.size() > 2) throw_quib_exception(2, "Invalid address");
    std::string rest = entry.address_text;
    if (parts.size() == 2) {
        entry.service_text = trimmed(parts[0]);
        rest = trimmed(parts[1]);
        if (entry.service_text.size() > max_service_length) {
            throw_quib_exception(2, "Too long service name");
        }
    }

    boost::smatch match;
    if (!boost::regex_match(rest, match, server_address_regex)) {
        throw_quib_exception(2, "Invalid address");
    }
    std::string host = trimmed(match.str(1));
    std::string port = trimmed(match.str(2));

    boost::smatch literal;
    // A bracketed host such as "[::1]" keeps only "::1".
    if (boost::regex_match(host, literal, ipv6_literal_regex)) host = literal.str(1);
    entry.host_text = trimmed(host);

    // An empty port ("host:") reads as 0 and is refused here, as is "0", while "99999999999" stays
    // at INT_MAX and passes.
    entry.port = port_value(port);
    if (entry.port == 0) throw_quib_exception(2, "Invalid port");

    entry.update_pointers();
    return entry;
}

}

void parse_server_list(const std::string& list, std::vector<server_entry>& out) {
    std::vector<std::string> elements;
    // Compression merges runs of ";" into one, but a leading or trailing ";" still yields an empty
    // element, which fails the address pattern and throws.
    boost::split(elements, list, boost::is_any_of(";"), boost::token_compress_on);
    for (const std::string& element : elements) out.push_back(parse_element(element));
}

}}}
