#ifndef QUIB_SESSION_MESSAGE_BUFFER_H
#define QUIB_SESSION_MESSAGE_BUFFER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zorv { namespace quib { namespace client {

class string_dictionary;

namespace varint_detail {

// What the first byte of an integer form says about the form.
struct form {
    std::uint8_t length;    // bytes of the form in all; 0 for 0x06 and 0x07
    std::uint8_t low_bits;  // value bits carried by the first byte
    std::uint8_t null;      // 1 for the null forms
};

constexpr form form_of(unsigned b) {
    if (b >= 0x08) {
        unsigned low = 7;
        while (!(b & (1u << low))) --low;
        return form{static_cast<std::uint8_t>(8 - low), static_cast<std::uint8_t>(low), 0};
    }
    if (b >= 0x01 && b <= 0x04) return form{static_cast<std::uint8_t>(b + 5), 0, 0};
    if (b == 0x00 || b == 0x05) return form{1, 0, 1};
    return form{0, 0, 1};
}

constexpr std::array<form, 256> make_forms() {
    std::array<form, 256> forms{};
    for (unsigned b = 0; b < 256; ++b) forms[b] = form_of(b);
    return forms;
}

inline constexpr std::array<form, 256> forms = make_forms();

// By form length: the bytes after the first that belong to the value.
inline constexpr std::uint64_t tail_mask[10] = {
    0, 0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFF, 0xFFFFFFFFFFFF,
    0xFFFFFFFFFFFFFF, ~std::uint64_t(0)};

// By form length: the sign bit of the value field (none for the 9-byte form,
// which is a plain 64-bit two's-complement number).
inline constexpr std::uint64_t sign_bit[10] = {
    0, std::uint64_t(1) << 6, std::uint64_t(1) << 13, std::uint64_t(1) << 20,
    std::uint64_t(1) << 27, std::uint64_t(1) << 34, std::uint64_t(1) << 39,
    std::uint64_t(1) << 47, std::uint64_t(1) << 55, 0};

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// One integer form: length > 0 for a value of that many bytes, -1 for a
// one-byte null, 0 for no form (0x06, 0x07, or a form cut off by the end).
struct decoded {
    std::uint64_t field;
    int length;
};

// The form at p, which has at least 9 readable bytes.
inline decoded decode(const std::uint8_t* p) {
    const unsigned b = p[0];
    const form& f = forms[b];
    if (__builtin_expect(f.null, 0)) return decoded{0, f.length ? -1 : 0};
    const std::uint64_t tail = load_le64(p + 1) & tail_mask[f.length];
    return decoded{(b & ((1u << f.low_bits) - 1)) | (tail << f.low_bits), f.length};
}

// The form at p with only left (1 to 8) bytes readable.
decoded decode_near_end(const std::uint8_t* p, std::size_t left);

}  // namespace varint_detail

// Bytes (1 to 9) that put_uvarint writes for v. The bounds are strict: the
// largest value of each width goes into the next form.
inline std::size_t uvarint_size(std::uint64_t v) {
    if (v < 0x7F) return 1;
    if (v < 0x3FFF) return 2;
    if (v < 0x1FFFFF) return 3;
    if (v < 0xFFFFFFF) return 4;
    if (v < 0x7FFFFFFFFULL) return 5;
    if (v < 0xFFFFFFFFFFULL) return 6;
    if (v < 0xFFFFFFFFFFFFULL) return 7;
    if (v < 0xFFFFFFFFFFFFFFULL) return 8;
    return 9;
}

// A view of one message's bytes: writers append at the end, readers consume
// from the read position. The buffer does not own its storage.
//
// Incoming bytes are untrusted. A value that does not fit in the rest of the
// message, a first byte 0x06 or 0x07, get_byte at the end and a skip past
// the end make the message malformed: the read yields null (0 for get_byte)
// and consumes nothing, and the end of the message is pulled back to the
// read position (size() shrinks with it). From then on at_end() is true,
// remaining() is 0 and every read yields null, so a loop that reads until
// at_end() always stops; handlers ask malformed() to refuse the message.
// A loop that reads a count taken from the message must stop at at_end()
// too. A value reader that finds no byte at all (an absent trailing field)
// yields null without marking the message. assign() and clear() start over.
//
// Writers never pass the capacity: a value that does not fit throws
// quib_exception code 1 and writes nothing.
class message_buffer {
public:
    message_buffer(std::uint8_t* data, std::size_t capacity, std::size_t size)
        : data_(data), capacity_(capacity), end_(data + size), cursor_(data) {}

