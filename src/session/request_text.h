#ifndef QUIB_SESSION_REQUEST_TEXT_H
#define QUIB_SESSION_REQUEST_TEXT_H

#include <cstddef>
#include <string>

namespace zorv { namespace quib { namespace client {

// The longest reduced request text that may be sent; its request and its
// field-set key then still fit one outgoing message buffer.
constexpr std::size_t max_query_length = 0xF000;

// Strips the scheme prefix "quib:" and the format suffixes ";text", ";xml"
// and ";json" (each at most once, in that order), in place.
void reduce_request_text(std::string& text);

// The field-set key of a reduced request text: the query before its first
// "?", the sample and period options (lower case), then "#fs".
std::string make_field_set_key(const std::string& text);

}}}

#endif
