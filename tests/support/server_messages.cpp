/*
 * Builds the messages both sides exchange for tests. Each builder writes its fields in order with
 * a fresh wire_writer and pairs the bytes with a kind from server_kind or client_kind; encode adds
 * the framing. Reply bodies for field sets, tables and text are built as plain bytes, so tests can
 * wrap them with response or send altered bodies. The wire_value factories give the encoded values
 * that table rows and update records place after their field ids. Inputs that cannot fit their
 * descriptor bytes throw std::invalid_argument.
 */
#include "support/server_messages.h"

#include <cstdio>
#include <stdexcept>

namespace zorv { namespace quib { namespace test_support {

namespace {

message make(unsigned kind, wire_writer& w) { return message{kind, w.take()}; }

message no_fields(unsigned kind, bool empty_payload) {
    message m{kind, {}};
    if (!empty_payload)
        m.payload.push_back(0x80);
    return m;
}

// Writes each value as a uvarint field id followed by its encoding unchanged. No count is written
// here: table_body writes one before the values, and update puts it in its descriptor byte.
void put_values(wire_writer& w, const std::vector<wire_value>& values) {
    for (const wire_value& v : values)
        w.uvarint(v.fid).raw(v.encoded);
}

}  // namespace

bytes encode(const message& m, const frame_style& style) { return frame_message(m.kind, m.payload, style); }

message logon_ok(std::uint64_t reqid) {
    wire_writer w;
    // The second uvarint is the status, and 0 means success; logon_refused writes a non-zero
    // status followed by its text.
    w.uvarint(reqid).uvarint(0);
    return make(server_kind::logon_response, w);
}

message logon_ok(std::uint64_t reqid, std::uint64_t a, std::int64_t b, std::uint64_t t) {
    wire_writer w;
    w.uvarint(reqid).uvarint(0).uvarint(a).svarint(b).uvarint(t);
    return make(server_kind::logon_response, w);
}

message logon_refused(std::uint64_t reqid, std::uint64_t status, const std::string& text) {
    wire_writer w;
    w.uvarint(reqid).uvarint(status).string(text);
    return make(server_kind::logon_response, w);
}

message logged_off(bool empty_payload) { return no_fields(server_kind::logged_off, empty_payload); }

message noop(bool empty_payload) { return no_fields(server_kind::noop, empty_payload); }

message unsubscribed(std::uint64_t reqid) {
    wire_writer w;
    w.uvarint(reqid);
    return make(server_kind::unsubscribed, w);
}

message session_terminated(const std::optional<std::string>& text, const std::optional<std::int64_t>& result) {
    wire_writer w;
    if (text)
        w.string(*text);
    else
        w.null();
    // An absent result is left out entirely, so the payload then ends after the text or null.
    if (result)
        w.svarint(*result);
    return make(server_kind::session_terminated, w);
}

message reset(const std::optional<std::int64_t>& reference_time) {
    wire_writer w;
    if (reference_time)
        w.svarint(*reference_time);
    else
        w.null();
    return make(server_kind::reset, w);
}

message subscription_notice(std::uint64_t subscrid) {
    wire_writer w;
    w.uvarint(subscrid);
    return make(server_kind::subscription_notice, w);
}

message ping(std::uint64_t reqid) {
    wire_writer w;
    w.uvarint(reqid);
    return make(server_kind::ping, w);
}

message ping(std::uint64_t reqid, std::uint64_t turnaround, std::uint64_t delay, std::uint64_t queue_size) {
    wire_writer w;
    w.uvarint(reqid).uvarint(turnaround).uvarint(delay).uvarint(queue_size);
    return make(server_kind::ping, w);
}

message server_hello(const std::string& protocol, std::uint64_t version) {
    wire_writer w;
    w.string(protocol).uvarint(version);
    return make(server_kind::server_hello, w);
}

message response(std::uint64_t reqid, const bytes& body, bool subscribe) {
    wire_writer w;
    // The body follows the status directly, with no length before it.
    w.uvarint(reqid).uvarint(0).raw(body);
    return make(subscribe ? server_kind::subscribe_response : server_kind::response, w);
}

message subscribe_response(std::uint64_t reqid, const bytes& body) { return response(reqid, body, true); }

message error_status(std::uint64_t reqid, std::uint64_t status, const std::string& text, bool subscribe) {
    wire_writer w;
    w.uvarint(reqid).uvarint(status).string(text);
    return make(subscribe ? server_kind::subscribe_response : server_kind::response, w);
}

bytes field_set_body(const std::vector<field_desc>& fields, std::uint8_t first_byte) {
    wire_writer w;
    // first_byte precedes the descriptors and defaults to 0.
    w.byte(first_byte);
    for (const field_desc& f : fields) {
        if (f.kind > 255)
            throw std::invalid_argument("wire kind over 255");
        // Kinds 0 to 14 fit the low four bits; 15 there means that the kind follows in its own
        // byte. For example, a key field of kind 7 gives 0x47, and kind 20 gives 0x0F followed by
        // 20.
        bool extended = f.extended_kind || f.kind >= 15;
        w.string(f.name);
        w.byte(static_cast<std::uint8_t>((f.flag ? 0x80 : 0) | (f.key ? 0x40 : 0) | (extended ? 15 : f.kind)));
        if (extended)
            w.byte(static_cast<std::uint8_t>(f.kind));
        w.uvarint(f.size);
    }
    return w.take();
}

message field_set_reply(std::uint64_t reqid, const std::vector<field_desc>& fields) {
    return response(reqid, field_set_body(fields));
}

wire_value wire_value::boolean(std::uint64_t fid, bool v) { return {fid, wire_writer().boolean(v).take()}; }

wire_value wire_value::integer(std::uint64_t fid, std::uint64_t v) { return {fid, wire_writer().uvarint(v).take()}; }

wire_value wire_value::decimal(std::uint64_t fid, std::int64_t mantissa, std::int64_t exponent) {
    return {fid, wire_writer().decimal(mantissa, exponent).take()};
}

wire_value wire_value::string(std::uint64_t fid, const std::string& s) { return {fid, wire_writer().string(s).take()}; }

wire_value wire_value::time_value(std::uint64_t fid, std::int64_t ms) { return {fid, wire_writer().svarint(ms).take()}; }

wire_value wire_value::dictionary_define(std::uint64_t fid, std::uint64_t key, const std::string& text) {
    return {fid, wire_writer().dictionary_define(key, text).take()};
}

wire_value wire_value::dictionary_ref(std::uint64_t fid, std::uint64_t key) {
    return {fid, wire_writer().dictionary_ref(key).take()};
}

wire_value wire_value::list(std::uint64_t fid, const std::vector<bytes>& items) {
    wire_writer w;
    w.uvarint(items.size());
    for (const bytes& item : items)
        w.raw(item);
    return {fid, w.take()};
}

wire_value wire_value::binary(std::uint64_t fid, const bytes& b) { return {fid, wire_writer().byte_string(b).take()}; }

wire_value wire_value::null(std::uint64_t fid) { return {fid, wire_writer().null().take()}; }

wire_value wire_value::raw(std::uint64_t fid, const bytes& encoded) { return {fid, encoded}; }

bytes table_body(const table& t) {
    wire_writer content;
    if (t.reference_time)
        content.svarint(*t.reference_time);
    else
        content.null();
    // num_rec overrides the row count, so a test can send a count that disagrees with the rows.
    content.uvarint(t.num_rec ? *t.num_rec : t.rows.size());
    std::int64_t previous = 0;
    for (const table_row& row : t.rows) {
        // Record ids are written as deltas from the previous one, starting from 0, and the
        // subtraction is done unsigned so that it wraps instead of overflowing; ids 5, 7, 6 go out
        // as 5, 2, -1.
        content.svarint(static_cast<std::int64_t>(static_cast<std::uint64_t>(row.record_id) -
                                                  static_cast<std::uint64_t>(previous)));
        previous = row.record_id;
        content.uvarint(row.values.size());
        put_values(content, row.values);
    }
    wire_writer w;
    // The flags byte stays outside the zlib stream: bit 7 carries the table flag and bit 6
    // compression; only the content after it is compressed.
    w.byte(static_cast<std::uint8_t>((t.table_flag ? 0x80 : 0) | (t.compressed ? 0x40 : 0)));
    if (t.compressed)
        w.raw(zlib_compress(content.data()));
    else
        w.raw(content.data());
    return w.take();
}

message table_reply(std::uint64_t reqid, const table& t, bool subscribe) {
    return response(reqid, table_body(t), subscribe);
}

message update(std::uint64_t subscrid, const std::vector<update_record>& records) {
    wire_writer w;
    w.uvarint(subscrid);
    for (const update_record& r : records) {
        if (r.record_id)
            w.uvarint(*r.record_id);
        else
            w.null();
        std::size_t count = r.values.size();
        if (count > 8191 || r.action > 3)
            throw std::invalid_argument("update record: over 8191 values or action over 3");
        // The action takes bits 5 and 6. Up to 31 values fit the low five bits of one byte;
        // otherwise bit 7 is set, the first byte holds count >> 8 (at most 31, since count is at
        // most 8191) and a second byte holds the low eight bits. Action 2 with 300 values gives
        // 0xC1 then 0x2C.
        std::uint8_t action = static_cast<std::uint8_t>(r.action << 5);
        if (count > 31 || r.extended_count) {
            w.byte(static_cast<std::uint8_t>(0x80 | action | (count >> 8)));
            w.byte(static_cast<std::uint8_t>(count));
        } else {
            w.byte(static_cast<std::uint8_t>(action | count));
        }
        put_values(w, r.values);
    }
    return make(server_kind::update, w);
}

bytes text_body(const std::string& text) {
    // The whole text becomes one zlib stream, and its compressed size, not the text's length, is
    // written before it.
    bytes stream = zlib_compress(bytes(text.begin(), text.end()));
    wire_writer w;
    w.uvarint(stream.size()).raw(stream);
    return w.take();
}

message text_reply(std::uint64_t reqid, const std::string& text, bool subscribe) {
    return response(reqid, text_body(text), subscribe);
}

message client_hello(const std::string& service, unsigned version) {
    char head[16];
    // For version 1 the head is "QUIBV2001"; a service shorter than 30 characters is padded with
    // spaces to 30, and a longer one is kept whole.
    std::snprintf(head, sizeof head, "QUIBV2%03u", version);
    std::string text = head + service;
    if (service.size() < 30)
        text.append(30 - service.size(), ' ');
    return message{client_kind::hello, bytes(text.begin(), text.end())};
}

message client_logon(const logon_fields& f) {
    wire_writer w;
    w.uvarint(f.reqid).uvarint(f.number).string(f.user).string(f.password_digest).string(f.computer_name);
    w.string(f.empty_field).string(f.application_id).string(f.library_id);
    return make(client_kind::logon, w);
}

message client_request(std::uint64_t reqid, const std::string& query, std::uint64_t fmt) {
    wire_writer w;
    w.uvarint(reqid).string(query).uvarint(fmt);
    return make(client_kind::request, w);
}

message client_subscribe(std::uint64_t reqid, const std::string& query, std::uint64_t fmt) {
    wire_writer w;
    // The same reqid also fills the id after the query; client_unsubscribe repeats its reqid in
    // the same way, so both messages name a subscription by one number.
    w.uvarint(reqid).string(query).uvarint(reqid).uvarint(fmt);
    return make(client_kind::subscribe, w);
}

message client_unsubscribe(std::uint64_t reqid) {
    wire_writer w;
    w.uvarint(reqid).uvarint(reqid);
    return make(client_kind::unsubscribe, w);
}

message client_pong(std::uint64_t reqid) {
    wire_writer w;
    w.uvarint(reqid);
    return make(client_kind::pong, w);
}

}}}
