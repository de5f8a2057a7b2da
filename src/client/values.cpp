/*
 * Implements the value types handed to the host. Field descriptions and proxy settings hold
 * fixed-size text arrays, which copy_fixed_text copies field by field. A variant's string form
 * owns a malloc'd block that clear releases. to_string renders a variant into the caller's buffer:
 * null, bool and string values go straight in with strncpy, while numbers and times are formatted
 * into a local array and cut to fit by put_formatted. For any non-null buffer of nonzero length,
 * the last byte is set to the terminator.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/platform.h"
#include "quib/values.h"

namespace zorv { namespace quib { namespace client {

namespace {

// Copies a NUL-terminated text into a fixed array, always terminating it and
// zero-filling the rest, so a copy never carries bytes of an older name.
template <std::size_t N>
void copy_fixed_text(char (&dst)[N], const char (&src)[N]) {
    // memchr searches only the first N - 1 bytes. A source with no terminator there is cut to N -
    // 1 characters, leaving room for the terminator that the memset writes.
    const void* end = std::memchr(src, '\0', N - 1);
    const std::size_t length =
        end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - src) : N - 1;
    std::memcpy(dst, src, length);
    std::memset(dst + length, 0, N - length);
}

// A block of its own for the text: length + 1 bytes.
char* duplicate_text(const char* text, std::int32_t& capacity) {
    if (text == nullptr) text = "";
    const std::size_t length = std::strlen(text);
    char* block = static_cast<char*>(std::malloc(length + 1));
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, text, length + 1);
    // capacity records the text's length, one less than the size of the block just allocated.
    capacity = static_cast<std::int32_t>(length);
    return block;
}

// Room for the longest formatted form: "%f" of the largest double needs 317
// characters and its terminator.
constexpr std::size_t format_room = 400;

// A formatted text is cut to len - 1 characters; the caller's buffer is never
// written past that, however short it is.
void put_formatted(const char* text, int written, char* buf, unsigned len) {
    // A formatting error, or a case that wrote nothing to text (written still -1), leaves buf as
    // it is; to_string then only terminates it.
    if (written < 0) return;
    std::size_t n = static_cast<std::size_t>(written);
    // snprintf returns the length it would have written, which can exceed the local array, so n is
    // first held to what text really holds.
    if (n >= format_room) n = format_room - 1;  // snprintf stopped there
    // Example: "12345" (written 5) into a buffer of len 4 gives n = 3, so buf holds "123" and its
    // terminator.
    if (n > len - 1) n = len - 1;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
}

}  // namespace

field_info::field_info()
    : index(0), key_index(0), size(0), flags(0), type(type_bool), name(), wire_kind(0) {}

field_info::field_info(const field_info& other)
    : index(other.index),
      key_index(other.key_index),
      size(other.size),
      flags(other.flags),
      type(other.type),
      name(),
      wire_kind(other.wire_kind) {
    copy_fixed_text(name, other.name);
}

field_info& field_info::operator=(const field_info& other) {
    // memcpy from an array onto itself is undefined, so self-assignment returns before any copy.
    if (this == &other) return *this;
    index = other.index;
    key_index = other.key_index;
    size = other.size;
    flags = other.flags;
    type = other.type;
    copy_fixed_text(name, other.name);
    wire_kind = other.wire_kind;
    return *this;
}

quib_variant::quib_variant()
    : is_null(true), type(field_info::type_bool), value(), capacity(0), milliseconds(false) {
    value.i64 = 0;
}

quib_variant::quib_variant(const quib_variant& other)
    : is_null(true), type(other.type), value(), capacity(0), milliseconds(other.milliseconds) {
    value.i64 = 0;
    *this = other;
}

quib_variant::~quib_variant() { clear(); }

void quib_variant::clear() {
    // Only a non-null string owns a block. For other types value.s overlays the number's bytes and
    // must not be freed.
    if (!is_null && type == field_info::type_string) {
        std::free(value.s);
        value.s = nullptr;
    }
    is_null = true;
}

void quib_variant::set_type(field_info::field_type t) {
    // The same type keeps the value. A change frees any string block first and leaves the variant
    // null, since the new type would read the old pointer as a number.
    if (t == type) return;
    clear();
    type = t;
}

quib_variant& quib_variant::operator=(const quib_variant& other) {
    if (this == &other) return *this;
    clear();
    type = other.type;
    // Copies the union bitwise; for a string this briefly holds the other's pointer, which is
    // replaced just below.
    value = other.value;
    capacity = other.capacity;
    milliseconds = other.milliseconds;
    if (!other.is_null && other.type == field_info::type_string) {
        // Null until the copy exists, so a failed allocation leaves no shared block.
        value.s = nullptr;
        value.s = duplicate_text(other.value.s, capacity);
    }
    // is_null is set last. If duplicate_text throws, the variant stays null with value.s null, and
    // its destructor frees nothing.
    is_null = other.is_null;
    return *this;
}

void quib_variant::to_string(char* buf, unsigned len) const {
    // A null buffer or a zero length writes nothing; a len of at least 1 is needed for the final
    // terminator.
    if (buf == nullptr || len == 0) return;

    char text[format_room];
    int written = -1;
    if (is_null) {
        // strncpy leaves no terminator when the text fills len; the last line of the method covers
        // that. For example, "<NULL>" into len 4 gives "<NU".
        std::strncpy(buf, "<NULL>", len);
    } else {
        switch (type) {
        case field_info::type_bool:
            std::strncpy(buf, value.b ? "true" : "false", len);
            break;
        case field_info::type_string:
            std::strncpy(buf, value.s != nullptr ? value.s : "", len);
            break;
        case field_info::type_int16:
            written = std::snprintf(text, sizeof text, "%d", static_cast<int>(value.u16));
            break;
        case field_info::type_int32:
            written = std::snprintf(text, sizeof text, "%d", static_cast<int>(value.i32));
            break;
        case field_info::type_double:
            written = std::snprintf(text, sizeof text, "%f", value.d);
            break;
        case field_info::type_datetime:
        case field_info::type_time:
        case field_info::type_date: {
            // The value counts seconds since 1970, or milliseconds when the milliseconds flag is
            // set.
            std::int64_t seconds = value.i64;
            int fraction = 0;
            if (milliseconds) {
                // Floor division, so times before 1970 keep a fraction of 0 to 999.
                seconds = value.i64 / 1000;
                // Example: -1500 ms gives -1 s and a rest of -500 by C++ truncation. The
                // correction makes -2 s with a fraction of 500, half a second into the earlier
                // second.
                std::int64_t rest = value.i64 % 1000;
                if (rest < 0) {
                    rest += 1000;
                    --seconds;
                }
                fraction = static_cast<int>(rest);
            }
            std::tm local{};
            // A time the platform cannot convert prints <ERR> instead of the fields of an unfilled
            // tm.
            if (!platform::local_time(static_cast<std::time_t>(seconds), local)) {
                written = std::snprintf(text, sizeof text, "<ERR>");
                break;
            }
            // tm_year may lie near INT_MAX for far-off times.
            const long long year = static_cast<long long>(local.tm_year) + 1900;
            const int month = local.tm_mon + 1;
            // The type picks the parts shown: a date shows only year, month and day, and a time
            // only the clock, so the same stored value renders differently by type.
            if (type == field_info::type_date) {
                written = std::snprintf(text, sizeof text, "%04lld-%02d-%02d", year, month,
                                        local.tm_mday);
            } else if (type == field_info::type_time) {
                written = milliseconds
                              ? std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d",
                                              local.tm_hour, local.tm_min, local.tm_sec, fraction)
                              : std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour,
                                              local.tm_min, local.tm_sec);
            } else {
                written = milliseconds
                              ? std::snprintf(text, sizeof text,
                                              "%04lld-%02d-%02d %02d:%02d:%02d.%03d", year, month,
                                              local.tm_mday, local.tm_hour, local.tm_min,
                                              local.tm_sec, fraction)
                              : std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d",
                                              year, month, local.tm_mday, local.tm_hour,
                                              local.tm_min, local.tm_sec);
            }
            break;
        }
        default:
            break;  // no text form
        }
    }
    // For null, bool, string and untyped values, written is still -1 and this call does nothing.
    put_formatted(text, written, buf, len);
    // Ends buf even when strncpy filled all len bytes without a terminator.
    buf[len - 1] = '\0';
}

proxy_settings::proxy_settings()
    : type(0), host(), port(0), user(), password(), reserved(5) {}

proxy_settings::proxy_settings(const proxy_settings& other)
    : type(other.type), host(), port(other.port), user(), password(), reserved(other.reserved) {
    copy_fixed_text(host, other.host);
    copy_fixed_text(user, other.user);
    copy_fixed_text(password, other.password);
}

proxy_settings& proxy_settings::operator=(const proxy_settings& other) {
    if (this == &other) return *this;
    type = other.type;
    copy_fixed_text(host, other.host);
    port = other.port;
    copy_fixed_text(user, other.user);
    copy_fixed_text(password, other.password);
    reserved = other.reserved;
    return *this;
}

}}}
