// Tests of the protocol test server itself: a fault here would mislead every
// integration test, so its encoder is held against the byte examples of the
// message tables and its socket side against a plain POSIX client.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <thread>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace zorv { namespace quib { namespace test_support {
namespace {

// Checks the protocol test server in three layers: value and frame encoding, message builders and
// client-message decoding, and the live server over a loopback socket. The first layers compare
// writer output with hex vectors and run readers back over that output, so each direction checks
// the other. The socket tests drive the server through raw_client, which frames its reads with the
// same frame_reader that the earlier tests check. Server state such as logons, messages and errors
// is read only after a wait_* call confirms it has been recorded, because the server handles each
// connection away from the test thread.
bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// Joins the parts in list order into a single buffer, so a byte stream can be built from pieces of
// hex and payload; an empty list gives an empty buffer.
bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- value encodings

TEST(test_server_wire, uvarint_writer_uses_the_clients_forms) {
    // Values sit at both ends of each form's range, such as 126 and 127 or 16382 and 16383, so a
    // writer that switches form one value early or late fails here.
    const struct {
        std::uint64_t value;
        const char* hex;
    } cases[] = {
        {0, "80"},
        {126, "FE"},
        {127, "7F 01"},
        {128, "40 02"},
        {16382, "7E FF"},
        {16383, "3F FF 01"},
        {16384, "20 00 02"},
        {0x1FFFFF, "1F FF FF 01"},
        {0x7FFFFFFFFull, "01 FF FF FF FF 07"},
        {0xFFFFFFFFFFFFFFull, "04 FF FF FF FF FF FF FF 00"},
        {std::numeric_limits<std::uint64_t>::max(), "04 FF FF FF FF FF FF FF FF"},
    };
    // Each case uses a fresh writer so no output from an earlier case is carried into the next
    // comparison.
    for (const auto& c : cases)
        EXPECT_EQ(to_hex(wire_writer().uvarint(c.value).data()), c.hex) << c.value;
}

// The table mixes null forms, where uvarint returns false, with normal values, including 127
// written both in one byte and in two.
TEST(test_server_wire, integer_reader_reads_every_form_and_the_nulls) {
    const struct {
        const char* hex;
        bool null;
        std::uint64_t value;
        std::size_t consumed;
    } cases[] = {
        {"00", true, 0, 1},       {"05", true, 0, 1},         {"06", true, 0, 0},
        {"07", true, 0, 0},       {"FF", false, 127, 1},      {"7F 01", false, 127, 2},
        {"20 00 02", false, 16384, 3},
        {"01 FF FF FF FF 07", false, 0x7FFFFFFFFull, 6},
    };
    // consumed() is checked for every case, so a reader that skips a null leaves the cursor
    // exactly where the table expects.
    for (const auto& c : cases) {
        bytes b = from_hex(c.hex);
        wire_reader r(b);
        std::uint64_t v = 0;
        EXPECT_EQ(r.uvarint(v), !c.null) << c.hex;
        EXPECT_EQ(v, c.value) << c.hex;
        EXPECT_EQ(r.consumed(), c.consumed) << c.hex;
    }
    // Every form at both ends of its width reads back whole.
    for (std::size_t n = 1; n <= 9; ++n) {
        // Forms of up to five bytes carry 7 bits per byte, and longer forms carry 8 bits for each
        // byte after the first. So n=3 gives 21 bits, n=6 gives 40 and n=9 gives 64.
        unsigned width = n <= 5 ? unsigned(7 * n) : unsigned(8 * (n - 1));
        // Shifting a 64-bit one by 64 is undefined in C++, so the nine-byte form's top value is
        // written directly as all ones.
        std::uint64_t top = width == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << width) - 1;
        for (std::uint64_t v : {std::uint64_t(0), top}) {
            // uvarint_form forces width n, even for 0, so the reader must accept padded forms and
            // not only the smallest one.
            bytes b = wire_writer().uvarint_form(v, n).take();
            ASSERT_EQ(b.size(), n);
            wire_reader r(b);
            // Starting at 1 rather than 0 means a reader that returns true without writing the
            // value fails the zero case.
            std::uint64_t back = 1;
            ASSERT_TRUE(r.uvarint(back));
            EXPECT_EQ(back, v) << n;
        }
    }
    // Two of the three bytes of the form seen in the table as "20 00 02": a truncated value must
    // throw wire_error, not return false as a null does.
    bytes cut = from_hex("20 00");
    wire_reader r(cut);
    std::uint64_t v;
    EXPECT_THROW(r.uvarint(v), wire_error);
}

