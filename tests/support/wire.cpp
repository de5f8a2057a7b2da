/*
 * Encodes and decodes the wire's integer forms, counted strings and frames for tests, and builds
 * or inflates zlib streams. Every integer goes through one n-byte form. For 1 to 5 bytes, the
 * first byte's leading marker bit gives the length and its low bits hold the field's lowest bits,
 * with the rest following little-endian; for 6 to 9 bytes, the first byte is n-5 and the whole
 * field follows. wire_writer appends these forms to its own vector, while wire_reader walks a
 * borrowed buffer with a cursor and calls need to throw wire_error before reading past its end.
 * append_frame and append_message cut payloads into frames, and frame_reader, a byte-at-a-time
 * state machine that keeps unfinished multi-part messages by id, puts them back together.
 */
#include "support/wire.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace zorv { namespace quib { namespace test_support {

namespace {

// Width in bits of the value field of the n-byte form.
unsigned form_width(std::size_t n) {
    // Each width follows from put_form: a 1-to-5-byte form keeps 8-n bits of its first byte plus 8
    // per later byte (n=2: 6+8=14), and a longer form keeps only 8 per later byte (n=6: 40).
    static const unsigned widths[] = {0, 7, 14, 21, 28, 35, 40, 48, 56, 64};
    if (n < 1 || n > 9)
        throw std::invalid_argument("integer form must take 1 to 9 bytes");
    return widths[n];
}

std::uint64_t low_mask(unsigned width) {
    // Shifting a 64-bit value by 64 is undefined, so width 64 takes the all-ones mask directly.
    return width >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << width) - 1;
}

