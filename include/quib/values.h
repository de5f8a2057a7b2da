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
    enum field_type : std::int32_t {
        type_bool = 0,
        type_int16 = 2,
        type_int32 = 3,
        type_double = 6,
        type_string = 7,
        type_datetime = 8,
        type_text = 10,
        type_time = 11,
        type_date = 12
    };

    enum flag_bits { flag_high = 1, flag_key = 2 };

    field_info();
    field_info(const field_info& other);
    field_info& operator=(const field_info& other);

    std::int32_t index;
    std::int32_t key_index;
    std::int64_t size;
    std::int32_t flags;
    field_type type;
    char name[40];
    std::int32_t wire_kind;  // how the values are encoded on the wire; internal
};

// One typed field value. A non-null string value owns a malloc'ed block.
class QUIB_API quib_variant {
public:
    quib_variant();
    quib_variant(const quib_variant& other);
    ~quib_variant();
    quib_variant& operator=(const quib_variant& other);

    void clear();
    void set_type(field_info::field_type t);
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
    std::int32_t capacity;
    bool milliseconds;
};

enum proxy_type { proxy_socks4 = 0, proxy_socks4a = 1, proxy_socks5 = 2, proxy_http = 3 };

class QUIB_API proxy_settings {
public:
    proxy_settings();
    proxy_settings(const proxy_settings& other);
    proxy_settings& operator=(const proxy_settings& other);

    std::int32_t type;
    char host[200];
    std::int32_t port;
    char user[40];
    char password[40];
    std::int32_t reserved;
};

// The fields of a request's records. Hosts read first_byte, fields and count;
// the vectors belong to the library.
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

// One field description with one value; a record is an array of them.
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
// hosts read; the views always point into this entry's own strings.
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

    const char* host;
    std::int32_t port = 0;
    const char* user;
    const char* password;
    const char* address;
    const char* service;
    std::string host_text;
    std::string user_text;
    std::string password_text;
    std::string address_text;
    std::string service_text;
};

}}}

#endif