// Reads include 127 in a two-byte form, which one byte cannot hold as a signed value, and a
// nine-byte value just above 2^56.
TEST(test_server_wire, svarint_takes_the_smallest_form_and_reads_signs) {
    const struct {
        const char* hex;
        std::int64_t value;
    } reads[] = {
        {"C0", -64}, {"FF", -1}, {"BF", 63}, {"80", 0}, {"40 FF", -64}, {"7F 01", 127},
        {"04 80 00 00 00 00 00 00 01", (std::int64_t(1) << 56) + 128},
    };
    for (const auto& c : reads) {
        bytes b = from_hex(c.hex);
        wire_reader r(b);
        std::int64_t v = 0;
        ASSERT_TRUE(r.svarint(v)) << c.hex;
        EXPECT_EQ(v, c.value) << c.hex;
    }
    // Signed value bits per form length, following the unsigned widths above for lengths one to
    // eight.
    const unsigned widths[] = {7, 14, 21, 28, 35, 40, 48, 56};
    for (std::size_t n = 1; n <= 8; ++n) {
        // For n=1, half is 1<<6 = 64, so -64 and 63 must take one byte; the next loop checks that
        // -65 and 64 need two.
        std::int64_t half = std::int64_t(1) << (widths[n - 1] - 1);
        for (std::int64_t v : {-half, half - 1}) {
            // svarint() picks its own form, so the size check confirms it chose the smallest one.
            bytes b = wire_writer().svarint(v).take();
            EXPECT_EQ(b.size(), n) << v;
            wire_reader r(b);
            std::int64_t back = 0;
            ASSERT_TRUE(r.svarint(back));
            EXPECT_EQ(back, v);
        }
        // One step past either end of a width must move to the next form length.
        EXPECT_EQ(svarint_size(-half - 1), n + 1);
        EXPECT_EQ(svarint_size(half), n + 1);
    }
    // The most negative 64-bit value cannot fit any eight-byte width, so it must use the nine-byte
    // form.
    EXPECT_EQ(to_hex(wire_writer().svarint(std::numeric_limits<std::int64_t>::min()).data()),
              "04 00 00 00 00 00 00 00 80");
}

// A single writer instance is chained in the dictionary and boolean cases, so the expected hex is
// the concatenation of both writes.
TEST(test_server_wire, value_encodings_match_the_examples) {
    EXPECT_EQ(to_hex(wire_writer().decimal(12345, -2).data()), "39 81 01 FE");
    EXPECT_EQ(to_hex(wire_writer().string("ABC").data()), "83 41 42 43");
    EXPECT_EQ(to_hex(wire_writer().string("").data()), "80");
    EXPECT_EQ(to_hex(wire_writer().dictionary_define(5, "EUR").dictionary_ref(5).data()), "80 85 83 45 55 52 85");
    EXPECT_EQ(to_hex(wire_writer().byte_string(from_hex("01 02 0A")).data()), "83 01 02 0A");
    EXPECT_EQ(to_hex(wire_writer().boolean(false).boolean(true).data()), "80 81");
    EXPECT_EQ(to_hex(wire_writer().uvarint_form(127, 1).data()), "FF");
}

// ---- frames

