#ifndef QUIB_VALUES_H
#define QUIB_VALUES_H

#include <cstdint>
#include <string>
#include <vector>

#include "quib/export.h"

namespace zorv { namespace quib { namespace client {

// Description of one field of a field set. Hosts read the members directly:
// their order and widths are fixed.
class QUIB_API field_info {
public:
    // The type of a field and of its values, and which member of
    // quib_variant::value holds them.
    enum field_type : std::int32_t {
        type_bool = 0,       // value.b
        type_int16 = 2,      // value.u16, unsigned
        type_int32 = 3,      // value.i32
        type_double = 6,     // value.d
        type_string = 7,     // value.s
        type_datetime = 8,   // value.i64: seconds (or milliseconds) since 1970, UTC
        type_text = 10,      // field descriptions only: its values arrive as type_string
        type_time = 11,      // value.i64: the time of day added to 00:00 UTC of today's local date
        type_date = 12       // value.i64: that day at 00:00 UTC, since 1970
    };

    enum flag_bits { flag_high = 1, flag_key = 2 };

    field_info();  // zero-filled
    field_info(const field_info& other);
    field_info& operator=(const field_info& other);

    std::int32_t index;      // position in the field set: the recordset column
    std::int32_t key_index;  // position among the key fields
    std::int64_t size;       // the server's size of the field
    std::int32_t flags;      // flag_bits
    field_type type;
    char name[40];           // up to 39 characters, terminated
    std::int32_t wire_kind;  // how the values are encoded on the wire; internal
};

// One typed field value: read is_null first, then the member of value that
// type names. A non-null string value owns a malloc'ed block; copies are
// deep, so a host may keep a copy of a value it was only lent.
class QUIB_API quib_variant {
public:
    quib_variant();
    quib_variant(const quib_variant& other);
    ~quib_variant();
    quib_variant& operator=(const quib_variant& other);

    // Null again (the type stays), the string released.
    void clear();
    void set_type(field_info::field_type t);
    // The value as text into buf (len at least 1), cut to len - 1 characters
    // and terminated: "<NULL>" for a null value, "true"/"false", "%d", "%f",
    // the string, and the time types in local time as "YYYY-MM-DD hh:mm:ss",
    // "hh:mm:ss" (with ".mmm" in milliseconds) and "YYYY-MM-DD".
    void to_string(char* buf, unsigned len) const;

    bool is_null;
    field_info::field_type type;
    union {
        bool b;
        std::uint16_t u16;
        std::int32_t i32;
        double d;
        char* s;
        std::int64_t i64;  // date-time, time and date: seconds or milliseconds since 1970
    } value;
    std::int32_t capacity;  // bytes of the string block
    bool milliseconds;      // value.i64 of a time type counts milliseconds
};

enum proxy_type { proxy_socks4 = 0, proxy_socks4a = 1, proxy_socks5 = 2, proxy_http = 3 };

// The proxy a session connects through (iclient::create_session copies it).
// Texts are NUL-terminated within their arrays. SOCKS4 and SOCKS4A send user
// as their user id; SOCKS5 and HTTP authenticate with user and password when
// user is not empty. SOCKS4 and SOCKS5 resolve the server's name here (IPv4
// only); SOCKS4A and HTTP leave it to the proxy. The password only ever goes
// to the proxy.
class QUIB_API proxy_settings {
public:
    proxy_settings();
    proxy_settings(const proxy_settings& other);
    proxy_settings& operator=(const proxy_settings& other);

    std::int32_t type;  // proxy_type
    char host[200];     // the proxy's name or address
    std::int32_t port;
    char user[40];      // up to 39 characters; "" for none
    char password[40];  // up to 39 characters
    std::int32_t reserved;
};

// The fields of a request's records. Hosts read first_byte, fields and count
// (fields[0] .. fields[count - 1]); the vectors belong to the library. Handed
// out by pointer, valid while the request or recordset that gave it exists.
class field_set_definition_impl {
public:
    field_set_definition_impl();
    ~field_set_definition_impl();
    field_set_definition_impl(const field_set_definition_impl&) = delete;
    field_set_definition_impl& operator=(const field_set_definition_impl&) = delete;

    std::uint8_t first_byte;
    const field_info* fields;
    std::uint64_t count;
    std::vector<field_info> field_storage;
    std::vector<std::uint64_t> key_fields;
};

// One field description with one value; a record is an array of them, lent
// to irequest_events::on_record for the call only.
class field_value {
public:
    field_value() : field(nullptr) {
        value.type = field_info::type_bool;
        value.value.i64 = 0;
        value.capacity = 0;
        value.milliseconds = false;
    }
    field_value(const field_value& other) : field(other.field), value(other.value) {}
    field_value& operator=(const field_value& other) {
        field = other.field;
        value = other.value;
        return *this;
    }

    const field_info* field;
    quib_variant value;
};

// One parsed entry of a server address list. The first six members are what
// hosts read; the views always point into this entry's own strings. Lent to
// isession_events calls for the call only: copy the entry to keep it.
class server_entry {
public:
    server_entry() { update_pointers(); }
    server_entry(const server_entry& other)
        : port(other.port),
          host_text(other.host_text),
          user_text(other.user_text),
          password_text(other.password_text),
          address_text(other.address_text),
          service_text(other.service_text) {
        update_pointers();
    }
    server_entry& operator=(const server_entry& other) {
        if (this != &other) {
            port = other.port;
            host_text = other.host_text;
            user_text = other.user_text;
            password_text = other.password_text;
            address_text = other.address_text;
            service_text = other.service_text;
            update_pointers();
        }
        return *this;
    }
    ~server_entry() = default;

    void update_pointers() {
        host = host_text.c_str();
        user = user_text.c_str();
        password = password_text.c_str();
        address = address_text.c_str();
        service = service_text.c_str();
    }

    const char* host;      // without the brackets of an IPv6 literal
    std::int32_t port = 0;
    const char* user;      // the session's user name
    const char* password;  // the session's password, as the host gave it
    const char* address;   // the entry as written, trimmed; log lines name it
    const char* service;   // "" when the entry names none
    std::string host_text;
    std::string user_text;
    std::string password_text;
    std::string address_text;
    std::string service_text;
};

}}}

#endif
