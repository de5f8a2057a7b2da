#ifndef QUIB_TESTS_SUPPORT_CLIENT_MESSAGES_H
#define QUIB_TESTS_SUPPORT_CLIENT_MESSAGES_H

// Decoding of what the client sends, strictly by the message tables: a
// field that is null, runs past the end or is followed by stray bytes is
// reported in decode_error.

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/server_messages.h"
#include "support/wire.h"

namespace zorv { namespace quib { namespace test_support {

// The 39-byte hello text "QUIBV2" "001" and the service name padded to 30.
struct hello_fields {
    std::string protocol;       // "QUIBV2"
    std::string version;        // "001"
    std::string service_field;  // the 30 characters as sent
    std::string service;        // without the padding blanks
};

// Request (kind 2, also the field-set request), subscribe (3), unsubscribe
// (4: reqid, subscrid) and pong (6: reqid).
struct request_fields {
    std::uint64_t reqid = 0;
    std::string query;
    std::uint64_t subscrid = 0;
    std::uint64_t format = 0;  // 32-bit format sign-extended to 64 bits
};

struct client_message : wire_message {
    std::size_t connection = 0;  // index of its connection on the server
    hello_fields hello;          // kind hello
    logon_fields logon;          // kind logon
    request_fields request;      // kinds request, subscribe, unsubscribe, pong
    std::string decode_error;    // empty when the payload matched its layout

    // A request whose query is a field-set key ("...#fs").
    bool is_field_set_request() const;
};

client_message decode_client_message(wire_message m);

}}}

#endif