TEST(test_server_wire, frame_writer_matches_the_examples) {
    // The 300-byte payload and the 255 and 256 byte payloads test where the length header switches
    // size; the expected headers differ in length.
    bytes payload300(300, 0x5A);
    const struct {
        bytes frames;
        bytes expected;
    } cases[] = {
        {frame_message(2, from_hex("41 42 43")), from_hex("C2 03 41 42 43")},
        {frame_message(2, payload300), concat({from_hex("E2 2C 01"), payload300})},
        {frame_message(3, bytes(255, 0)), concat({from_hex("C3 FF"), bytes(255, 0)})},
        {frame_message(3, bytes(256, 0)), concat({from_hex("E3 00 01"), bytes(256, 0)})},
        {frame_message(11, from_hex("80"), frame_style{4096, false, true, 0, -1}), from_hex("CF 0B 01 80")},
        {frame_message(2, from_hex("00"), frame_style{4096, false, false, 2, -1}), from_hex("FF FF C2 01 00")},
        {frame_message(2, from_hex("00"), frame_style{4096, true, false, 0, -1}), from_hex("E2 01 00 00")},
        {frame_message(7, text_bytes("abcde"), frame_style{3, false, false, 0, 1}),
         from_hex("87 03 81 61 62 63 47 02 81 64 65")},
        {frame_message(7, text_bytes("abc"), frame_style{1, false, false, 0, 127}),
         from_hex("87 01 FF 61 07 01 FF 62 47 01 FF 63")},
        {frame_message(7, text_bytes("ab"), frame_style{1, false, false, 0, 200}),
         from_hex("87 01 48 03 61 47 01 48 03 62")},
    };
    // Both sides are compared as hex, so a failure prints readable byte dumps rather than raw
    // vectors.
    for (const auto& c : cases)
        EXPECT_EQ(to_hex(c.frames), to_hex(c.expected));
}

// The stream mixes padded headers, a split message whose parts arrive between other frames, a
// three-part 2500-byte message and a zero-length payload.
TEST(test_server_wire, frame_reader_reassembles_in_any_chunking) {
    bytes big(2500);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7);
    // The client's own way to split: 1000-byte parts, a 2-byte message id.
    bytes client_parts = frame_message(2, big, frame_style{1000, false, false, 0, 200});
    bytes stream = concat({from_hex("FF FF C2 01 00"), from_hex("87 03 81 61 62 63"), from_hex("C2 01 09"),
                           from_hex("47 02 81 64 65"), from_hex("CF 0B 01 80"), client_parts,
                           from_hex("C4 00 C6 01 81")});
    // Chunks of 1, 2 and 7 bytes split headers and payloads at many different offsets; the full
    // size feeds the stream in one call.
    for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(7), stream.size()}) {
        frame_reader reader;
        std::vector<wire_message> out;
        for (std::size_t i = 0; i < stream.size(); i += chunk)
            reader.feed(stream.data() + i, std::min(chunk, stream.size() - i), out);
        // Seven messages arrive, even though the stream holds more frames, because each multi-part
        // message counts once only after its last part.
        ASSERT_EQ(out.size(), 7u) << chunk;
        EXPECT_EQ(out[0].kind, 2u);
        EXPECT_EQ(to_hex(out[0].payload), "00");
        EXPECT_EQ(to_hex(out[1].payload), "09");
        EXPECT_EQ(out[2].kind, 7u);
        EXPECT_EQ(out[2].payload, text_bytes("abcde"));
        EXPECT_EQ(out[2].parts, 2u);
        EXPECT_EQ(out[2].message_id, 1);
        EXPECT_EQ(out[3].kind, 11u);
        EXPECT_EQ(out[4].payload, big);
        EXPECT_EQ(out[4].parts, 3u);
        EXPECT_EQ(out[4].message_id, 200);
        EXPECT_TRUE(out[5].payload.empty());  // length 0
        EXPECT_EQ(out[6].kind, 6u);
        // idle() must be true at the end, so no partial frame or open multi-part id is left in the
        // reader.
        EXPECT_TRUE(reader.idle());
    }
}

TEST(test_server_wire, frame_reader_rejects_broken_multi_part_messages) {
    for (const char* hex : {"82 03 01 41 42 43",             // id byte without 0x80 or 0x40
                            "82 01 81 41 82 01 81 42",       // second first part of id 1
                            "42 01 83 41"}) {                // last part of an unknown id
        // Each case uses a new reader, so the error comes from that input alone and not from state
        // left by an earlier case.
        bytes b = from_hex(hex);
        frame_reader reader;
        std::vector<wire_message> out;
        EXPECT_THROW(reader.feed(b.data(), b.size(), out), wire_error) << hex;
    }
}

// ---- message builders

