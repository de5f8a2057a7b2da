/*
 * Appends outgoing values to a message_buffer's borrowed bytes and decodes incoming ones. Writers
 * call check_room before writing, so a value that does not fit throws and leaves the end
 * unchanged. Readers take integer forms through read_field and read_counted. When a value that has
 * begun is cut short, they call fail with the position where it started, so the message is marked
 * malformed and that value consumes nothing. A decimal is a mantissa form followed by an exponent
 * form; a dictionary string is a key form that either names an entry or opens a definition.
 */
#include "session/message_buffer.h"

#include <cstdio>

#include "client/status.h"
#include "session/string_dictionary.h"

namespace zorv { namespace quib { namespace client {

namespace {

// Indexed by the exponent's magnitude, 0 to 18, the range get_decimal accepts.
const std::uint64_t powers_of_ten[19] = {
    1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL,
    100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL,
    10000000000000ULL, 100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
    100000000000000000ULL, 1000000000000000000ULL};

const char hex_digits[] = "0123456789abcdef";

}  // namespace

void message_buffer::assign(std::uint8_t* data, std::size_t capacity, std::size_t size,
                            std::size_t offset) {
    data_ = data;
    capacity_ = capacity;
    end_ = data + size;
    cursor_ = data;
    malformed_ = false;
    // An offset past the data marks the message malformed with both ends at data + size, so every
    // read yields null.
    if (offset > size)
        fail(end_);
    else
        cursor_ = data + offset;
}

void message_buffer::skip(std::size_t n) {
    if (n > remaining())
        fail(cursor_);
    else
        cursor_ += n;
}

void message_buffer::check_room(std::size_t n) const {
    // The room is capacity less size: with capacity 100 and size 98, n = 3 throws.
    if (n > capacity_ - size()) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "Message too long: %zu more bytes do not fit in a buffer of %zu bytes holding %zu",
                      n, capacity_, size());
        throw_quib_exception(1, text);
    }
}

void message_buffer::advance(std::size_t n) {
    check_room(n);
    end_ += n;
}

void message_buffer::put_bytes(const void* p, std::size_t n) {
    check_room(n);
    if (n) std::memcpy(end_, p, n);
    end_ += n;
}

void message_buffer::put_uvarint(std::uint64_t v) {
    const std::size_t n = uvarint_size(v);
    check_room(n);
    std::uint8_t form[9];
    if (n <= 5) {
        // A marker bit above the low 8 - n bits of v, the rest of v after it.
        const unsigned low = static_cast<unsigned>(8 - n);
        // For v = 200, n = 2 and low = 6: the first byte is 0x40 | 8 = 0x48 and the next byte
        // holds 200 >> 6 = 3, which read_field's two-byte path rebuilds as 8 | 3 << 6.
        form[0] = static_cast<std::uint8_t>((1u << low) | (v & ((1u << low) - 1)));
        v >>= low;
    } else {
        // Forms of 6 to 9 bytes carry no value bits in the first byte; its value, 1 to 4, gives
        // the reader the length n - 5, and the loop writes v little-endian into the bytes after
        // it.
        form[0] = static_cast<std::uint8_t>(n - 5);
    }
    for (std::size_t i = 1; i < n; ++i) {
        form[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
    std::memcpy(end_, form, n);
    end_ += n;
}

void message_buffer::put_string(const std::string& s) {
    const std::size_t n = s.size();
    // Check the whole counted string first so a failure leaves no length behind.
    check_room(n);
    // n alone was checked just before, so a huge n is refused before this sum could wrap.
    check_room(uvarint_size(n) + n);
    put_uvarint(n);
    put_bytes(s.data(), n);
}

namespace varint_detail {

decoded decode_near_end(const std::uint8_t* p, std::size_t left) {
    // Decode from a padded copy so the wide load stays inside the message.
    std::uint8_t padded[16] = {};
    std::memcpy(padded, p, left < 9 ? left : 9);
    const decoded d = decode(padded);
    // A form longer than the bytes left (first byte 0x01, a 6-byte form, with 3 bytes left) counts
    // as no form, and take then marks the message malformed.
    if (d.length > 0 && static_cast<std::size_t>(d.length) > left) return decoded{0, 0};
    return d;
}

}  // namespace varint_detail

bool message_buffer::read_counted(std::uint64_t& count, bool& isnull, bool required) {
    std::uint8_t* const start = cursor_;
    unsigned length;
    isnull = !read_field(count, length, required);
    if (isnull) return false;
    if (count > remaining()) {
        // Rewinds to before the count, so a count larger than the bytes after it is not consumed
        // either.
        fail(start);
        isnull = true;
        return false;
    }
    return true;
}

void message_buffer::get_decimal(double& value, bool& isnull) {
    std::uint8_t* const start = cursor_;
    std::uint64_t field;
    unsigned length;
    isnull = true;
    if (!read_field(field, length, false)) return;
    const std::int64_t mantissa = to_signed(field, length);
    if (!read_field(field, length, true)) {
        // A mantissa with nothing after it is cut off, and fail(start) gives the mantissa back
        // too; a null exponent form leaves both forms consumed and the value null.
        if (malformed_) fail(start);
        return;
    }
    const std::int64_t exponent = to_signed(field, length);
    // An exponent outside ±18 yields null with both forms consumed and the message not malformed.
    // For mantissa 125 and exponent -2 the value is 125 / 100 = 1.25.
    if (exponent < -18 || exponent > 18) return;
    if (exponent >= 0)
        value = static_cast<double>(mantissa) * static_cast<double>(powers_of_ten[exponent]);
    else
        value = static_cast<double>(mantissa) / static_cast<double>(powers_of_ten[-exponent]);
    isnull = false;
}

void message_buffer::get_string(std::string& text, bool& isnull) {
    std::uint64_t n;
    if (!read_counted(n, isnull, false)) return;
    text.assign(reinterpret_cast<const char*>(cursor_), static_cast<std::size_t>(n));
    cursor_ += n;
}

const std::string& message_buffer::get_dictionary_string(string_dictionary& dictionary, std::string& text,
                                                         bool& isnull) {
    std::uint8_t* const start = cursor_;
    std::uint64_t key;
    unsigned length;
    isnull = !read_field(key, length, false);
    if (isnull) return text;
    // Key 0 opens a definition; any other key is handed to the dictionary's look-up.
    if (key != 0) return dictionary.lookup(key);
    // A definition: the key being defined, then its text.
    if (!read_field(key, length, true)) {
        if (malformed_) {
            fail(start);
            isnull = true;
            return text;
        }
        // A null key form defines key 0.
        key = 0;
    }
    std::uint64_t n;
    if (read_counted(n, isnull, true)) {
        text.assign(reinterpret_cast<const char*>(cursor_), static_cast<std::size_t>(n));
        cursor_ += n;
        dictionary.define(key, text);
    } else if (malformed_) {
        fail(start);
    } else {
        // A null text still defines the key, as an empty string, while the value reads as null.
        dictionary.define(key, std::string());
    }
    return text;
}

void message_buffer::get_hex(std::string& text, bool& isnull) {
    std::uint64_t n;
    if (!read_counted(n, isnull, false)) return;
    const std::size_t count = static_cast<std::size_t>(n);
    text.resize(2 * count);
    // The last byte first: the bytes read as one little-endian number.
    for (std::size_t i = 0; i < count; ++i) {
        // Bytes 0x34 0x12 give "1234".
        const std::uint8_t b = cursor_[count - 1 - i];
        text[2 * i] = hex_digits[b >> 4];
        text[2 * i + 1] = hex_digits[b & 0x0F];
    }
    cursor_ += count;
}

}}}
