#ifndef QUIB_TESTS_SUPPORT_SERVER_MESSAGES_H
#define QUIB_TESTS_SUPPORT_SERVER_MESSAGES_H

// Builders of the messages both sides exchange, written from the message
// tables with the test side's own wire code.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/wire.h"

namespace zorv { namespace quib { namespace test_support {

// Kinds the client sends.
namespace client_kind {
constexpr unsigned logon = 0;
constexpr unsigned request = 2;  // also the field-set request
constexpr unsigned subscribe = 3;
constexpr unsigned unsubscribe = 4;
constexpr unsigned hello = 5;
constexpr unsigned pong = 6;
}

// Kinds the server sends.
namespace server_kind {
constexpr unsigned logon_response = 0;
constexpr unsigned logged_off = 1;
constexpr unsigned response = 2;
constexpr unsigned subscribe_response = 3;
constexpr unsigned unsubscribed = 4;
constexpr unsigned session_terminated = 5;
constexpr unsigned reset = 6;
constexpr unsigned update = 7;
constexpr unsigned subscription_notice = 8;
constexpr unsigned ping = 9;
constexpr unsigned noop = 10;
constexpr unsigned server_hello = 11;
}

// Wire kinds of field values.
namespace wire_kind {
constexpr unsigned boolean = 0;
constexpr unsigned int16 = 2;
constexpr unsigned int32 = 3;
constexpr unsigned decimal = 6;
constexpr unsigned string = 7;
constexpr unsigned datetime = 8;
constexpr unsigned list = 9;
constexpr unsigned text = 10;
constexpr unsigned time = 11;
constexpr unsigned date = 12;
constexpr unsigned dictionary = 13;
constexpr unsigned binary = 14;
}

// Request formats.
namespace format {
constexpr std::uint64_t table = 1;
constexpr std::uint64_t text = 2;
constexpr std::uint64_t xml = 4;
constexpr std::uint64_t json = 8;
}

// A message before framing.
struct message {
    unsigned kind = 0;
    bytes payload;
};

// Frames of a message (see frame_message).
bytes encode(const message& m, const frame_style& style = {});

// Milliseconds from 1970-01-01 to the server epoch 2012-01-01 00:00:00 UTC.
constexpr std::int64_t server_epoch_unix_ms = 1325376000000;

// ---- control messages

// Log-on accepted; extras are the three optional trailing values
// (uvarint, svarint, uvarint), written only when given.
message logon_ok(std::uint64_t reqid);
message logon_ok(std::uint64_t reqid, std::uint64_t a, std::int64_t b, std::uint64_t t);
// Log-on refused with a status (not 0) and a text; an empty text still
// writes its empty counted string.
message logon_refused(std::uint64_t reqid, std::uint64_t status, const std::string& text = "");
// Messages without fields carry one byte (0x80) that the client does not
// read: the client takes frames of 1 to 4096 bytes. empty_payload sends a
// frame of length 0 instead, for tests of that case.
message logged_off(bool empty_payload = false);
message noop(bool empty_payload = false);
message unsubscribed(std::uint64_t reqid);
// A null text when text is absent; result written only when given.
message session_terminated(const std::optional<std::string>& text,
                           const std::optional<std::int64_t>& result = std::nullopt);
// Reference time in milliseconds since the server epoch; absent: null.
message reset(const std::optional<std::int64_t>& reference_time);
message subscription_notice(std::uint64_t subscrid);
// Ping with none, or all three, of its optional numbers.
message ping(std::uint64_t reqid);
message ping(std::uint64_t reqid, std::uint64_t turnaround, std::uint64_t delay, std::uint64_t queue_size);
message server_hello(const std::string& protocol = "QUIBV2", std::uint64_t version = 1);

// ---- replies to requests and subscriptions

// Success head (reqid, status 0) followed by body; subscribe picks kind 3.
message response(std::uint64_t reqid, const bytes& body, bool subscribe = false);
message subscribe_response(std::uint64_t reqid, const bytes& body);
// Error status: reqid, status (not 0), text.
message error_status(std::uint64_t reqid, std::uint64_t status, const std::string& text,
                     bool subscribe = false);

// One field description of a field-set reply.
struct field_desc {
    std::string name;
    unsigned kind = wire_kind::string;  // 15 and above use the extended kind byte
    bool key = false;                   // descriptor bit 6
    bool flag = false;                  // descriptor bit 7
    std::uint64_t size = 0;
    bool extended_kind = false;         // force the extended form for kinds below 15
};
bytes field_set_body(const std::vector<field_desc>& fields, std::uint8_t first_byte = 0);
message field_set_reply(std::uint64_t reqid, const std::vector<field_desc>& fields);

// One field value as it travels in a row or record: its field id, then the
// encoding of its wire kind.
struct wire_value {
    std::uint64_t fid = 0;
    bytes encoded;