TEST(test_server_messages, builders_follow_the_layouts) {
    // Each builder's message kind is checked along with its payload, since the same payload layout
    // could be sent under the wrong kind.
    const struct {
        message m;
        unsigned kind;
        const char* hex;
    } cases[] = {
        {logon_ok(3), server_kind::logon_response, "83 80"},
        {logon_ok(3, 1, -1, 2), server_kind::logon_response, "83 80 81 FF 82"},
        {logon_refused(3, 5, "no"), server_kind::logon_response, "83 85 82 6E 6F"},
        {logon_refused(3, 5), server_kind::logon_response, "83 85 80"},
        {logged_off(), server_kind::logged_off, "80"},
        {noop(true), server_kind::noop, ""},
        {unsubscribed(4), server_kind::unsubscribed, "84"},
        {session_terminated(std::nullopt), server_kind::session_terminated, "00"},
        {session_terminated(std::string("x"), -2), server_kind::session_terminated, "81 78 FE"},
        {reset(std::nullopt), server_kind::reset, "00"},
        {reset(-1), server_kind::reset, "FF"},
        {subscription_notice(9), server_kind::subscription_notice, "89"},
        {ping(7), server_kind::ping, "87"},
        {ping(7, 1, 2, 3), server_kind::ping, "87 81 82 83"},
        {server_hello(), server_kind::server_hello, "86 51 55 49 42 56 32 81"},
        {error_status(3, 2, "x", true), server_kind::subscribe_response, "83 82 81 78"},
        {field_set_reply(1, {{"ABC", wire_kind::string, true, false, 12, false},
                             {"PX", wire_kind::decimal, false, false, 8, false}}),
         server_kind::response, "81 80 00 83 41 42 43 47 8C 82 50 58 06 88"},
        {field_set_reply(1, {{"T", wire_kind::datetime, true, false, 8, true},
                             {"B", wire_kind::binary, false, true, 10, false}}),
         server_kind::response, "81 80 00 81 54 4F 08 88 81 42 8E 8A"},
        {table_reply(1, table{true, false, 0, std::nullopt, {{5, {wire_value::string(0, "AB")}}}}),
         server_kind::response, "81 80 80 80 81 85 81 80 82 41 42"},
        {table_reply(1, table{false, false, std::nullopt, 4294967295u, {{5, {}}, {6, {}}, {4, {}}}}, true),
         server_kind::subscribe_response, "81 80 00 00 0F FF FF FF 1F 85 80 81 80 FE 80"},
        {update(2, {{std::nullopt, 3, std::vector<wire_value>(5, wire_value::boolean(1, true)), false}}),
         server_kind::update, "82 00 65 81 81 81 81 81 81 81 81 81 81"},
        {update(2, {{17, 0, {wire_value::null(4)}, true}}), server_kind::update, "82 91 80 01 84 00"},
    };
    // The hex strings are the expected payload bytes only; framing is checked separately above.
    for (const auto& c : cases) {
        EXPECT_EQ(c.m.kind, c.kind) << c.hex;
        EXPECT_EQ(to_hex(c.m.payload), c.hex);
    }
    // 258 boolean values, each written as two bytes after a four-byte header, so the payload is 4
    // + 516 = 520 bytes.
    message many = update(1, {{1, 0, std::vector<wire_value>(258, wire_value::boolean(0, false)), false}});
    EXPECT_EQ(to_hex(bytes(many.payload.begin(), many.payload.begin() + 4)), "81 81 81 02");
    EXPECT_EQ(many.payload.size(), 4 + 258 * 2u);
}

// The same table is encoded twice, differing only in the compressed flag, so the two bodies must
// carry identical content.
TEST(test_server_messages, compressed_replies_are_zlib_streams_of_the_plain_content) {
    table t{true, true, 1000, std::nullopt, {{1, {wire_value::decimal(2, 12345, -2)}}}};
    bytes packed = table_body(t);
    t.compressed = false;
    bytes plain = table_body(t);
    // The first byte differs between the compressed and plain forms; the bytes after it must
    // inflate to exactly the plain form's bytes after it.
    ASSERT_EQ(packed[0], 0xC0);
    ASSERT_EQ(plain[0], 0x80);
    EXPECT_EQ(zlib_inflate(packed.data() + 1, packed.size() - 1), bytes(plain.begin() + 1, plain.end()));

    // 10000 repeated characters; the body is a uvarint length followed by that many compressed
    // bytes.
    std::string text(10000, 'n');
    bytes body = text_body(text);
    wire_reader r(body);
    std::uint64_t length = 0;
    ASSERT_TRUE(r.uvarint(length));
    // The length prefix must cover everything that follows it, leaving no trailing bytes.
    ASSERT_EQ(length, r.remaining());
    EXPECT_EQ(zlib_inflate(body.data() + r.consumed(), length), text_bytes(text));
}