    void assign(std::uint8_t* data, std::size_t capacity, std::size_t size, std::size_t offset);
    void clear() {
        end_ = cursor_ = data_;
        malformed_ = false;
    }
    void skip(std::size_t n);
    void advance(std::size_t n);

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return static_cast<std::size_t>(end_ - data_); }
    std::size_t consumed() const { return static_cast<std::size_t>(cursor_ - data_); }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - cursor_); }
    bool at_end() const { return cursor_ >= end_; }
    bool malformed() const { return malformed_; }

    // The frame header, filled in by set_frame_header.
    const std::uint8_t* header() const { return header_; }
    std::uint8_t* header() { return header_; }
    std::size_t header_length() const { return header_length_; }
    void set_header_length(std::size_t n) { header_length_ = n; }
    std::uint8_t kind() const { return kind_; }
    void set_kind(std::uint8_t kind) { kind_ = kind; }

    void put_bytes(const void* p, std::size_t n);
    void put_uvarint(std::uint64_t v);
    void put_string(const std::string& s);

    void get_uvarint(std::uint64_t& value, bool& isnull) {
        std::uint64_t field;
        unsigned length;
        isnull = !read_field(field, length, false);
        if (!isnull) value = field;
    }
    void get_svarint(std::int64_t& value, bool& isnull) {
        std::uint64_t field;
        unsigned length;
        isnull = !read_field(field, length, false);
        if (!isnull) value = to_signed(field, length);
    }
    void get_decimal(double& value, bool& isnull);
    void get_string(std::string& text, bool& isnull);
    // Returns the text read: for a look-up the dictionary's entry itself,
    // otherwise text (left as it was when the value is null).
    const std::string& get_dictionary_string(string_dictionary& dictionary, std::string& text, bool& isnull);
    void get_hex(std::string& text, bool& isnull);
    void get_bool(bool& value, bool& isnull) {
        std::uint64_t field;
        unsigned length;
        isnull = !read_field(field, length, false);
        if (!isnull) value = field != 0;
    }
    std::uint8_t get_byte() {
        if (cursor_ < end_) return *cursor_++;
        fail(cursor_);
        return 0;
    }

    void get_uvarint_or_zero(std::uint64_t& value) {
        bool isnull;
        get_uvarint(value, isnull);
        if (isnull) value = 0;
    }
    void get_svarint_or_zero(std::int64_t& value) {
        bool isnull;
        get_svarint(value, isnull);
        if (isnull) value = 0;
    }
    void get_uvarint_or_last(std::uint64_t& value, std::uint64_t& last) {
        bool isnull;
        get_uvarint(value, isnull);
        if (isnull) value = last;
        last = value;
    }
    void get_svarint_into(std::int64_t& target, bool& isnull) { get_svarint(target, isnull); }

private:
    static std::int64_t to_signed(std::uint64_t field, unsigned length) {
        const std::uint64_t sign = varint_detail::sign_bit[length];
        return static_cast<std::int64_t>((field ^ sign) - sign);
    }

    // Reads one integer form: true with its value field and length, false for
    // null. required: the value continues one already begun, so finding no
    // byte at all makes the message malformed rather than yielding null.
    bool read_field(std::uint64_t& field, unsigned& length, bool required) {
        std::uint8_t* const p = cursor_;
        // With 9 bytes left every form fits, so the hot path needs no other
        // bounds check. The short forms that most values take branch early.
        if (__builtin_expect(end_ - p >= 9, 1)) {
            const unsigned b = p[0];
            if (b & 0x80) {
                field = b & 0x7F;
                length = 1;
                cursor_ = p + 1;
                return true;
            }
            if (b & 0x40) {
                field = (b & 0x3F) | (std::uint64_t(p[1]) << 6);
                length = 2;
                cursor_ = p + 2;
                return true;
            }
            return take(varint_detail::decode(p), field, length);
        }
        if (p == end_) {
            if (required) fail(p);
            return false;
        }
        return take(varint_detail::decode_near_end(p, static_cast<std::size_t>(end_ - p)), field, length);
    }
    bool take(varint_detail::decoded d, std::uint64_t& field, unsigned& length) {
        if (__builtin_expect(d.length > 0, 1)) {
            field = d.field;
            length = static_cast<unsigned>(d.length);
            cursor_ += d.length;
            return true;
        }
        if (d.length < 0)
            ++cursor_;
        else
            fail(cursor_);
        return false;
    }
    // A count followed by that many bytes; true when the bytes are there.
    bool read_counted(std::uint64_t& count, bool& isnull, bool required);
    void fail(std::uint8_t* at) {
        cursor_ = end_ = at;
        malformed_ = true;
    }
    void check_room(std::size_t n) const;

    std::uint8_t* data_;
    std::size_t capacity_;
    std::uint8_t* end_;
    std::uint8_t* cursor_;
    std::uint8_t header_[16] = {};
    std::size_t header_length_ = 0;
    std::uint8_t kind_ = 0;
    bool malformed_ = false;
};

// A message_buffer with its storage inline, for building outgoing messages
// without allocating.
template <std::size_t N>
class fixed_message_buffer : public message_buffer {
public:
    fixed_message_buffer() : message_buffer(storage_, N, 0) {}
    fixed_message_buffer(const fixed_message_buffer&) = delete;
    fixed_message_buffer& operator=(const fixed_message_buffer&) = delete;

private:
    std::uint8_t storage_[N];
};

}}}

#endif