    static wire_value boolean(std::uint64_t fid, bool v);
    static wire_value integer(std::uint64_t fid, std::uint64_t v);  // int16 and int32
    static wire_value decimal(std::uint64_t fid, std::int64_t mantissa, std::int64_t exponent);
    static wire_value string(std::uint64_t fid, const std::string& s);  // string and text
    // datetime (count from the reference time), time (of day) and date
    // (from the server epoch): milliseconds as an svarint.
    static wire_value time_value(std::uint64_t fid, std::int64_t ms);
    static wire_value dictionary_define(std::uint64_t fid, std::uint64_t key, const std::string& text);
    static wire_value dictionary_ref(std::uint64_t fid, std::uint64_t key);
    // list: an item count, then each item's dictionary string (build items
    // with wire_writer::dictionary_define / dictionary_ref / null).
    static wire_value list(std::uint64_t fid, const std::vector<bytes>& items);
    static wire_value binary(std::uint64_t fid, const bytes& b);
    static wire_value null(std::uint64_t fid);
    static wire_value raw(std::uint64_t fid, const bytes& encoded);
};

struct table_row {
    std::int64_t record_id = 0;  // absolute; the builder writes deltas
    std::vector<wire_value> values;
};

struct table {
    bool table_flag = true;
    bool compressed = false;
    std::optional<std::int64_t> reference_time = 0;  // absent: null
    std::optional<std::uint64_t> num_rec;            // absent: rows.size()
    std::vector<table_row> rows;
};
// Table reply body: flags byte, then reference time, count and rows, as
// one zlib stream when compressed.
bytes table_body(const table& t);
message table_reply(std::uint64_t reqid, const table& t, bool subscribe = false);

struct update_record {
    std::optional<std::uint64_t> record_id;  // absent: null (repeats the previous one)
    unsigned action = 0;                     // 0 to 3
    std::vector<wire_value> values;
    bool extended_count = false;             // force the 2-byte count form
};
message update(std::uint64_t subscrid, const std::vector<update_record>& records);

// Text reply body: compressed length, then the zlib stream of the text.
bytes text_body(const std::string& text);
message text_reply(std::uint64_t reqid, const std::string& text, bool subscribe = false);

// ---- what the client sends, for hand-driven clients in tests

message client_hello(const std::string& service, unsigned version = 1);
struct logon_fields {
    std::uint64_t reqid = 0;
    std::uint64_t number = 1;
    std::string user;
    std::string password_digest;
    std::string computer_name;
    std::string empty_field;
    std::string application_id;
    std::string library_id;
};
message client_logon(const logon_fields& f);
message client_request(std::uint64_t reqid, const std::string& query, std::uint64_t fmt);
message client_subscribe(std::uint64_t reqid, const std::string& query, std::uint64_t fmt);
message client_unsubscribe(std::uint64_t reqid);
message client_pong(std::uint64_t reqid);

}}}

#endif