TEST(test_server_messages, client_messages_decode_strictly) {
    logon_fields f;
    f.reqid = 1;
    f.user = "user";
    f.password_digest = std::string(40, 'A');
    f.computer_name = "pc";
    f.application_id = "app";
    f.library_id = "lib";
    // The message is decoded from the builder's own payload, passed in as a single-part message,
    // so encoder and decoder are checked against each other.
    client_message logon = decode_client_message({client_kind::logon, client_logon(f).payload, 1, -1});
    EXPECT_EQ(logon.decode_error, "");
    EXPECT_EQ(logon.logon.user, "user");
    EXPECT_EQ(logon.logon.password_digest, f.password_digest);
    EXPECT_EQ(logon.logon.library_id, "lib");

    client_message hello = decode_client_message({client_kind::hello, client_hello("svc").payload, 1, -1});
    EXPECT_EQ(hello.decode_error, "");
    EXPECT_EQ(hello.hello.version, "001");
    EXPECT_EQ(hello.hello.service, "svc");
    // The service field is kept padded: "svc" plus 27 spaces makes 30 characters.
    EXPECT_EQ(hello.hello.service_field, "svc" + std::string(27, ' '));

    client_message sub = decode_client_message({client_kind::subscribe, client_subscribe(9, "Q#fs", 1).payload, 1, -1});
    EXPECT_EQ(sub.decode_error, "");
    EXPECT_EQ(sub.request.subscrid, 9u);
    EXPECT_FALSE(sub.is_field_set_request());  // only requests fetch field sets
    EXPECT_TRUE(decode_client_message({client_kind::request, client_request(9, "Q#fs", 1).payload, 1, -1})
                    .is_field_set_request());

    // Each broken payload must set a non-empty decode_error instead of throwing, so the server can
    // report it and carry on.
    const struct {
        unsigned kind;
        const char* hex;
    } broken[] = {
        {client_kind::pong, "81 81"},           // a stray byte
        {client_kind::unsubscribe, "81 00"},    // a null subscrid
        {client_kind::request, "81 85 41"},     // the query runs past the end
        {client_kind::hello, "51 55 49 42"},    // not 39 bytes
        {1, "80"},                              // no such client kind
    };
    for (const auto& b : broken)
        EXPECT_NE(decode_client_message({b.kind, from_hex(b.hex), 1, -1}).decode_error, "") << b.hex;
}

// ---- the server over a socket

// A plain POSIX client for driving the server by hand.
class raw_client {
public:
    // A failed connect stores errno instead of asserting, so tests can expect refusals such as
    // ECONNREFUSED.
    explicit raw_client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connect_error_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    }
    ~raw_client() { ::close(fd_); }

    int connect_error() const { return connect_error_; }

    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process; the ASSERT returns only from this function.
    void send(const bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }

    // The next whole message, within the default wait.
    bool read(wire_message& m) {
        // A single recv may carry several frames or only part of one, so extra messages wait in
        // pending_ and reader_ keeps partial frames across calls.
        while (pending_.empty()) {
            std::uint8_t buf[8192];
            ssize_t n = receive(buf, sizeof buf);
            // A timeout, an error or FIN all end the read with false, so tests fail instead of
            // hanging.
            if (n <= 0)
                return false;
            std::vector<wire_message> arrived;
            reader_.feed(buf, std::size_t(n), arrived);
            for (wire_message& a : arrived)
                pending_.push_back(std::move(a));
        }
        m = std::move(pending_.front());
        pending_.pop_front();
        return true;
    }

    // How the stream ends: 0 for FIN, else the errno of the failed read.
    int read_end() {
        std::uint8_t buf[256];
        // Incoming data is discarded until the stream ends, so any messages still unread do not
        // hide how the peer closed.
        for (;;) {
            ssize_t n = receive(buf, sizeof buf);
            if (n == 0)
                return 0;
            if (n < 0)
                return errno;
        }
    }