// Writes the n-byte form holding field, which fits its width.
void put_form(bytes& out, std::uint64_t field, std::size_t n) {
    if (n <= 5) {
        // Example n=2, field 0x1234: low is 6, so the first byte is 0x40|0x34=0x74, and 0x1234>>6
        // leaves 0x48 as the second byte.
        unsigned low = static_cast<unsigned>(8 - n);
        out.push_back(static_cast<std::uint8_t>((1u << low) | (field & ((1u << low) - 1))));
        std::uint64_t rest = field >> low;
        for (std::size_t i = 1; i < n; ++i, rest >>= 8)
            out.push_back(static_cast<std::uint8_t>(rest));
    } else {
        // A first byte of 1 to 4 cannot clash with a marker byte or with the null bytes 0x00 and
        // 0x05 to 0x07.
        out.push_back(static_cast<std::uint8_t>(n - 5));
        for (std::size_t i = 1; i < n; ++i, field >>= 8)
            out.push_back(static_cast<std::uint8_t>(field));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bytes from_hex(const std::string& text) {
    bytes out;
    int high = -1;
    for (char c : text) {
        // Only space, newline and tab are skipped; any other non-digit throws.
        if (c == ' ' || c == '\n' || c == '\t')
            continue;
        int d = hex_digit(c);
        if (d < 0)
            throw std::invalid_argument("not a hexadecimal digit in: " + text);
        // The first digit of a pair waits in high until its partner arrives, so a pair may be
        // split by blanks, as "C 2" gives 0xC2.
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hexadecimal digits in: " + text);
    return out;
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // Single spaces go between bytes only, so an empty input gives an empty string.
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::size_t uvarint_size(std::uint64_t v) {
    // The strict less-than sends each form's largest value to the next form: 0x7F takes 2 bytes
    // and 0x3FFF takes 3.
    if (v < 0x7F) return 1;
    if (v < 0x3FFF) return 2;
    if (v < 0x1FFFFF) return 3;
    if (v < 0xFFFFFFF) return 4;
    if (v < 0x7FFFFFFFFull) return 5;
    if (v < 0xFFFFFFFFFFull) return 6;
    if (v < 0xFFFFFFFFFFFFull) return 7;
    if (v < 0xFFFFFFFFFFFFFFull) return 8;
    return 9;
}

std::size_t svarint_size(std::int64_t v) {
    for (std::size_t n = 1; n < 9; ++n) {
        // The n-byte form holds -half to half-1 in two's complement, so v=64 fails n=1 (range -64
        // to 63) and takes 2 bytes; the loop stops before n=9, which holds any int64.
        std::int64_t half = std::int64_t(1) << (form_width(n) - 1);
        if (v >= -half && v < half)
            return n;
    }
    return 9;
}

wire_writer& wire_writer::uvarint(std::uint64_t v) { return uvarint_form(v, uvarint_size(v)); }

wire_writer& wire_writer::uvarint_form(std::uint64_t v, std::size_t n) {
    // Any bit above the form's width rejects v: 128 in the 1-byte form has bit 7 set and throws.
    if (v & ~low_mask(form_width(n)))
        throw std::invalid_argument("value does not fit the uvarint form");
    put_form(out_, v, n);
    return *this;
}

wire_writer& wire_writer::svarint(std::int64_t v) { return svarint_form(v, svarint_size(v)); }

wire_writer& wire_writer::svarint_form(std::int64_t v, std::size_t n) {
    unsigned width = form_width(n);
    // The 64-bit form holds every int64, and shifting by 63 would overflow, so that form has no
    // range check.
    if (width < 64) {
        std::int64_t half = std::int64_t(1) << (width - 1);
        if (v < -half || v >= half)
            throw std::invalid_argument("value does not fit the svarint form");
    }
    // The value is cut to its low width bits in two's complement: -1 in one byte becomes field
    // 0x7F and the byte 0xFF, which the reader's svarint sign-extends back to -1.
    put_form(out_, static_cast<std::uint64_t>(v) & low_mask(width), n);
    return *this;
}

wire_writer& wire_writer::null(std::uint8_t form) {
    if (form != 0x00 && form != 0x05 && form != 0x06 && form != 0x07)
        throw std::invalid_argument("not a null form");
    out_.push_back(form);
    return *this;
}

wire_writer& wire_writer::decimal(std::int64_t mantissa, std::int64_t exponent) {
    // Mantissa first, then exponent, each in its smallest signed form.
    return svarint(mantissa).svarint(exponent);
}

wire_writer& wire_writer::string(const std::string& s) {
    uvarint(s.size());
    return raw(s.data(), s.size());
}

wire_writer& wire_writer::dictionary_define(std::uint64_t key, const std::string& text) {
    // A definition is the reserved key 0, then the key being defined, then its text as a counted
    // string.
    return uvarint(0).uvarint(key).string(text);
}

wire_writer& wire_writer::dictionary_ref(std::uint64_t key) {
    if (key == 0)
        throw std::invalid_argument("dictionary key 0 introduces a definition");
    return uvarint(key);
}

wire_writer& wire_writer::byte_string(const bytes& b) {
    uvarint(b.size());
    return raw(b);
}

// In the client's form this is the single byte 0x81 for true and 0x80 for false.
wire_writer& wire_writer::boolean(bool v) { return uvarint(v ? 1 : 0); }

wire_writer& wire_writer::byte(std::uint8_t b) {
    out_.push_back(b);
    return *this;
}

wire_writer& wire_writer::raw(const bytes& b) { return raw(b.data(), b.size()); }

wire_writer& wire_writer::raw(const void* p, std::size_t n) {
    const std::uint8_t* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
    return *this;
}

void wire_reader::need(std::size_t n) const {
    // The offset is the cursor at the time of the check, before any of the short value is
    // consumed.
    if (remaining() < n)
        throw wire_error("value runs past the end of the message at offset " +
                         std::to_string(consumed()));
}

bool wire_reader::form(std::uint64_t& field, unsigned& width) {
    need(1);
    std::uint8_t b = *p_;
    // These two nulls consume their byte; 0x06 and 0x07 leave it in place, so the next read meets
    // the same byte again.
    if (b == 0x00 || b == 0x05) {
        ++p_;
        return false;
    }
    if (b == 0x06 || b == 0x07)
        return false;  // null without consuming the byte
    std::size_t n;
    unsigned low;
    // The highest set marker bit from 0x80 down to 0x08 gives the length; only 0x01 to 0x04 get
    // past these tests, since 0x00 and 0x05 to 0x07 have already returned.
    if (b & 0x80) n = 1, low = 7;
    else if (b & 0x40) n = 2, low = 6;
    else if (b & 0x20) n = 3, low = 5;
    else if (b & 0x10) n = 4, low = 4;
    else if (b & 0x08) n = 5, low = 3;
    else n = b + 5u, low = 0;  // 0x01 to 0x04
    need(n);
    std::uint64_t rest = 0;
    // The later bytes are gathered from the last one down, so the first byte of the little-endian
    // tail ends up lowest; with n=1 the loop runs zero times.
    for (std::size_t i = n - 1; i >= 1; --i)
        rest = rest << 8 | p_[i];
    // Example 74 48: the low bits 0x34 join 0x48<<6 to give 0x1234.
    field = low ? (b & ((1u << low) - 1)) | rest << low : rest;
    width = form_width(n);
    p_ += n;
    return true;
}

bool wire_reader::uvarint(std::uint64_t& v) {
    std::uint64_t field;
    unsigned width;
    if (!form(field, width))
        return false;
    v = field;
    return true;
}

bool wire_reader::svarint(std::int64_t& v) {
    std::uint64_t field;
    unsigned width;
    if (!form(field, width))
        return false;
    // When the field's top bit is set, every bit above the width is filled with ones, so 0x7F of
    // width 7 becomes -1.
    if (width < 64 && (field >> (width - 1) & 1))
        field |= ~low_mask(width);
    v = static_cast<std::int64_t>(field);
    return true;
}

bool wire_reader::string(std::string& s) {
    std::uint64_t n;
    if (!uvarint(n))
        return false;
    // The count is checked against the bytes left before the copy, so a count larger than the
    // buffer throws instead of reading past it.
    need(n);
    s.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
}

std::uint8_t wire_reader::byte() {
    need(1);
    return *p_++;
}

std::uint64_t wire_reader::uvarint_required(const char* what) {
    std::uint64_t v = 0;
    // A null here becomes an error that names the expected value.
    if (!uvarint(v))
        throw wire_error(std::string("null ") + what);
    return v;
}

std::string wire_reader::string_required(const char* what) {
    std::string s;
    if (!string(s))
        throw wire_error(std::string("null ") + what);
    return s;
}

void append_frame(bytes& out, std::uint8_t flags, unsigned kind, const std::uint8_t* payload,
                  std::size_t n, int message_id, const frame_style& style) {
    if (n > 0xFFFF)
        throw std::invalid_argument("frame payload over 65535 bytes");
    if (kind > 255)
        throw std::invalid_argument("message kind over 255");
    // Kinds from 15 up do not fit the header's low four bits, where 15 instead marks a kind held
    // in the next byte.
    bool extended = style.extended_kind || kind >= 15;
    bool long_length = style.long_length || n >= 256;
    out.insert(out.end(), style.fillers, frame_filler);
    // Only the two flag bits of flags are kept, and bit 0x10 is never set, so no header written
    // here equals frame_filler.
    out.push_back(static_cast<std::uint8_t>((flags & frame_complete) | (long_length ? frame_long_length : 0) |
                                            (extended ? 15 : kind)));
    if (extended)
        out.push_back(static_cast<std::uint8_t>(kind));
    // The length goes little-endian: the low byte, then the high byte only in the long form.
    out.push_back(static_cast<std::uint8_t>(n));
    if (long_length)
        out.push_back(static_cast<std::uint8_t>(n >> 8));
    // Only parts of a split message carry an id; frame_complete frames and a negative id write
    // none.
    if ((flags & frame_complete) != frame_complete && message_id >= 0) {
        if (message_id < 128) {
            out.push_back(static_cast<std::uint8_t>(message_id | 0x80));
        } else if (message_id < 16384) {
            // Example id 200: the first byte is 0x40|(200&0x3F)=0x48 and the second is 200>>6=3,
            // which the reader rebuilds as 8|3<<6=200.
            out.push_back(static_cast<std::uint8_t>((message_id & 0x3F) | 0x40));
            out.push_back(static_cast<std::uint8_t>(message_id >> 6));
        } else {
            throw std::invalid_argument("message id over 16383");
        }
    }
    out.insert(out.end(), payload, payload + n);
}

void append_message(bytes& out, unsigned kind, const bytes& payload, const frame_style& style) {
    // A max_part of 0 is taken as 1, so the loop below always advances.
    std::size_t part = style.max_part ? style.max_part : 1;
    std::size_t n = payload.size();
    // A payload that fits, an empty one included, goes as one complete frame with no id.
    if (n <= part) {
        append_frame(out, frame_complete, kind, payload.data(), n, -1, style);
        return;
    }
    // Example: 10 bytes with max_part 4 give parts of 4 (first), 4 (no flags) and 2 (last), all
    // under message_id, or under 0 when it is negative.
    for (std::size_t offset = 0; offset < n; offset += part) {
        std::size_t size = std::min(part, n - offset);
        std::uint8_t flags = static_cast<std::uint8_t>((offset == 0 ? frame_first : 0) |
                                                       (offset + size >= n ? frame_last : 0));
        append_frame(out, flags, kind, payload.data() + offset, size, std::max(style.message_id, 0), style);
    }
}

bytes frame_message(unsigned kind, const bytes& payload, const frame_style& style) {
    bytes out;
    append_message(out, kind, payload, style);
    return out;
}

void frame_reader::feed(const std::uint8_t* p, std::size_t n, std::vector<wire_message>& out) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = p[i];
        switch (state_) {
        // Fillers are skipped only here, between frames; inside a frame 0xFF is ordinary data.
        case state::header:
            if (c == frame_filler)
                break;
            // The per-frame fields are reset at each header so nothing carries over from the
            // previous frame.
            header_ = c;
            kind_ = c & 0x0F;
            length_size_ = (c & frame_long_length) ? 2 : 1;
            length_read_ = 0;
            remaining_ = 0;
            message_id_ = -1;
            payload_.clear();
            state_ = kind_ == 15 ? state::extended_kind : state::length;
            break;
        case state::extended_kind:
            kind_ = c;
            state_ = state::length;
            break;
        case state::length:
            // Length bytes arrive low first, and each one is shifted by 8 times its index.
            remaining_ |= std::size_t(c) << (8 * length_read_);
            if (++length_read_ < length_size_)
                break;
            // A part of a split message has an id between its length and its payload.
            if ((header_ & frame_complete) != frame_complete) {
                state_ = state::message_id;
                break;
            }
            state_ = state::payload;
            // A zero-length payload completes at once, since no further byte would reach the
            // payload state.
            if (remaining_ == 0)
                complete(out);
            break;
        case state::message_id:
            // A one-byte id has 0x80 set and seven id bits; a two-byte id starts with 0x40 and the
            // six low bits, and the next byte gives the bits from 6 up.
            if (c & 0x80) {
                message_id_ = c & 0x7F;
            } else if (c & 0x40) {
                message_id_ = c & 0x3F;
                state_ = state::message_id_high;
                break;
            } else {
                throw wire_error("bad message id byte " + to_hex(&c, 1));
            }
            state_ = state::payload;
            if (remaining_ == 0)
                complete(out);
            break;
        case state::message_id_high:
            message_id_ |= int(c) << 6;
            state_ = state::payload;
            if (remaining_ == 0)
                complete(out);
            break;
        case state::payload: {
            // The payload takes in one step as much of this chunk as the frame still needs; i
            // moves to the last byte taken because the loop adds one.
            std::size_t take = std::min(remaining_, n - i);
            payload_.insert(payload_.end(), p + i, p + i + take);
            remaining_ -= take;
            i += take - 1;
            if (remaining_ == 0)
                complete(out);
            break;
        }
        }
    }
}

void frame_reader::complete(std::vector<wire_message>& out) {
    // The next byte is read as a header whatever happens below.
    state_ = state::header;
    // Both flag bits set mean a whole message, which is delivered at once with one part and id -1.
    if ((header_ & frame_complete) == frame_complete) {
        out.push_back(wire_message{kind_, std::move(payload_), 1, -1});
        // payload_ is cleared after the move so that the next frame starts from an empty buffer.
        payload_.clear();
        return;
    }
    auto it = parts_.find(message_id_);
    // A first part opens its id's entry with its kind, and the kinds of later parts are not kept;
    // a repeated first part, or a part of an id never opened, throws.
    if (header_ & frame_first) {
        if (it != parts_.end())
            throw wire_error("duplicate first part of message id " + std::to_string(message_id_));
        it = parts_.emplace(message_id_, partial{kind_, {}, 0}).first;
    } else if (it == parts_.end()) {
        throw wire_error("part of unknown message id " + std::to_string(message_id_));
    }
    it->second.payload.insert(it->second.payload.end(), payload_.begin(), payload_.end());
    it->second.parts += 1;
    payload_.clear();
    // The last part delivers the joined payload with its count of frames and frees the id for
    // reuse.
    if (header_ & frame_last) {
        out.push_back(wire_message{it->second.kind, std::move(it->second.payload), it->second.parts,
                                   message_id_});
        parts_.erase(it);
    }
}

bytes zlib_compress(const bytes& in) {
    // compressBound gives the worst case, so one compress2 call suffices, and the vector is then
    // shrunk to the size written.
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    bytes out(size);
    if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

bytes zlib_zeros(std::size_t mib) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    // Level 1 is the fastest level, and the input is all zeros.
    if (deflateInit(&z, 1) != Z_OK)
        throw std::runtime_error("deflateInit failed");
    // One MiB of zeros is fed again for each MiB asked for; only the last pass uses Z_FINISH, so
    // the stream ends exactly once.
    const bytes zeros(1 << 20);
    bytes out(1 << 16);
    std::size_t used = 0;
    for (std::size_t i = 0; i < mib; ++i) {
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(zeros.size());
        const int flush = i + 1 == mib ? Z_FINISH : Z_NO_FLUSH;
        do {
            // The buffer doubles whenever less than 64 KiB of room remains before a deflate call.
            if (out.size() - used < 65536)
                out.resize(out.size() * 2);
            z.next_out = out.data() + used;
            z.avail_out = static_cast<uInt>(out.size() - used);
            deflate(&z, flush);
            used = out.size() - z.avail_out;
        } while (z.avail_in != 0 || (flush == Z_FINISH && z.avail_out == 0));
    }
    deflateEnd(&z);
    out.resize(used);
    return out;
}

bytes zlib_inflate(const std::uint8_t* p, std::size_t n) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK)
        throw wire_error("inflateInit failed");
    // The first guess is four times the input plus 64 bytes, and the buffer doubles each time
    // inflate fills it.
    bytes out(n * 4 + 64);
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    // Inflate returns Z_OK while it makes progress; Z_STREAM_END, or any error such as input that
    // stops short, ends the loop.
    while (rc == Z_OK) {
        if (z.total_out == out.size())
            out.resize(out.size() * 2);
        z.next_out = out.data() + z.total_out;
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
        rc = inflate(&z, Z_NO_FLUSH);
    }
    std::size_t total = z.total_out;
    inflateEnd(&z);
    // Any result but Z_STREAM_END, such as truncated or corrupt input, throws.
    if (rc != Z_STREAM_END)
        throw wire_error("not a complete zlib stream");
    out.resize(total);
    return out;
}

}}}
