/*
 * Turns a raw wire_message from the client into typed fields chosen by its kind.
 * decode_client_message copies the wire part into a client_message and calls decode_fields. That
 * function reads each kind's fields in fixed order through wire_reader's required readers and
 * rejects leftover bytes. Any wire_error is caught into decode_error, so a malformed message is
 * still returned, holding whatever fields were filled before the failure.
 */
#include "support/client_messages.h"

namespace zorv { namespace quib { namespace test_support {

namespace {

// The hello is fixed-width text rather than reader-encoded fields: 6 bytes protocol, 3 bytes
// version, then the 30-byte service field.
void decode_hello(client_message& m) {
    if (m.payload.size() != 39)
        throw wire_error("hello of " + std::to_string(m.payload.size()) + " bytes, not 39");
    std::string text(m.payload.begin(), m.payload.end());
    m.hello.protocol = text.substr(0, 6);
    m.hello.version = text.substr(6, 3);
    m.hello.service_field = text.substr(9);
    // Trailing blanks are stripped; a service field of only blanks yields an empty service.
    std::size_t end = m.hello.service_field.find_last_not_of(' ');
    m.hello.service = end == std::string::npos ? "" : m.hello.service_field.substr(0, end + 1);
    if (m.hello.protocol != "QUIBV2")
        throw wire_error("hello protocol \"" + m.hello.protocol + "\"");
    // The version must be digits only, so "0a1" is reported as an error.
    for (char c : m.hello.version)
        if (c < '0' || c > '9')
            throw wire_error("hello version \"" + m.hello.version + "\"");
}

void decode_fields(client_message& m) {
    wire_reader r(m.payload);
    // Request, subscribe, unsubscribe and pong all fill this one shared struct.
    request_fields& q = m.request;
    switch (m.kind) {
    case client_kind::hello:
        decode_hello(m);
        // Returns early, skipping the stray-byte check below; decode_hello already demands exactly
        // 39 bytes.
        return;
    case client_kind::logon:
        m.logon.reqid = r.uvarint_required("log-on reqid");
        m.logon.number = r.uvarint_required("log-on number");
        m.logon.user = r.string_required("user");
        m.logon.password_digest = r.string_required("password digest");
        m.logon.computer_name = r.string_required("computer name");
        m.logon.empty_field = r.string_required("empty field");
        m.logon.application_id = r.string_required("application id");
        m.logon.library_id = r.string_required("library id");
        break;
    case client_kind::request:
        q.reqid = r.uvarint_required("reqid");
        q.query = r.string_required("query");
        q.format = r.uvarint_required("format");
        break;
    case client_kind::subscribe:
        q.reqid = r.uvarint_required("reqid");
        q.query = r.string_required("query");
        q.subscrid = r.uvarint_required("subscrid");
        q.format = r.uvarint_required("format");
        break;
    case client_kind::unsubscribe:
        q.reqid = r.uvarint_required("reqid");
        q.subscrid = r.uvarint_required("subscrid");
        break;
    case client_kind::pong:
        q.reqid = r.uvarint_required("reqid");
        break;
    default:
        throw wire_error("unknown client message kind " + std::to_string(m.kind));
    }
    // Any byte left after the kind's last field is an error, e.g. a request with one extra
    // trailing byte.
    if (!r.at_end())
        throw wire_error(std::to_string(r.remaining()) + " stray bytes after the fields");
}

}  // namespace

bool client_message::is_field_set_request() const {
    const std::string& s = request.query;
    // "Quotes#fs" matches, and so does a bare "#fs"; only kind request qualifies, never subscribe.
    return kind == client_kind::request && s.size() >= 3 && s.compare(s.size() - 3, 3, "#fs") == 0;
}

client_message decode_client_message(wire_message w) {
    client_message m;
    // Assigns only the wire_message base part; the decoded fields start empty.
    static_cast<wire_message&>(m) = std::move(w);
    try {
        decode_fields(m);
    } catch (const wire_error& e) {
        // Fields decoded before the failing one stay set alongside the error text.
        m.decode_error = e.what();
    }
    return m;
}

}}}