private:
    // poll caps every wait at default_wait. On timeout errno is set to ETIMEDOUT, so read_end
    // returns that instead of blocking forever.
    ssize_t receive(std::uint8_t* buf, std::size_t size) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(default_wait.count())) != 1) {
            errno = ETIMEDOUT;
            return -1;
        }
        return ::recv(fd_, buf, size, 0);
    }

    int fd_ = -1;
    int connect_error_ = 0;
    frame_reader reader_;
    std::deque<wire_message> pending_;
};

// Hello and log-on as the client writes them, built by hand: service "svc",
// user "user", digest "AB", computer "pc1", application "ap", library "li".
const char* const hello_frame =
    "C5 27 51 55 49 42 56 32 30 30 31 73 76 63"
    " 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20";
const char* const logon_frame = "C0 15 82 81 84 75 73 65 72 82 41 42 83 70 63 31 80 82 61 70 82 6C 69";

// Both frames go in one send, so the server must separate frames that arrive together in a single
// read.
TEST(test_server_socket, answers_the_hello_and_the_logon_and_records_them) {
    test_server server;
    raw_client client(server.port());
    bytes sent = concat({from_hex(hello_frame), from_hex(logon_frame)});
    client.send(sent);

    wire_message m;
    ASSERT_TRUE(client.read(m));
    EXPECT_EQ(m.kind, server_kind::server_hello);
    EXPECT_EQ(to_hex(m.payload), "86 51 55 49 42 56 32 81");
    ASSERT_TRUE(client.read(m));
    EXPECT_EQ(m.kind, server_kind::logon_response);
    EXPECT_EQ(to_hex(m.payload), "82 80");

    // wait_logons is needed before inspecting the connection, because the logon is recorded off
    // the test thread.
    ASSERT_TRUE(server.wait_logons(1));
    auto c = server.connection_at(0);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->logged_on());
    EXPECT_EQ(c->hello().service, "svc");
    logon_fields f = c->logon();
    EXPECT_EQ(f.reqid, 2u);
    EXPECT_EQ(f.number, 1u);
    EXPECT_EQ(f.user, "user");
    EXPECT_EQ(f.password_digest, "AB");
    EXPECT_EQ(f.computer_name, "pc1");
    EXPECT_EQ(f.empty_field, "");
    EXPECT_EQ(f.application_id, "ap");
    EXPECT_EQ(f.library_id, "li");
    // received_bytes is compared only after the logon message is recorded, so both frames have
    // been stored by then.
    ASSERT_TRUE(server.wait_messages(client_kind::logon, 1));
    EXPECT_EQ(c->received_bytes(), sent);
    // Two messages are recorded: the hello and the logon.
    EXPECT_EQ(server.messages().size(), 2u);
    EXPECT_EQ(server.address("svc"), "svc@127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(server.errors().empty());
}

TEST(test_server_socket, answers_the_logon_as_configured) {
    const char* const valid_hello = "86 51 55 49 42 56 32 81";
    const struct {
        const char* name;
        std::function<void(test_server&)> setup;
        const char* server_hello;  // its payload, or nullptr for none
        unsigned kind;             // of the message after it
        const char* payload;
        bool logged_on;
    } cases[] = {
        {"refused with text", [](test_server& s) { s.refuse_logons(5, "nope"); }, valid_hello,
         server_kind::logon_response, "82 85 84 6E 6F 70 65", false},
        {"refused without text", [](test_server& s) { s.refuse_logons(5); }, valid_hello,
         server_kind::logon_response, "82 85 80", false},
        {"late", [](test_server& s) { s.set_logon_delay(milliseconds(20)); }, valid_hello,
         server_kind::logon_response, "82 80", true},
        {"bad hello", [](test_server& s) { s.set_hello_reply(hello_reply::wrong_both); },
         "86 51 55 49 42 56 31 80", server_kind::logon_response, "82 80", true},
        {"no hello", [](test_server& s) { s.set_hello_reply(hello_reply::none); }, nullptr,
         server_kind::logon_response, "82 80", true},
        // Nothing answers the log-on: the noop sent after it comes next.
        {"ignored", [](test_server& s) { s.ignore_logons(); }, valid_hello, server_kind::noop, "80", false},
    };
    // Each case gets its own server, so settings such as refusal or delay cannot leak into the
    // next case.
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        test_server server;
        t.setup(server);
        raw_client client(server.port());
        client.send(concat({from_hex(hello_frame), from_hex(logon_frame)}));
        ASSERT_TRUE(server.wait_messages(client_kind::logon, 1));
        // In the ignored case the server sends no logon reply, so a noop is sent by hand to give
        // the client something to read instead of a timeout.
        if (t.kind == server_kind::noop)
            server.connection_at(0)->send(noop());
        wire_message m;
        if (t.server_hello) {
            ASSERT_TRUE(client.read(m));
            EXPECT_EQ(m.kind, server_kind::server_hello);
            EXPECT_EQ(to_hex(m.payload), t.server_hello);
        }
        ASSERT_TRUE(client.read(m));
        EXPECT_EQ(m.kind, t.kind);
        EXPECT_EQ(to_hex(m.payload), t.payload);
        // Refused and ignored logons must leave the logon count at zero, while late or odd-hello
        // logons still count.
        if (t.logged_on)
            EXPECT_TRUE(server.wait_logons(1));
        else
            EXPECT_EQ(server.logon_count(), 0u);
    }
}

