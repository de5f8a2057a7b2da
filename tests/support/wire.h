#ifndef QUIB_TESTS_SUPPORT_WIRE_H
#define QUIB_TESTS_SUPPORT_WIRE_H

// The test side's own encoder and decoder of the wire format, written from
// the message tables and sharing no code with the library, so that a fault in
// the library's encoder cannot cancel itself out in a test.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv { namespace quib { namespace test_support {

using bytes = std::vector<std::uint8_t>;

// "C2 03 41" -> {0xC2, 0x03, 0x41}; blanks are ignored. Throws on a bad digit.
bytes from_hex(const std::string& text);
// {0xC2, 0x03} -> "C2 03".
std::string to_hex(const bytes& b);
std::string to_hex(const std::uint8_t* p, std::size_t n);
// The parts one after the other.
bytes cat(std::initializer_list<bytes> parts);

// Malformed input met by the reader or the frame reader.
struct wire_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The number of bytes the client's writer uses for v (1 to 9; strict bounds,
// so 127 takes 2 bytes).
std::size_t uvarint_size(std::uint64_t v);
// The smallest form (1 to 9 bytes) whose signed field holds v.
std::size_t svarint_size(std::int64_t v);

// Appends value encodings to a byte vector.
class wire_writer {
public:
    // uvarint in the client's form.
    wire_writer& uvarint(std::uint64_t v);
    // uvarint in the n-byte form (1 to 9); v must fit the form's width. For
    // non-minimal forms such as FF for 127.
    wire_writer& uvarint_form(std::uint64_t v, std::size_t n);
    // svarint in the smallest form that holds it.
    wire_writer& svarint(std::int64_t v);
    // svarint in the n-byte form; v must fit the form's signed range.
    wire_writer& svarint_form(std::int64_t v, std::size_t n);
    // A null integer: 0x00 or 0x05 (one byte consumed), 0x06 or 0x07 (none).
    wire_writer& null(std::uint8_t form = 0x00);
    wire_writer& decimal(std::int64_t mantissa, std::int64_t exponent);
    wire_writer& string(const std::string& s);                   // counted_string
    wire_writer& dictionary_define(std::uint64_t key, const std::string& text);
    wire_writer& dictionary_ref(std::uint64_t key);
    wire_writer& byte_string(const bytes& b);                    // count, then bytes
    wire_writer& boolean(bool v);
    wire_writer& byte(std::uint8_t b);
    wire_writer& raw(const bytes& b);
    wire_writer& raw(const void* p, std::size_t n);

    const bytes& data() const { return out_; }
    bytes take() { return std::move(out_); }
    std::size_t size() const { return out_.size(); }

private:
    bytes out_;
};

// Reads value encodings, strictly: a value that runs past the end throws
// wire_error. Nulls come back as false from the bool-returning readers.
class wire_reader {
public:
    wire_reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n), begin_(p) {}
    explicit wire_reader(const bytes& b) : wire_reader(b.data(), b.size()) {}

    bool uvarint(std::uint64_t& v);
    bool svarint(std::int64_t& v);
    bool string(std::string& s);
    std::uint8_t byte();
    // The integer forms that must not be null in a client message.
    std::uint64_t uvarint_required(const char* what);
    std::string string_required(const char* what);

    bool at_end() const { return p_ >= end_; }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    std::size_t consumed() const { return static_cast<std::size_t>(p_ - begin_); }

private:
    // Reads the form at p_: its value field, its width in bits; false for null.
    bool form(std::uint64_t& field, unsigned& width);
    void need(std::size_t n) const;

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    const std::uint8_t* begin_;
};

// Frame header bits.
constexpr std::uint8_t frame_first = 0x80;
constexpr std::uint8_t frame_last = 0x40;
constexpr std::uint8_t frame_complete = 0xC0;
constexpr std::uint8_t frame_long_length = 0x20;
constexpr std::uint8_t frame_filler = 0xFF;
// The largest payload the client accepts in one frame.
constexpr std::size_t client_max_frame = 4096;

// How a message is cut into frames.
struct frame_style {
    std::size_t max_part = client_max_frame;  // longer payloads go in parts
    bool long_length = false;    // 2-byte length even below 256
    bool extended_kind = false;  // kind 15 in the header, the kind in the next byte
    std::size_t fillers = 0;     // 0xFF bytes before every frame
    int message_id = -1;         // id of a multi-part message (0 to 16383; 128 and up in 2 bytes);
                                 // -1: 0, or the connection's next id when a connection sends it
};

// Appends one frame. flags: frame_first and/or frame_last. A negative
// message_id writes none (complete frames carry none).
void append_frame(bytes& out, std::uint8_t flags, unsigned kind, const std::uint8_t* payload,
                  std::size_t n, int message_id, const frame_style& style = {});
// The frames of a whole message: one complete frame when it fits max_part,
// else first, middle and last parts under style.message_id.
bytes frame_message(unsigned kind, const bytes& payload, const frame_style& style = {});
void append_message(bytes& out, unsigned kind, const bytes& payload, const frame_style& style = {});

// One reassembled message.
struct wire_message {
    unsigned kind = 0;     // kind of its first frame
    bytes payload;
    std::size_t parts = 1;  // frames it came in
    int message_id = -1;    // -1 for a complete frame
};

// Cuts a byte stream into frames and reassembles multi-part messages, in
// any chunking. Accepts fillers, extended kinds, 1- and 2-byte lengths and
// 1- and 2-byte message ids; a frame of length 0 is an empty message (part).
// Throws wire_error on a bad message id byte, a duplicate first part or a
// part of an unknown message; the reader is then unusable.
class frame_reader {
public:
    // Appends every message completed by these bytes to out.
    void feed(const std::uint8_t* p, std::size_t n, std::vector<wire_message>& out);
    // Between frames, with no message under reassembly.
    bool idle() const { return state_ == state::header && parts_.empty(); }

private:
    enum class state { header, extended_kind, length, message_id, message_id_high, payload };
    void complete(std::vector<wire_message>& out);

    struct partial {
        unsigned kind = 0;
        bytes payload;
        std::size_t parts = 0;
    };

    state state_ = state::header;
    std::uint8_t header_ = 0;
    unsigned kind_ = 0;
    std::size_t length_size_ = 1;
    std::size_t length_read_ = 0;
    std::size_t remaining_ = 0;
    int message_id_ = -1;
    bytes payload_;
    std::map<int, partial> parts_;
};

// zlib stream (RFC 1950) of the bytes, at the default level.
bytes zlib_compress(const bytes& in);
// A zlib stream of mib MiB of zero bytes, built a MiB at a time: about a
// kilobyte per MiB, for replies that inflate far past their size.
bytes zlib_zeros(std::size_t mib);
// Inflates a whole zlib stream; throws wire_error when it is not one.
bytes zlib_inflate(const std::uint8_t* p, std::size_t n);

}}}

#endif
