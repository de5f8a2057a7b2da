/*
 * Turns field-set descriptions in server replies into field_info entries, reads one field's value
 * per call into a quib_variant, and joins key field values into a record key. parse_field_set
 * reads each field's name, descriptor byte, optional kind byte and size until the reply ends.
 * decode_field then picks its decoder by wire_kind, and list, dictionary and binary values all
 * come out as strings. The session's scratch strings field_text and list_text are shared by these
 * methods. Whenever one of them, or a value's text, grows past limits::kept_value_bytes,
 * large_value is raised so that release_large_values can give the memory back.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "client/client_impl.h"
#include "platform/platform.h"
#include "request/field_set_definition.h"
#include "request/request_impl.h"
#include "session/limits.h"
#include "session/server_time.h"
#include "session/session_impl.h"

namespace zorv { namespace quib { namespace client {

namespace {

// Kinds as read from a descriptor. A kind with no case in decode_field reads nothing and leaves
// the value null.
enum wire_type : std::int32_t {
    wire_bool = 0,
    wire_int16 = 2,
    wire_int32 = 3,
    wire_decimal = 6,
    wire_string = 7,
    wire_datetime = 8,
    wire_list = 9,
    wire_text = 10,
    wire_time = 11,
    wire_date = 12,
    wire_dictionary = 13,
    wire_binary = 14
};

// In a descriptor byte, 0x80 gives flag_high, 0x40 marks a key field and the low four bits give
// the kind. When all four bits are set (15), the kind is in the next byte.
constexpr std::uint8_t descriptor_high = 0x80;
constexpr std::uint8_t descriptor_key = 0x40;
constexpr std::uint8_t descriptor_kind = 0x0F;
// Includes room for the terminating zero, so a name must be shorter than this.
constexpr std::size_t name_room = sizeof(field_info::name);

// A list names its items through the dictionary, so a few bytes can stand
// for a great deal of text; past this length nothing more is appended.
constexpr std::size_t max_list_text = 65536;

// Size of the buffer that holds one key value's text in make_record_key.
constexpr unsigned key_text_room = 1000;

// Gives a scratch text back once it grew past what decoding keeps.
void trim_scratch(std::string& text) {
    // Swapping with an empty string frees the storage, which clear() would keep.
    if (text.capacity() > limits::kept_value_bytes) std::string().swap(text);
}

// Trims a scratch text on every way out of a scope.
struct scratch_trim {
    std::string& text;
    ~scratch_trim() { trim_scratch(text); }
};

// Marks a message whose value promised more than it holds.
void mark_malformed(message_buffer& msg) { msg.skip(msg.remaining() + 1); }

// Server time of 00:00 UTC of the process's current local date. Remembered
// for the second it was asked in, since every time-of-day value needs it.
std::int64_t local_date_base() {
    struct cache {
        std::time_t second = -1;
        std::int64_t base = 0;
    };
    // Each thread keeps its own cache, so no lock is needed.
    thread_local cache last;
    const std::time_t now = platform::wall_clock();
    if (now != last.second) {
        std::tm local{};
        // If the local date cannot be found, the base is 0 and time-of-day values count from
        // server time zero.
        last.base = platform::local_time(now, local)
                        ? to_server_time(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday)
                        : 0;
        last.second = now;
    }
    return last.base;
}

}  // namespace

std::shared_ptr<field_set_definition_impl> session_impl::parse_field_set(message_buffer& reply,
                                                                        const char** broken) {
    const char* ignored;
    // A caller that passes null still gets the error text written somewhere harmless.
    if (broken == nullptr) broken = &ignored;
    auto set = std::make_shared<field_set_definition_impl>();
    field_set_filler filler(*set);
    set->first_byte = reply.get_byte();
    std::string& name = field_text;
    // The scratch name is trimmed on every return, including the early nullptr ones.
    const scratch_trim trim{name};
    for (std::size_t fields = 0; !reply.at_end(); ++fields) {
        // Checked before a field is added, so a set never holds more than limits::field_set_fields
        // fields.
        if (fields == limits::field_set_fields) {
            *broken = "too many fields in field set";
            return nullptr;
        }
        field_info& field = filler.add_field();
        bool isnull;
        reply.get_string(name, isnull);
        if (isnull) name.clear();
        const std::uint8_t descriptor = reply.get_byte();
        std::int32_t kind = descriptor & descriptor_kind;
        // Kind 15 is an escape: the real kind follows in its own byte.
        if (kind == descriptor_kind) kind = reply.get_byte();
        std::uint64_t size;
        reply.get_uvarint_or_zero(size);
        // A truncated entry ends the loop. The check below then discards the whole set.
        if (reply.malformed()) break;
        // The check uses >= so that the terminator fits. The memset pads the rest of the buffer,
        // so field.name is always zero-terminated.
        if (name.size() >= name_room) {
            *broken = "field name too long";
            return nullptr;
        }
        std::memcpy(field.name, name.data(), name.size());
        std::memset(field.name + name.size(), 0, name_room - name.size());
        field.flags = ((descriptor & descriptor_high) ? field_info::flag_high : 0) |
                      ((descriptor & descriptor_key) ? field_info::flag_key : 0);
        if (descriptor & descriptor_key) filler.add_key(field);
        field.wire_kind = kind;
        field.type = static_cast<field_info::field_type>(kind);
        // Binary values are shown as hex, two characters per byte, so a size of 4 becomes 8.
        field.size = static_cast<std::int64_t>(kind == wire_binary ? size * 2 : size);
        // The reported type becomes string, while wire_kind keeps choosing the decoder.
        if (kind == wire_list || kind == wire_dictionary || kind == wire_binary) field.type = field_info::type_string;
    }
    if (reply.malformed()) {
        *broken = "malformed field set";
        return nullptr;
    }
    filler.finish();
    return set;
}

void session_impl::decode_field(message_buffer& msg, const field_info& field, quib_variant& value,
                                string_dictionary& dictionary, std::int64_t base) {
    // Starts as null, so a kind that reads nothing clears the value.
    bool isnull = true;
    std::int64_t t = 0;
    switch (field.wire_kind) {
    case wire_bool:
        value.set_type(field_info::type_bool);
        msg.get_bool(value.value.b, isnull);
        break;
    case wire_int16:
    case wire_int32: {
        std::uint64_t n = 0;
        msg.get_uvarint(n, isnull);
        if (field.wire_kind == wire_int16) {
            value.set_type(field_info::type_int16);
            if (!isnull) value.value.u16 = static_cast<std::uint16_t>(n);
        } else {
            value.set_type(field_info::type_int32);
            // Cuts the value to 32 bits, then reads it as signed: a varint of 0xFFFFFFFF becomes
            // -1.
            if (!isnull) value.value.i32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
        }
        break;
    }
    case wire_decimal:
        value.set_type(field_info::type_double);
        msg.get_decimal(value.value.d, isnull);
        break;
    case wire_string:
    case wire_text:
        value.set_type(field_info::type_string);
        msg.get_string(field_text, isnull);
        if (!isnull) set_string_value(value, field_text);
        break;
    case wire_dictionary: {
        value.set_type(field_info::type_string);
        const std::string& text = msg.get_dictionary_string(dictionary, field_text, isnull);
        if (!isnull) set_string_value(value, text);
        break;
    }
    case wire_binary:
        value.set_type(field_info::type_string);
        msg.get_hex(field_text, isnull);
        if (!isnull) set_string_value(value, field_text);
        break;
    case wire_list: {
        std::uint64_t items = 0;
        msg.get_uvarint(items, isnull);
        if (isnull) break;
        // A negative size gives a limit of 0, and the size is capped at max_list_text. For
        // example, a size of 100000 gives a limit of 65536.
        const std::uint64_t room = field.size < 0 ? 0 : static_cast<std::uint64_t>(field.size);
        const std::size_t limit = room < max_list_text ? static_cast<std::size_t>(room) : max_list_text;
        list_text.clear();
        bool item_null = false;
        for (std::uint64_t i = 0; i < items; ++i) {
            // Items missing from the message: refuse it rather than count on.
            if (msg.at_end()) {
                mark_malformed(msg);
                break;
            }
            const std::string& item = msg.get_dictionary_string(dictionary, field_text, item_null);
            // Once the limit is reached, items are still read, so that the message position stays
            // right for the next field.
            if (item_null || list_text.size() >= limit) continue;
            if (!list_text.empty()) list_text += ',';
            // Appends at most enough to pass the limit by one. With a limit of 10 and "abcdefgh,"
            // (9), only 2 characters of "xyz" are appended; the result is resized to 10 below.
            list_text.append(item, 0, limit + 1 - list_text.size());
        }
        value.set_type(field_info::type_string);
        // The value is null only when the last item read was null. Zero items give an empty,
        // non-null text.
        isnull = item_null;
        if (list_text.size() > limit) list_text.resize(limit);
        if (!isnull) set_string_value(value, list_text);
        break;
    }
    case wire_datetime:
    case wire_time:
    case wire_date: {
        value.set_type(field.wire_kind == wire_datetime ? field_info::type_datetime
                       : field.wire_kind == wire_time   ? field_info::type_time
                                                        : field_info::type_date);
        msg.get_svarint(t, isnull);
        if (isnull) break;
        // Wrapping sums: only absurd counts overflow, and they stay absurd.
        if (field.wire_kind == wire_datetime)
            t = static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(t));
        else if (field.wire_kind == wire_time)
            t = static_cast<std::int64_t>(static_cast<std::uint64_t>(local_date_base()) +
                                          static_cast<std::uint64_t>(t));
        // Without a client, times are given in seconds.
        value.milliseconds = client != nullptr && client->get_use_milliseconds();
        value.value.i64 = value.milliseconds ? server_time_to_unix_ms(t) : server_time_to_unix_seconds(t);
        break;
    }
    default:
        break;  // no decoder: nothing is read
    }
    // Every decoder ends here, so the null flag is set in one place.
    if (isnull)
        value.clear();  // releases a text block the variant held
    else
        value.is_null = false;
    // A large scratch text only raises the flag. release_large_values frees it later.
    if (field_text.capacity() > limits::kept_value_bytes) large_value = true;
}

void session_impl::set_string_value(quib_variant& value, const std::string& text) {
    value.set_type(field_info::type_string);
    const std::size_t length = text.size();
    // value.capacity is 32-bit, so a longer text cannot be recorded.
    if (length > static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();  // capacity is 32-bit
    // A null variant holds no block, so a new one is allocated. Otherwise the block grows only
    // when the text is longer than its capacity, and a shorter text reuses it.
    if (value.is_null) {
        char* block = static_cast<char*>(std::malloc(length + 1));
        if (block == nullptr) throw std::bad_alloc();
        value.value.s = block;
        value.capacity = static_cast<std::int32_t>(length);
    } else if (length > static_cast<std::size_t>(value.capacity)) {
        char* block = static_cast<char*>(std::realloc(value.value.s, length + 1));
        if (block == nullptr) throw std::bad_alloc();
        value.value.s = block;
        value.capacity = static_cast<std::int32_t>(length);
    }
    // Copies the terminating zero too, hence length + 1.
    std::memcpy(value.value.s, text.c_str(), length + 1);
    if (length > limits::kept_value_bytes) large_value = true;
}

void session_impl::release_large_values(record_buffer& record) {
    // The record's values are released before the scratch strings are trimmed and the flag is
    // cleared. A value grown later raises the flag again.
    record.release_large(limits::kept_value_bytes);
    trim_scratch(field_text);
    trim_scratch(list_text);
    large_value = false;
}

void session_impl::release_destroyed_records() {
    // destroyed_requests is read only under its lock.
    critical_section::scoped_lock guard(destroyed_requests_lock);
    for (const std::shared_ptr<request_impl>& request : destroyed_requests) request->record.release();
}

void session_impl::make_record_key(const field_set_definition_impl& fields, const field_value* values,
                                   std::uint64_t count, std::string& key) {
    // Joins the key values with '/'. With key fields 2 and 5, and a value only for 2 that reads
    // "A", the key is "A/<NULL>".
    key.clear();
    char part[key_text_room];
    bool first = true;
    for (const std::uint64_t k : fields.key_fields) {
        if (!first) key += '/';
        first = false;
        const field_value* found = nullptr;
        // Linear search: the first value whose field index matches is used.
        for (std::uint64_t i = 0; i < count; ++i) {
            if (values[i].field != nullptr && static_cast<std::uint64_t>(values[i].field->index) == k) {
                found = &values[i];
                break;
            }
        }
        if (found == nullptr) {
            key += "<NULL>";
            continue;
        }
        // The value's text is limited to key_text_room bytes of part.
        found->value.to_string(part, key_text_room);
        key += part;
    }
    // A long key keeps its storage until release_large_values frees it.
    if (key.capacity() > limits::kept_value_bytes) large_value = true;
}

}}}