TEST(test_server_socket, hands_decoded_messages_to_the_handler_and_sends_its_answers) {
    test_server server;
    // The handler is registered before the client connects, so the first messages already reach
    // it.
    server.on_message([](connection& c, const client_message& m) {
        if (m.kind == client_kind::request)
            c.send(response(m.request.reqid, bytes(5000, 0x80)));  // over one frame: goes in parts
        if (m.kind == client_kind::subscribe)
            c.post([reqid = m.request.reqid](connection& conn) { conn.send(subscription_notice(reqid)); },
                   milliseconds(5));
    });
    raw_client client(server.port());
    // A 1001-byte request in the client's two parts under message id 5:
    // reqid 1, a 997-byte query, format 1.
    bytes query(997, 'q');
    // 3 + 997 + 1 = 1001 bytes, which the ASSERT confirms before the parts are cut.
    bytes request = concat({from_hex("81 65 0F"), query, from_hex("81")});
    ASSERT_EQ(request.size(), 1001u);
    // The first part carries bytes 0 to 999 of the request; the second part carries the final
    // byte, and a subscribe and a pong follow it in the same send.
    client.send(concat({from_hex("A2 E8 03 85"), bytes(request.begin(), request.begin() + 1000), from_hex("42 01 85 81"),
                        from_hex("C3 05 83 81 51 83 81"), from_hex("C6 01 87")}));

    wire_message m;
    ASSERT_TRUE(client.read(m));
    EXPECT_EQ(m.kind, server_kind::response);
    EXPECT_EQ(m.parts, 2u);
    EXPECT_EQ(m.payload, concat({from_hex("81 80"), bytes(5000, 0x80)}));
    ASSERT_TRUE(client.read(m));
    EXPECT_EQ(m.kind, server_kind::subscription_notice);
    EXPECT_EQ(to_hex(m.payload), "83");

    client_message got;
    // The decoded request must report both parts and message id 5, showing that the server
    // rejoined the split message before decoding it.
    ASSERT_TRUE(server.wait_message(client_kind::request, 1, got));
    EXPECT_EQ(got.parts, 2u);
    EXPECT_EQ(got.message_id, 5);
    EXPECT_EQ(got.request.reqid, 1u);
    EXPECT_EQ(got.request.query, std::string(query.begin(), query.end()));
    EXPECT_EQ(got.request.format, 1u);
    ASSERT_TRUE(server.wait_message(client_kind::subscribe, 1, got));
    EXPECT_EQ(got.request.query, "Q");
    EXPECT_EQ(got.request.subscrid, 3u);
    ASSERT_TRUE(server.wait_messages(client_kind::pong, 1));
    EXPECT_EQ(server.messages(client_kind::pong)[0].request.reqid, 7u);
    EXPECT_TRUE(server.errors().empty());
}

TEST(test_server_socket, reports_malformed_client_messages) {
    test_server server;
    raw_client client(server.port());
    client.send(from_hex("C6 02 81 81"));  // a pong with a stray byte: reported, connection kept
    ASSERT_TRUE(server.wait_messages(client_kind::pong, 1));
    EXPECT_EQ(server.errors().size(), 1u);
    EXPECT_TRUE(server.connection_at(0)->is_open());
    client.send(from_hex("82 03 01"));  // broken framing: reported, connection closed
    // The server closes with FIN, not a reset, after broken framing.
    EXPECT_EQ(client.read_end(), 0);
    EXPECT_TRUE(server.wait_until([&] { return server.errors().size() == 2; }));
}

TEST(test_server_socket, drops_refuses_and_counts_connections) {
    test_server server;
    {
        raw_client client(server.port());
        // The close must happen only after the server has accepted the connection, or
        // connection_at(0) would not exist.
        ASSERT_TRUE(server.wait_connections(1));
        server.connection_at(0)->close();
        EXPECT_FALSE(server.connection_at(0)->is_open());
        EXPECT_EQ(client.read_end(), 0);
    }
    {
        raw_client client(server.port());
        ASSERT_TRUE(server.wait_connections(2));
        // reset() aborts the connection, so the client reads ECONNRESET rather than FIN.
        server.connection_at(1)->reset();
        EXPECT_EQ(client.read_end(), ECONNRESET);
    }
    // In close and reset modes the server accepts and then ends each connection at once, yet those
    // connections still count, which gives 4.
    server.set_accept_mode(accept_mode::close);
    {
        raw_client client(server.port());
        EXPECT_EQ(client.read_end(), 0);
    }
    server.set_accept_mode(accept_mode::reset);
    {
        raw_client client(server.port());
        EXPECT_EQ(client.read_end(), ECONNRESET);
    }
    EXPECT_EQ(server.connection_count(), 4u);

    server.set_accept_mode(accept_mode::hold);
    // In hold mode connect succeeds in the listen backlog without being accepted; serving again
    // accepts it as the fifth connection.
    raw_client held(server.port());  // completes in the backlog
    EXPECT_EQ(held.connect_error(), 0);
    server.set_accept_mode(accept_mode::serve);
    ASSERT_TRUE(server.wait_connections(5));
    EXPECT_TRUE(server.connection_at(4)->is_open());

    server.stop_listening();
    // The temporary client is destroyed at the end of the statement; with the listener stopped its
    // connect is refused.
    EXPECT_EQ(raw_client(server.port()).connect_error(), ECONNREFUSED);
    server.resume_listening();
    raw_client again(server.port());
    EXPECT_EQ(again.connect_error(), 0);
    ASSERT_TRUE(server.wait_connections(6));

    {
        raw_client leaving(server.port());
        ASSERT_TRUE(server.wait_connections(7));
    }
    // Leaving the block closes the client, and the server must notice that close on its side.
    EXPECT_TRUE(server.connection_at(6)->wait_closed());

    // The held connection still works after the listener was stopped and resumed.
    held.send(from_hex("C6 01 81"));
    ASSERT_TRUE(server.wait_messages(client_kind::pong, 1));
    // close_all must leave no open connections, including the held one.
    server.close_all();
    EXPECT_EQ(server.open_connections(), 0u);
    EXPECT_TRUE(server.errors().empty());
}

TEST(test_server_socket, streams_pre_encoded_frames_whole) {
    test_server server;
    raw_client client(server.port());
    ASSERT_TRUE(server.wait_connections(1));
    bytes block;
    for (std::uint64_t i = 0; i < 10; ++i)
        append_message(block, server_kind::update, update(1, {{i, 1, {wire_value::integer(0, i)}, false}}).payload);
    auto c = server.connection_at(0);
    // More than the socket buffers hold, so the writer waits for room.
    const std::size_t times = 20000;
    // stream blocks while the socket buffers are full, so it runs on its own thread while this
    // thread reads.
    std::thread writer([&] { EXPECT_TRUE(c->stream(block, times)); });
    std::size_t updates = 0;
    wire_message m;
    // The loop also stops on a read failure, so a stalled writer shows up as a wrong count instead
    // of a hang.
    while (updates < 10 * times && client.read(m))
        updates += m.kind == server_kind::update ? 1 : 0;
    writer.join();
    // 10 updates times 20000 repeats makes 200000 messages, and bytes_sent must equal the block
    // size times 20000.
    EXPECT_EQ(updates, 10 * times);
    EXPECT_EQ(c->bytes_sent(), block.size() * times);
}

}  // namespace
}}}
