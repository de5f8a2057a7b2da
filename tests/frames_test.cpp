/*
 * Exercises the client's frame layer in both directions. Incoming byte streams are parsed into
 * frames, and multi-part messages are reassembled under size and memory bounds. Outgoing messages
 * are written over a loopback socket as one frame or as numbered parts. frame_session records each
 * message the parser dispatches, and feed_in_chunks replays one stream under several chunkings so
 * that both whole and split frames are covered. The frames_test fixture owns a client plus a
 * recording logger and event sink that tests inspect after feeding. write_test adds a connected
 * TCP peer whose bytes are decoded by read_frames, a separate reader of the same wire format, and
 * some tests shrink session limits with lowered_bound for their scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "client/traffic_statistics.h"
#include "session/limits.h"
#include "session/session_impl.h"
#include "support/lowered_bound.h"
#include "support/sanitized_allocator.h"
#include "support/session_fixture.h"
#include "support/wire.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using t::cat;
using t::from_hex;
using bytes = std::vector<std::uint8_t>;
using boost::asio::ip::tcp;

// Builds a deterministic payload in which the seed shifts every byte, so payloads of different
// messages compare unequal. The cast wraps values mod 256; for example, i = 0 and seed = 1 give 0
// + 13 + 1 = 14.
bytes pattern(std::size_t n, unsigned seed = 0) {
    bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed * 13 + 1);
    return out;
}

// One dispatched message: its kind and an owned copy of its payload. Equality compares both, so
// EXPECT_EQ on vectors of messages checks content and order together.
struct message {
    unsigned kind;
    bytes payload;
    bool operator==(const message& other) const { return kind == other.kind && payload == other.payload; }
};

// gtest uses this to print values in failure output. It shows the size and at most the first 8
// bytes, so a 4096-byte payload doesn't flood the log.
std::ostream& operator<<(std::ostream& out, const message& m) {
    out << "{kind " << m.kind << ", " << m.payload.size() << " bytes:";
    for (std::size_t i = 0; i < m.payload.size() && i < 8; ++i) out << ' ' << unsigned(m.payload[i]);
    return out << "}";
}

// Event sink for the tests. on_error stores "code text" and the server it named, under the mutex.
// disconnected is atomic because write tests can report from several writer threads. Every other
// callback is ignored.
struct recording_events : isession_events {
    // The stored form, such as "-1 Protocol error: mid", is exactly what the tests compare
    // against, so the code and text must keep this spacing.
    void on_error(isession*, const server_entry* server, int code, const char* text) override {
        std::lock_guard<std::mutex> guard(lock);
        errors.push_back(std::to_string(code) + " " + text);
        error_server = server;
    }
    void on_connecting(isession*, const server_entry*, bool) override {}
    void on_logged_on(isession*, const server_entry*, bool) override {}
    void on_disconnected(isession*) override { ++disconnected; }
    void on_terminated(isession*, int, const char*) override {}
    void on_ping(isession*, std::int64_t, std::int64_t, std::int64_t) override {}

    std::mutex lock;
    std::vector<std::string> errors;
    const server_entry* error_server = nullptr;
    std::atomic<int> disconnected{0};
};

// Records what the frame layer hands on instead of acting on it.
class frame_session : public t::offline_session {
public:
    frame_session(client_impl& client, isession_events* events) : offline_session(client, events) {}
    // Calls release_message_parts so that buffers still held by unfinished messages are handed
    // back before the base session is destroyed.
    ~frame_session() override { release_message_parts(); }

    // Copies the payload into an owned vector first, then runs on_dispatch. Because the copy comes
    // first, a message is recorded even when the hook throws. Tests use the hook to inspect the
    // session mid-parse, set closing, or throw.
    void dispatch_message(unsigned kind, message_buffer& m) override {
        messages.push_back({kind, bytes(m.data(), m.data() + m.size())});
        if (on_dispatch) on_dispatch(kind);
    }
    // One unsplit call into the parser, for tests that need no chunking.
    void feed(const bytes& stream) { parse_frames(stream.data(), stream.size()); }

    std::vector<message> messages;
    std::function<void(unsigned)> on_dispatch;
};

// Ways of cutting one stream into chunks. Frames that lie whole in a chunk
// and frames cut by a chunk's end take different paths through the parser.
enum class chunking { whole, bytewise, random1, random2 };
const chunking all_chunkings[] = {chunking::whole, chunking::bytewise, chunking::random1, chunking::random2};

// Labels used in SCOPED_TRACE, so a failure names the chunking that produced it.
const char* name_of(chunking c) {
    switch (c) {
    case chunking::whole: return "whole";
    case chunking::bytewise: return "one byte per chunk";
    case chunking::random1: return "random chunks of 1 to 7 bytes";
    default: return "random chunks of 1 to 300 bytes";
    }
}

// Replays one stream through parse_frames. "whole" uses a single call. The other modes cut the
// stream into pieces, so the parser must keep partial-frame state between calls.
void feed_in_chunks(session_impl& session, const bytes& stream, chunking how) {
    if (how == chunking::whole) {
        session.parse_frames(stream.data(), stream.size());
        return;
    }
    // The fixed seeds (1 and 2) make the random chunk boundaries the same on every run, so a
    // failure can be reproduced.
    std::mt19937 random(how == chunking::random1 ? 1 : 2);
    for (std::size_t at = 0; at < stream.size();) {
        std::size_t n = how == chunking::bytewise ? 1
                        : how == chunking::random1
                            ? std::uniform_int_distribution<std::size_t>(1, 7)(random)
                            : std::uniform_int_distribution<std::size_t>(1, 300)(random);
        // Clamps the last chunk to the bytes that remain. For example, 5 bytes left and a drawn
        // size of 7 gives a chunk of 5.
        n = std::min(n, stream.size() - at);
        // Each chunk in a block of its own size, as a socket read would leave it.
        bytes chunk(stream.begin() + static_cast<std::ptrdiff_t>(at),
                    stream.begin() + static_cast<std::ptrdiff_t>(at + n));
        // The chunk vector is freed after this call. The parser therefore cannot keep pointers
        // into it and must copy any partial frame it holds.
        session.parse_frames(chunk.data(), chunk.size());
        at += n;
    }
}

// Keeps the error lines (level 3) that reach the host's logger.
struct recording_logger : ilogger {
    // Any level other than 3 is dropped. The mutex guards the vector against log calls from
    // several threads.
    void log(int level, const char* text) override {
        std::lock_guard<std::mutex> guard(lock);
        if (level == 3) errors.push_back(text);
    }
    bool is_debug_enabled() override { return false; }

    std::mutex lock;
    std::vector<std::string> errors;
};

// The prefix the client puts ahead of a session's log lines: "#", the formatted address of the
// session as an isession, then a space. Tests build their expected log lines with it.
std::string session_prefix(const session_impl& session) {
    return "#" + format_address(static_cast<const isession*>(&session)) + " ";
}

// Base fixture. The logger is installed in the constructor and removed in the destructor. Members
// are destroyed in reverse order (events, client, then logger), so the logger outlives the client
// that points to it.
class frames_test : public ::testing::Test {
protected:
    frames_test() { client.set_logger(&logger); }
    ~frames_test() override { client.set_logger(nullptr); }

    // Every session made here shares the fixture's client and event sink, so the recorders gather
    // output from all sessions of a test.
    std::unique_ptr<frame_session> make_session() { return std::make_unique<frame_session>(client, &events); }

    recording_logger logger;
    client_impl client{nullptr, false};
    recording_events events;
};

TEST_F(frames_test, frames_and_multi_part_messages_arrive_whole_in_any_chunking) {
    const bytes p300 = pattern(300), p4096 = pattern(4096, 1), p256 = pattern(256, 2);
    // Frame headers decode as read_frames does. "C2 03 41 42 43" has both 0xC0 bits set, so it is
    // a whole frame with no id: kind 2, length 3. "CF 0B" has kind 15, which takes kind 11 from
    // the next byte. "E2 2C 01" has 0x20 set, so its length is 0x012C = 300. "87 03 81" is a first
    // part of kind 7 with id 1, and "47 ... 81" is the last part for id 1.
    const struct {
        const char* name;
        bytes stream;
        std::vector<message> expected;
    } cases[] = {
        {"complete frame", from_hex("C2 03 41 42 43"), {{2, from_hex("41 42 43")}}},
        {"fillers are skipped", from_hex("FF FF C2 01 00"), {{2, from_hex("00")}}},
        {"extended kind", from_hex("CF 0B 01 80"), {{11, from_hex("80")}}},
        {"2-byte length", cat({from_hex("E2 2C 01"), p300}), {{2, p300}}},
        {"largest frame", cat({from_hex("E2 00 10"), p4096}), {{2, p4096}}},
        {"parts with a complete frame between",
         from_hex("87 03 81 61 62 63  C2 01 99  47 02 81 64 65"),
         {{2, from_hex("99")}, {7, from_hex("61 62 63 64 65")}}},
        {"the first part's kind wins", from_hex("87 02 81 61 62  43 01 81 63"), {{7, from_hex("61 62 63")}}},
        {"middle parts and fillers between frames",
         from_hex("83 01 82 41  FF  03 01 82 42  FF FF  43 01 82 43"),
         {{3, from_hex("41 42 43")}}},
        {"two messages interleaved",
         from_hex("83 01 81 41  85 01 82 42  43 01 81 43  45 01 82 44"),
         {{3, from_hex("41 43")}, {5, from_hex("42 44")}}},
        {"long parts with extended kinds",
         cat({from_hex("AF 0C 00 01 85"), p256, from_hex("4F 0D 01 85 FF")}),
         {{12, cat({p256, from_hex("FF")})}}},
        {"an id is free again once its message ended",
         from_hex("81 01 80 41  41 01 80 42  81 01 80 43  41 01 80 44"),
         {{1, from_hex("41 42")}, {1, from_hex("43 44")}}},
    };
    // Each case runs on a fresh session under every chunking, so one stream is checked whole, byte
    // by byte, and in random cuts.
    for (const auto& c : cases) {
        for (chunking how : all_chunkings) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(how));
            auto session = make_session();
            feed_in_chunks(*session, c.stream, how);
            EXPECT_EQ(session->messages, c.expected);
            EXPECT_TRUE(session->disconnects.empty());
            // A message that has been delivered must hold no reassembly buffer, whichever chunking
            // brought it.
            EXPECT_TRUE(session->message_parts.empty()) << "every reassembly buffer goes back to the pool";
        }
    }
    // Checked once after every case and chunking, since the fixture's event sink gathers errors
    // from all sessions.
    EXPECT_TRUE(events.errors.empty());
}

TEST_F(frames_test, protocol_errors_report_disconnect_and_stop_the_parser_until_the_next_connection) {
    // "82 03 41 02" carries an id byte without 0x80, which is the 2-byte form (1 | 2 << 6 = 129);
    // a received 2-byte id is expected to be rejected. "C2 00" has length 0. "E2 01 10" gives
    // 0x1001 = 4097, one byte over a 4096-byte frame buffer. Where line is null, no level-3 log
    // line is expected.
    const struct {
        const char* name;
        bytes stream;
        const char* text;
        const char* line;  // the error's own log line, after the session
    } cases[] = {
        {"2-byte message id", from_hex("82 03 41 02 61 62 63"), "Protocol error: mid", nullptr},
        {"duplicate first part", from_hex("82 01 81 41  82 01 81 42"), "Protocol error: duplicate message id received",
         "Protocol error: duplicate message id received: 1"},
        {"last part of an unknown message", from_hex("42 01 81 41"),
         "Protocol error: message part for unknown message received",
         "Protocol error: message part for unknown message received: 1"},
        {"middle part of an unknown message", from_hex("82 01 81 41  02 01 82 42"),
         "Protocol error: message part for unknown message received",
         "Protocol error: message part for unknown message received: 2"},
        {"empty frame", from_hex("C2 00"), "Protocol error: frame length", nullptr},
        {"empty frame, 2-byte length", from_hex("E2 00 00"), "Protocol error: frame length", nullptr},
        {"empty part", from_hex("82 00"), "Protocol error: frame length", nullptr},
        {"frame longer than the frame buffer", cat({from_hex("E2 01 10"), pattern(4097)}),
         "Protocol error: frame length", nullptr},
    };
    for (const auto& c : cases) {
        for (chunking how : all_chunkings) {
            SCOPED_TRACE(std::string(c.name) + ", " + name_of(how));
            // The fixture's recorders are shared by all cases, so they are cleared before each run
            // so that only this run's output is compared.
            events.errors.clear();
            logger.errors.clear();
            auto session = make_session();
            // A frame before the fault is delivered; one after it in the same
            // chunk, and later chunks of the broken stream, are not.
            feed_in_chunks(*session, cat({from_hex("C2 01 11"), c.stream, from_hex("C2 01 55")}), how);
            // Fed separately after the fault, this frame must still be ignored: the parser stays
            // stopped across calls, not only for the rest of the faulty chunk.
            session->feed(from_hex("C2 01 66"));
            EXPECT_EQ(session->messages, (std::vector<message>{{2, from_hex("11")}}));
            EXPECT_EQ(events.errors, std::vector<std::string>{std::string("-1 ") + c.text});
            // The error must name the session's first server entry.
            EXPECT_EQ(events.error_server, &session->servers[0]);
            EXPECT_EQ(session->disconnects, std::vector<std::string>{"Protocol error"});
            const std::vector<std::string> lines =
                c.line ? std::vector<std::string>{session_prefix(*session) + c.line} : std::vector<std::string>{};
            EXPECT_EQ(logger.errors, lines);

            // Resetting the parser is what the next connection does. After it, frames are
            // delivered again, which shows the stop lasts only until then.
            session->reset_frame_parser();
            session->feed(from_hex("C2 01 77"));
            EXPECT_EQ(session->messages.back(), (message{2, from_hex("77")}));
        }
    }
}

// A host whose on_error throws must not break the session. The feed must not throw, the disconnect
// must still be recorded, and is_in_callback must be false afterwards. "42 01 81 41" is a last
// part for id 1, which was never opened.
TEST_F(frames_test, a_host_that_throws_from_on_error_still_sees_the_connection_dropped) {
    struct throwing_events : recording_events {
        void on_error(isession*, const server_entry*, int, const char*) override { throw std::runtime_error("host"); }
    } host;
    frame_session session(client, &host);
    EXPECT_NO_THROW(session.feed(from_hex("42 01 81 41")));
    EXPECT_EQ(session.disconnects, std::vector<std::string>{"Protocol error"});
    EXPECT_FALSE(session.is_in_callback());
}

TEST_F(frames_test, a_message_may_grow_to_the_limit_but_not_past_it) {
    // The limit lowered to a few MiB: the rule is the same at any size.
    const t::lowered_bound limit(limits::in_force::message_bytes, 6u << 20);
    // "23 00 10 81" is a middle part (neither 0x80 nor 0x40), kind 3, with a 2-byte length of
    // 0x1000 = 4096, for id 1.
    const bytes middle = cat({from_hex("23 00 10 81"), pattern(4096, 3)});
    const std::size_t frames_at_limit = limits::in_force::message_bytes / 4096;

    auto at_limit = make_session();
    at_limit->feed(cat({from_hex("A3 00 10 81"), pattern(4096, 3)}));
    for (std::size_t i = 2; i < frames_at_limit; ++i) at_limit->feed(middle);
    at_limit->feed(cat({from_hex("63 00 10 81"), pattern(4096, 3)}));
    ASSERT_EQ(at_limit->messages.size(), 1u);
    EXPECT_EQ(at_limit->messages[0].payload.size(), limits::in_force::message_bytes.load());
    EXPECT_TRUE(at_limit->disconnects.empty());
    at_limit->messages.clear();

    auto past = make_session();
    past->feed(cat({from_hex("A3 00 10 81"), pattern(4096, 3)}));
    // The first frame plus 1535 middle frames already hold the whole limit, so the single byte of
    // the following last part takes the message past it.
    for (std::size_t i = 1; i < frames_at_limit; ++i) past->feed(middle);
    ASSERT_EQ(past->message_parts.size(), 1u);
    // The block's capacity is read before the overflow, because the error releases the part and
    // the capacity could not be read afterwards.
    const std::uint64_t held = past->message_parts.begin()->second->capacity;
    past->feed(from_hex("43 01 81 FF"));
    EXPECT_TRUE(past->messages.empty());
    EXPECT_EQ(events.errors, std::vector<std::string>{"-1 Protocol error: message too large"});
    EXPECT_EQ(past->disconnects, std::vector<std::string>{"Protocol error"});
    EXPECT_TRUE(past->message_parts.empty());
    // Its block, the size of the limit, went back to the heap and not to the
    // pool: this owner's next pool buffer is new.
    EXPECT_EQ(held, limits::in_force::message_bytes.load());
    // Acquiring for the same owner must give a buffer of just one granule. A 6 MiB buffer back
    // from the pool would show the block had been kept.
    pooled_buffer* buffer = client.get_buffer_pool().acquire(past.get(), 1);
    EXPECT_EQ(buffer->capacity, pooled_buffer::granule);
    client.get_buffer_pool().release(past.get(), buffer);
}

TEST_F(frames_test, a_sound_server_may_keep_all_128_message_ids_open) {
    // Replies of about 1 KB in two parts each, all 128 ids interleaved: what
    // their blocks hold stays far below the bound, and every one arrives.
    auto session = make_session();
    std::vector<message> expected;
    bytes stream;
    // The one-byte id form carries 7 bits, so ids 0 to 127 are every id a server can hold open in
    // that form. All first parts are sent before any last part.
    for (int id = 0; id < 128; ++id) {
        const bytes first = pattern(600, static_cast<unsigned>(id));
        t::append_frame(stream, t::frame_first, 5, first.data(), first.size(), id);
    }
    for (int id = 0; id < 128; ++id) {
        const bytes last = pattern(500, static_cast<unsigned>(id) + 1000);
        t::append_frame(stream, t::frame_last, 5, last.data(), last.size(), id);
        expected.push_back({5, cat({pattern(600, static_cast<unsigned>(id)), last})});
    }
    // Runs on the first delivery only, when 127 messages are still open. Their blocks must total
    // at most 2 MiB, which is about 1100 bytes each rounded up to modest blocks.
    session->on_dispatch = [&](unsigned) {
        if (session->messages.size() != 1) return;
        std::uint64_t held = 0;
        for (const auto& part : session->message_parts) held += part.second->capacity;
        EXPECT_LE(held, std::uint64_t(2) << 20) << "the open messages hold a few KB each";
    };
    // One session is reused for every chunking. messages is cleared each time, and each pass must
    // leave no part open, or the next pass would meet duplicate ids.
    for (chunking how : all_chunkings) {
        SCOPED_TRACE(name_of(how));
        session->messages.clear();
        feed_in_chunks(*session, stream, how);
        EXPECT_EQ(session->messages, expected);
        EXPECT_TRUE(session->disconnects.empty());
        EXPECT_TRUE(session->message_parts.empty());
    }
    EXPECT_TRUE(events.errors.empty());
}

TEST_F(frames_test, messages_under_reassembly_share_one_bound_per_session) {
    // Two unfinished messages of half the bound each fit; one byte more on
    // either does not, and nothing of them stays. The bound lowered to a
    // few MiB: the rule is the same at any size.
    const t::lowered_bound bound(limits::in_force::reassembly_bytes, 8u << 20);
    // With the bound at 8 MiB, frames_each is (8 << 20) / 2 / 4096 = 1024. Ids 1 and 2 (0x81,
    // 0x82) each get 1024 frames of 4096 bytes, which is 4 MiB each and exactly the bound
    // together.
    const std::size_t frames_each = limits::in_force::reassembly_bytes / 2 / 4096;
    auto session = make_session();
    for (std::uint8_t id : {0x81, 0x82}) {
        session->feed(cat({from_hex("A3 00 10"), bytes{id}, pattern(4096, 3)}));
        for (std::size_t i = 1; i < frames_each; ++i) session->feed(cat({from_hex("23 00 10"), bytes{id}, pattern(4096, 3)}));
    }
    ASSERT_EQ(session->message_parts.size(), 2u);
    EXPECT_TRUE(session->disconnects.empty());
    // A one-byte middle part for id 2 takes the total past the bound. That message's part is
    // dropped at once, leaving the id 1 part until the connection closes.
    session->feed(from_hex("03 01 82 FF"));
    EXPECT_EQ(events.errors, std::vector<std::string>{"-1 Protocol error: too much data under reassembly"});
    EXPECT_EQ(session->disconnects, std::vector<std::string>{"Protocol error"});
    EXPECT_EQ(session->message_parts.size(), 1u);  // the rest goes with the connection's close
    EXPECT_TRUE(session->messages.empty());
}

TEST_F(frames_test, unfinished_messages_count_the_buffers_they_hold_not_the_bytes_they_got) {
    // A server leaves a few one-byte messages open while large buffers go
    // back to the pool: a table inflated past the pool's size for reuse, or
    // a long message reassembled whole. What the open messages hold stays
    // within the bound, and so sound rounds like these never reach it.
    const bytes inflated = t::zlib_zeros(12);
    // 12 MiB / 4096 gives 3072 frames on id 127. The first frame has frame_first, the 3072nd has
    // frame_last, and the rest carry no part flags.
    const bytes long_message = [] {
        const std::size_t frames = (12u << 20) / 4096;
        bytes out;
        const bytes payload = pattern(4096, 5);
        for (std::size_t i = 0; i < frames; ++i) {
            const std::uint8_t flags = i == 0 ? t::frame_first : i + 1 == frames ? t::frame_last : 0;
            t::append_frame(out, flags, 10, payload.data(), payload.size(), 127);
        }
        return out;
    }();
    // Opens a one-byte message of kind 3: header 0x83 (first part), length 1, then the id with
    // 0x80 for the one-byte form.
    auto open_part = [](frame_session& s, int id) {
        s.feed(bytes{0x83, 0x01, static_cast<std::uint8_t>(0x80 | id), 0x41});
    };
    struct variant {
        const char* name;
        std::function<void(frame_session&, int round)> round;
    };
    const variant variants[] = {
        {"two open parts, then a table inflated into a pooled buffer",
         [&](frame_session& s, int round) {
             open_part(s, 2 * round);
             open_part(s, 2 * round + 1);
             bytes copy = inflated;
             message_buffer msg(copy.data(), copy.size(), copy.size());
             pooled_buffer* out = nullptr;
             std::uint64_t length = 0;
             ASSERT_TRUE(s.inflate_table(msg, 0, out, length));
             EXPECT_EQ(length, 12u << 20);
             client.get_buffer_pool().release(&s, out);
         }},
        {"an open part, then a 12 MiB message reassembled whole",
         [&](frame_session& s, int round) {
             open_part(s, round);
             s.feed(long_message);
             ASSERT_EQ(s.messages.size(), 1u);
             s.messages.clear();
         }},
    };
    for (const variant& v : variants) {
        SCOPED_TRACE(v.name);
        auto session = make_session();
        // Eight rounds per variant. After each round the blocks of the open one-byte messages must
        // total at most 1 MiB, however large the buffers that went back to the pool.
        for (int round = 0; round < 8; ++round) {
            v.round(*session, round);
            std::uint64_t held = 0;
            for (const auto& part : session->message_parts) held += part.second->capacity;
            EXPECT_LE(held, std::uint64_t(1) << 20) << "round " << round;
        }
        EXPECT_TRUE(session->disconnects.empty());
        EXPECT_TRUE(events.errors.empty());
    }

    // A block grows ahead of its bytes: 516 KiB of a message take a block of
    // 1 MiB. Eight such messages hold the whole (lowered) bound, the ninth
    // passes it, while all of them together got little more than half.
    const t::lowered_bound bound(limits::in_force::reassembly_bytes, 8u << 20);
    auto session = make_session();
    // 512 KiB / 4096 + 1 = 129 frames, or 528,384 bytes (516 KiB) per message. This is just past
    // 512 KiB, so each block is expected to grow to 1 MiB.
    const std::size_t frames_each = (512u << 10) / 4096 + 1;
    const bytes payload = pattern(4096, 7);
    std::uint64_t got = 0;
    int grown = 0;
    // Both loops stop at the first recorded disconnect, so nothing is fed after the error.
    for (int id = 0; id < 16 && session->disconnects.empty(); ++id) {
        for (std::size_t i = 0; i < frames_each && session->disconnects.empty(); ++i) {
            bytes frame;
            t::append_frame(frame, i == 0 ? t::frame_first : 0, 5, payload.data(), payload.size(), id);
            session->feed(frame);
            got += payload.size();
        }
        if (session->disconnects.empty()) {
            EXPECT_EQ(session->message_parts.at(id)->capacity, std::uint64_t(1) << 20);
            ++grown;
        }
    }
    // Eight blocks of 1 MiB fill the 8 MiB bound, and the ninth message fails while it grows. got
    // is at most 8 × 516 KiB plus under 516 KiB of the ninth, about 4.5 MiB, below 60% of 8 MiB
    // (4.8 MiB).
    EXPECT_EQ(grown, 8);
    EXPECT_LT(got, limits::in_force::reassembly_bytes * 6 / 10);
    EXPECT_EQ(events.errors, std::vector<std::string>{"-1 Protocol error: too much data under reassembly"});
    EXPECT_EQ(session->disconnects, std::vector<std::string>{"Protocol error"});
    EXPECT_TRUE(session->messages.empty());
}

// Sixteen interleaved messages of 420,000 bytes, one id each, cut into
// 4000-byte parts: the parts before their last ones, and the last ones.
// Open messages that hold exactly 8 MiB of blocks: 64 of 6000 bytes (blocks
// of 8 KiB), opened first, and 15 of 420,000 bytes (blocks of 512 KiB), all
// cut into parts of 4000 bytes: the parts before their last ones, and the
// last ones.
struct open_messages {
    // blocks is 64 × 8 KiB + 15 × 512 KiB = 512 KiB + 7680 KiB = 8 MiB. 105 parts of 4000 bytes
    // make the 420,000 bytes of each large message.
    static constexpr int small = 64, large = 15;
    static constexpr std::size_t part = 4000, large_parts = 105;
    static constexpr std::uint64_t blocks = small * (8u << 10) + large * (512u << 10);
    bytes unfinished, lasts;
    // The small messages use ids 15 to 78 and are opened first. Then 104 rounds interleave one
    // part for each large id 0 to 14, leaving only the last parts for lasts. Every id fits the
    // one-byte form.
    open_messages() {
        const bytes payload = pattern(part, 9);
        for (int id = large; id < large + small; ++id)
            t::append_frame(unfinished, t::frame_first, 5, payload.data(), payload.size(), id);
        for (std::size_t i = 0; i + 1 < large_parts; ++i)
            for (int id = 0; id < large; ++id)
                t::append_frame(unfinished, i == 0 ? t::frame_first : 0, 5, payload.data(), payload.size(), id);
        // A large message's last part has 4000 bytes, giving 105 × 4000 in all. A small message's
        // last part has 2000 bytes, giving 4000 + 2000 = 6000.
        for (int id = 0; id < large + small; ++id)
            t::append_frame(lasts, t::frame_last, 5, payload.data(), id < large ? part : 2000, id);
    }
};

TEST_F(frames_test, whether_messages_fit_the_reassembly_bound_does_not_depend_on_the_messages_before) {
    // Open messages whose blocks hold the whole (lowered) bound all arrive,
    // and one more opened beside them passes it, whatever the session put
    // together before (the first of them may take over its block).
    const t::lowered_bound bound(limits::in_force::reassembly_bytes, 8u << 20);
    const open_messages open;
    // Ties the arithmetic in open_messages to the lowered bound. If either changes, this fails
    // before the cases run.
    ASSERT_EQ(open_messages::blocks, limits::in_force::reassembly_bytes.load());
    const struct {
        const char* name;
        std::size_t earlier;  // bytes of one message before them, 0 for none
    } cases[] = {
        {"a new session", 0},
        {"after a message of 6 KB", 6000},
        {"after a message of 20 KB", 20000},
        {"after a message of 1.1 MB", 1100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool one_more : {false, true}) {
            events.errors.clear();
            auto session = make_session();
            if (c.earlier != 0) {
                t::frame_style style;
                style.message_id = 3;
                // The earlier message uses id 3, which large message 3 opens again later, so that
                // id must be free once the earlier message ends.
                session->feed(t::frame_message(5, pattern(c.earlier, 1), style));
                ASSERT_EQ(session->messages.size(), 1u);
                session->messages.clear();
            }
            session->feed(open.unfinished);
            EXPECT_TRUE(session->disconnects.empty());
            if (!one_more) {
                session->feed(open.lasts);
                EXPECT_EQ(session->messages.size(), std::size_t(open_messages::small + open_messages::large));
                EXPECT_TRUE(session->disconnects.empty());
                EXPECT_TRUE(events.errors.empty());
            } else {
                // "85 01 E4 41" opens a message of kind 5 with one byte under id 0x64 = 100, which
                // is beyond ids 0 to 78. It needs a new block on top of the full 8 MiB.
                session->feed(from_hex("85 01 E4 41"));
                EXPECT_EQ(events.errors, std::vector<std::string>{"-1 Protocol error: too much data under reassembly"});
                EXPECT_EQ(session->disconnects, std::vector<std::string>{"Protocol error"});
            }
        }
    }
}

TEST_F(frames_test, a_delivered_message_leaves_its_session_little_for_the_next) {
    // What a session keeps between messages is held for as long as its
    // connection lasts, by every session of the client.
    for (const std::size_t size : {std::size_t(6000), std::size_t(40000), std::size_t(1500000)}) {
        SCOPED_TRACE(size);
        auto session = make_session();
        t::frame_style style;
        style.message_id = 9;
        session->feed(t::frame_message(5, pattern(size, 2), style));
        ASSERT_EQ(session->messages.size(), 1u);
        EXPECT_TRUE(session->message_parts.empty());
        // spare_block is the only storage a session may keep once no message is open. At most 32
        // KiB is allowed, even after a 1.5 MB message.
        const std::uint64_t kept = session->spare_block ? session->spare_block->capacity : 0;
        EXPECT_LE(kept, std::uint64_t(32) << 10);
    }
}

TEST_F(frames_test, a_stream_of_multi_part_messages_allocates_no_block_after_the_first) {
    // Updates of 10 KB in three parts each, one after the other, as a feed
    // of wide updates sends them.
    static std::atomic<int> allocated;
    allocated = 0;
    // The hook is cleared before the checks, so allocations made later by this or other tests are
    // not counted.
    session_impl::reassembly_block_allocated_for_tests = [] { ++allocated; };
    auto session = make_session();
    t::frame_style style;
    style.message_id = 4;
    const bytes message = t::frame_message(5, pattern(10000, 3), style);
    session->feed(message);
    const int first = allocated.load();
    for (int i = 0; i < 50; ++i) session->feed(message);
    session_impl::reassembly_block_allocated_for_tests = nullptr;
    EXPECT_EQ(session->messages.size(), 51u);
    // The first message must allocate at least once, so that an equal count afterwards shows reuse
    // rather than a hook that never ran.
    EXPECT_GT(first, 0);
    EXPECT_EQ(allocated.load(), first) << "blocks allocated or grown after the first message";
}

TEST_F(frames_test, a_reassembly_buffer_the_heap_refuses_is_a_protocol_error) {
#ifdef QUIB_TEST_SANITIZED_ALLOCATOR
    GTEST_SKIP() << "the sanitizers' allocators end the process instead of refusing";
#else
    // Large blocks straight from mmap (glibc would otherwise raise the
    // threshold after earlier tests freed big blocks, and serve them from heap
    // it already holds), so that growing one needs new address space.
    ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 128 * 1024), 1);
    malloc_trim(0);

    auto session = make_session();
    session->feed(cat({from_hex("A3 00 10 81"), pattern(4096)}));
    ASSERT_EQ(session->message_parts.size(), 1u);
    const bytes middle = cat({from_hex("23 00 10 81"), pattern(4096)});
    // Reserving capacity now means that recording the outcome does not itself need to grow these
    // vectors while the address-space limit is tight.
    session->messages.reserve(1);
    session->disconnects.reserve(1);
    events.errors.reserve(1);

    // Address space for little more than what is mapped now, so that the
    // 2 MiB buffer cannot grow; set again before every frame, since other
    // threads of the process may give address space back meanwhile.
    auto mapped = [] {
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    };
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    // Stops 16 frames short of limits::message_bytes in 4096-byte frames. The loop ends by this
    // count only if no allocation failed, and EXPECT_LT checks that it ended earlier.
    const std::size_t most = limits::message_bytes / 4096 - 16;
    std::size_t fed = 0;
    for (; fed < most && session->disconnects.empty(); ++fed) {
        rlimit tight = saved;
        // Allows 1 MiB beyond what is mapped now, too little for the doubled copy a growing
        // multi-MiB buffer needs.
        tight.rlim_cur = mapped() + (1 << 20);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
        session->feed(middle);
        // The saved limit is restored after every frame, so the rest of the process and the checks
        // below run without the cap.
        setrlimit(RLIMIT_AS, &saved);
    }

    EXPECT_LT(fed, most);
    EXPECT_EQ(events.errors, std::vector<std::string>{"-1 Protocol error: out of memory"});
    EXPECT_EQ(session->disconnects, std::vector<std::string>{"Protocol error"});
    EXPECT_TRUE(session->message_parts.empty());
#endif
}

// The hook sets closing on the first delivery. The second whole frame and the first part in the
// same chunk are not taken, and neither is the later chunk. Clearing closing and resetting the
// parser brings delivery back.
TEST_F(frames_test, nothing_more_is_parsed_once_a_handler_closed_the_session) {
    auto session = make_session();
    session->on_dispatch = [&](unsigned) { session->closing = true; };
    session->feed(from_hex("C2 01 01  C2 01 02  82 01 81 41"));
    session->feed(from_hex("C2 01 03"));
    EXPECT_EQ(session->messages, (std::vector<message>{{2, from_hex("01")}}));
    EXPECT_TRUE(session->message_parts.empty()) << "no part is taken in after the close released them";

    session->on_dispatch = nullptr;
    session->closing = false;
    session->reset_frame_parser();
    session->feed(from_hex("C2 01 04"));
    EXPECT_EQ(session->messages.back(), (message{2, from_hex("04")}));
}

// The handler throws on the first delivery of kind 7. The exception must reach the caller, the
// reassembly buffer must still be released, and a later message under the same id 1 must
// reassemble.
TEST_F(frames_test, a_handler_that_throws_does_not_strand_the_reassembly_buffer) {
    auto session = make_session();
    bool thrown = false;
    session->on_dispatch = [&](unsigned kind) {
        if (kind == 7 && !thrown) {
            thrown = true;
            throw std::runtime_error("handler");
        }
    };
    EXPECT_THROW(session->feed(from_hex("87 01 81 61  47 01 81 62")), std::runtime_error);
    EXPECT_TRUE(session->message_parts.empty());
    session->feed(from_hex("87 01 81 63  47 01 81 64  C2 01 05"));
    // Three messages: the thrown one (recorded before on_dispatch threw), the second "ab"-style
    // pair on id 1, and the whole frame "C2 01 05".
    EXPECT_EQ(session->messages.size(), 3u);
}

// The flush moves the session counters into the global stat_counters. The first chunk flushes 3, 4
// and 5; its own two messages then leave messages at 2. The third frame raises it to 3. After the
// tick, a chunk of one filler byte flushes those 3, giving start + 6.
TEST_F(frames_test, session_statistics_are_flushed_on_the_first_chunk_after_a_tick_only) {
    auto session = make_session();
    session->on_dispatch = [&](unsigned) { ++session->session_statistics.messages; };
    auto totals = [] {
        return std::vector<std::uint64_t>{stat_counters.messages.load(), stat_counters.records.load(),
                                          stat_counters.fields.load()};
    };
    auto plus = [](std::vector<std::uint64_t> v, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
        v[0] += a;
        v[1] += b;
        v[2] += c;
        return v;
    };
    session->session_statistics.messages = 3;
    session->session_statistics.records = 4;
    session->session_statistics.fields = 5;
    const auto start = totals();

    session->feed(from_hex("C2 01 00  C2 01 00"));  // flushes what came before; its own two are counted
    EXPECT_EQ(totals(), plus(start, 3, 4, 5));
    EXPECT_EQ(session->session_statistics.messages, 2u);
    EXPECT_EQ(session->session_statistics.records, 0u);

    session->feed(from_hex("C2 01 00"));  // no tick in between: nothing moves
    EXPECT_EQ(totals(), plus(start, 3, 4, 5));
    // received_count counts chunks since the last tick: two feeds so far.
    EXPECT_EQ(session->received_count.load(), 2);

    // Swapping in 0 stands for the tick, so the next chunk must flush.
    EXPECT_EQ(session->received_count.exchange(0), 2);  // what the tick does
    EXPECT_EQ(totals(), plus(start, 3, 4, 5)) << "nothing is flushed while no chunk arrives";
    session->feed(from_hex("FF"));
    EXPECT_EQ(totals(), plus(start, 6, 4, 5));
    EXPECT_EQ(session->session_statistics.messages, 0u);
}

// "A3 E8 03 85" decodes as a first part of kind 3 with length 0x03E8 = 1000 and id 0x85 → 5. Ids
// above 127 take two bytes: 128 → "40 02" (0 | 2 << 6), 200 → "48 03" (8 + 192), 16383 → "7F FF"
// (63 + 255 << 6).
TEST(frame_header, is_built_from_the_size_flags_kind_and_message_id) {
    const struct {
        std::size_t size;
        std::uint8_t flags, kind;
        std::int64_t id;
        const char* header;
    } cases[] = {
        {3, 0xC0, 2, -1, "C2 03"},
        {255, 0xC0, 2, -1, "C2 FF"},
        {256, 0xC0, 4, -1, "E4 00 01"},
        {1000, 0x80, 3, 5, "A3 E8 03 85"},
        {1, 0x40, 3, 5, "43 01 85"},
        {10, 0x00, 6, 127, "06 0A FF"},
        {10, 0x00, 6, 128, "06 0A 40 02"},
        {10, 0xC0, 0, 200, "C0 0A 48 03"},
        {10, 0x80, 0, 16383, "80 0A 7F FF"},
        {10, 0xFF, 5, -1, "C5 0A"},  // only the two part bits are taken from the flags
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        fixed_message_buffer<1000> m;
        // advance sets the payload size without writing bytes, and set_frame_header derives the
        // length field from that size.
        m.advance(c.size);
        set_frame_header(m, c.flags, c.kind, c.id);
        EXPECT_EQ(bytes(m.header(), m.header() + m.header_length()), from_hex(c.header));
        EXPECT_EQ(m.kind(), c.kind);
    }

    fixed_message_buffer<100> m;
    m.advance(1);
    // Id 16384 is one past the largest 2-byte id, 16383. Kind 15 is the value the reader treats as
    // the escape for an extended kind. Both must throw quib_exception with code 1.
    for (auto bad : {std::make_pair(16384, 2), std::make_pair(-1, 15)}) {
        try {
            set_frame_header(m, 0xC0, static_cast<std::uint8_t>(bad.second), bad.first);
            ADD_FAILURE() << "no exception for id " << bad.first << " kind " << bad.second;
        } catch (const quib_exception& e) {
            EXPECT_EQ(e.get_code(), 1);
        }
    }
}

// Messages out of a byte stream, read without the library's code. Fails the
// test on anything but whole frames.
std::vector<message> read_frames(const bytes& s) {
    std::vector<message> out;
    std::map<int, message> open;
    std::size_t i = 0;
    auto next = [&]() -> std::uint8_t {
        if (i >= s.size()) throw std::runtime_error("stream ends inside a frame");
        return s[i++];
    };
    while (i < s.size()) {
        const std::uint8_t h = next();
        // 0xFF is a filler between frames and carries no length. Writers may send it, and the
        // concurrent write test relies on it.
        if (h == 0xFF) continue;
        unsigned kind = h & 0x0F;
        if (kind == 15) kind = next();
        std::size_t length = next();
        if (h & 0x20) length |= std::size_t(next()) << 8;
        int id = -1;
        // A frame with both 0x80 and 0x40 set is a whole message and carries no id byte.
        if ((h & 0xC0) != 0xC0) {
            const std::uint8_t b = next();
            // With 0x80 set the id is 7 bits (0x85 → 5). Otherwise 6 bits plus 8 more from the
            // next byte: "48 03" → 8 | 3 << 6 = 200.
            id = (b & 0x80) ? (b & 0x7F) : ((b & 0x3F) | (next() << 6));
        }
        bytes payload;
        for (std::size_t k = 0; k < length; ++k) payload.push_back(next());
        if (id < 0) {
            out.push_back({kind, payload});
            continue;
        }
        // A first part opens its id, and opening an id that is already open is an error. A middle
        // or last part appends to the open message.
        if (h & 0x80) {
            if (!open.emplace(id, message{kind, payload}).second) throw std::runtime_error("duplicate first part");
        } else {
            auto at = open.find(id);
            if (at == open.end()) throw std::runtime_error("part of an unknown message");
            at->second.payload.insert(at->second.payload.end(), payload.begin(), payload.end());
        }
        // A last part emits the message and frees its id, so a later first part may reuse it.
        if (h & 0x40) {
            out.push_back(open[id]);
            open.erase(id);
        }
    }
    if (!open.empty()) throw std::runtime_error("a message was left unfinished");
    return out;
}

class write_test : public frames_test {
protected:
    // The acceptor listens on loopback port 0, an ephemeral port. connect completes through the
    // listen backlog before accept, so both calls run on this thread. online is set so that write
    // accepts requests.
    void SetUp() override {
        session = make_session();
        session->socket.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        session->online = true;
    }

    // Every byte the session sent, once it has stopped sending.
    bytes everything_sent() {
        // Shutting down the session's send side makes the peer's reads end with EOF after the last
        // byte, which ends the loop.
        session->socket.shutdown(tcp::socket::shutdown_send);
        bytes all;
        boost::system::error_code error;
        std::uint8_t chunk[65536];
        for (;;) {
            std::size_t n = peer.read_some(boost::asio::buffer(chunk), error);
            if (error) break;
            all.insert(all.end(), chunk, chunk + n);
        }
        return all;
    }

    bytes read_exactly(std::size_t n) {
        bytes b(n);
        boost::asio::read(peer, boost::asio::buffer(b));
        return b;
    }

    // The payload is written first and the header set last, with flags 0xC0 and no id. write
    // decides whether to split the message into parts.
    static void build(message_buffer& m, std::uint8_t kind, const bytes& payload) {
        m.put_bytes(payload.data(), payload.size());
        set_frame_header(m, 0xC0, kind, -1);
    }

    boost::asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    tcp::socket peer{io};
    std::unique_ptr<frame_session> session;
};

// Parts carry at most 1000 payload bytes: 1000 bytes go as one frame, while 1001 bytes become a
// first part of 1000 and a last part of 1. "62 F4 01 85" is the last part with kind 2, length 500
// and id 5.
TEST_F(write_test, messages_go_out_as_one_frame_or_as_parts_byte_for_byte) {
    const bytes p3 = pattern(3), p255 = pattern(255), p256 = pattern(256), p1000 = pattern(1000), p1001 = pattern(1001),
                p2500 = pattern(2500);
    auto slice = [](const bytes& b, std::size_t from, std::size_t to) {
        return bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
    };
    const struct {
        const char* name;
        std::uint8_t kind;
        const bytes& payload;
        std::uint64_t ids_taken;
        bytes expected;
    } cases[] = {
        {"short", 2, p3, 0, cat({from_hex("C2 03"), p3})},
        {"255 bytes", 3, p255, 0, cat({from_hex("C3 FF"), p255})},
        {"256 bytes", 4, p256, 0, cat({from_hex("E4 00 01"), p256})},
        {"exactly one part's worth", 0, p1000, 0, cat({from_hex("E0 E8 03"), p1000})},
        {"one byte more", 3, p1001, 5,
         cat({from_hex("A3 E8 03 85"), slice(p1001, 0, 1000), from_hex("43 01 85"), slice(p1001, 1000, 1001)})},
        {"first, middle and last part", 2, p2500, 5,
         cat({from_hex("A2 E8 03 85"), slice(p2500, 0, 1000), from_hex("22 E8 03 85"), slice(p2500, 1000, 2000),
              from_hex("62 F4 01 85"), slice(p2500, 2000, 2500)})},
        {"2-byte message id", 2, p1001, 200,
         cat({from_hex("A2 E8 03 48 03"), slice(p1001, 0, 1000), from_hex("42 01 48 03"), slice(p1001, 1000, 1001)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taking ids 0 to ids_taken - 1 first means a multi-part message gets id ids_taken, for
        // example 5 ("85") or 200 ("48 03").
        for (std::uint64_t i = 0; i < c.ids_taken; ++i) ASSERT_EQ(session->ids.allocate(), i);
        fixed_message_buffer<65536> m;
        build(m, c.kind, c.payload);
        session->write(m);
        EXPECT_EQ(read_exactly(c.expected.size()), c.expected);
        EXPECT_EQ(session->ids.allocate(), c.ids_taken) << "the message id went back to the pool";
        // Releases the pre-taken ids and the one just checked, so the next case starts with every
        // id free.
        for (std::uint64_t i = 0; i <= c.ids_taken; ++i) session->ids.release(i);
    }
    EXPECT_TRUE(everything_sent().empty());
    EXPECT_EQ(session->terminations.load(), 0);
}

TEST_F(write_test, a_message_needing_an_id_beyond_the_2_byte_form_is_refused_unsent) {
    // Takes ids 0 to 16383, every id the 2-byte form can carry. A 1001-byte message needs a part
    // id, and the next one would be 16384.
    for (std::uint64_t i = 0; i <= 16383; ++i) session->ids.allocate();
    fixed_message_buffer<65536> big;
    build(big, 2, pattern(1001));
    try {
        session->write(big);
        ADD_FAILURE() << "no exception";
    } catch (const quib_exception& e) {
        EXPECT_EQ(e.get_code(), 1);
    }
    EXPECT_EQ(session->ids.allocate(), 16384u) << "the refused id went back";
    EXPECT_EQ(session->terminations.load(), 0) << "the connection is sound";
    EXPECT_EQ(events.disconnected.load(), 0);

    // A single-frame message needs no id, so it is still sent while the ids are used up.
    fixed_message_buffer<100> small;
    build(small, 2, from_hex("01"));
    session->write(small);
    EXPECT_EQ(everything_sent(), from_hex("C2 01 01"));
}

TEST_F(write_test, a_failed_write_counts_a_termination_tells_the_host_and_throws_code_1) {
    session->socket.close();
    fixed_message_buffer<65536> m;
    // One message fits a single frame (10 bytes) and one needs parts (2500 bytes), so both write
    // paths meet the closed socket.
    for (std::size_t size : {10u, 2500u}) {
        SCOPED_TRACE(size);
        m.clear();
        build(m, 2, pattern(size));
        // A failed write clears online. It is set again so the second size reaches the socket
        // rather than the login check.
        session->online = true;
        try {
            session->write(m);
            ADD_FAILURE() << "no exception";
        } catch (const quib_exception& e) {
            EXPECT_EQ(e.get_code(), 1);
            // rfind(..., 0) == 0 checks that the message starts with the prefix, and the strlen
            // check requires some system error text after it.
            EXPECT_EQ(std::string(e.get_message()).rfind("Error writing to socket: ", 0), 0u) << e.get_message();
            EXPECT_GT(std::strlen(e.get_message()), std::strlen("Error writing to socket: "));
            ASSERT_FALSE(logger.errors.empty());
            EXPECT_EQ(logger.errors.back(), session_prefix(*session) + e.get_message());
        }
        // Told once for the connection, however many writes fail on it.
        EXPECT_EQ(events.disconnected.load(), 1);
        EXPECT_FALSE(session->is_in_callback());
    }
    EXPECT_EQ(session->terminations.load(), 2);
    // The 2500-byte write took id 0 for its parts. Getting 0 again shows the failure released it.
    EXPECT_EQ(session->ids.allocate(), 0u) << "a failed multi-part write gives its id back";

    // The connection is lost: a further request is refused unsent, and the
    // connection itself may still write (its next attempt's log-on).
    EXPECT_FALSE(session->online.load());
    try {
        session->write(m);
        ADD_FAILURE() << "no exception";
    } catch (const quib_exception& e) {
        EXPECT_EQ(e.get_code(), 5);
        EXPECT_STREQ(e.get_message(), "Not logged in");
    }
    EXPECT_EQ(session->terminations.load(), 2);
    // A write that the connection itself makes skips the login check, so it reaches the closed
    // socket and counts a third termination.
    EXPECT_THROW(session->write(m, session_impl::write_origin::connection), quib_exception);
    EXPECT_EQ(session->terminations.load(), 3);
}

TEST_F(write_test, concurrent_writers_send_whole_frames_and_ordered_parts) {
    const int threads = 8, per_thread = 40;
    const std::size_t sizes[] = {1, 200, 999, 1000, 1001, 2500, 6000};
    // Each payload carries its writer in byte 0 and its sequence number in byte 1, and sizes cycle
    // through single-frame and multi-part cases. Kind t + 1 (1 to 8) also identifies the writer.
    auto payload_of = [&](int t, int n) {
        bytes p = pattern(sizes[(t + n) % 7], static_cast<unsigned>(t * 100 + n));
        p[0] = static_cast<std::uint8_t>(t);
        if (p.size() > 1) p[1] = static_cast<std::uint8_t>(n);
        return p;
    };

    // A small send buffer and a connection full of filler bytes: the writers
    // find no room, and the kernel takes their frames piece by piece as the
    // reader makes some in small steps, so an unserialised write would mix them.
    session->socket.set_option(boost::asio::socket_base::send_buffer_size(4096));
    // Writes 0xFF fillers without blocking until the kernel reports would_block, so the send
    // buffer is full before any writer starts. read_frames skips the fillers.
    session->socket.non_blocking(true);
    const bytes fillers(65536, 0xFF);
    boost::system::error_code full;
    while (!full) session->socket.write_some(boost::asio::buffer(fillers), full);
    ASSERT_EQ(full, boost::asio::error::would_block);
    session->socket.non_blocking(false);

    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int n = 0; n < per_thread; ++n) {
                fixed_message_buffer<65536> m;
                build(m, static_cast<std::uint8_t>(t + 1), payload_of(t, n));
                try {
                    session->write(m);
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    bytes received;
    // Reads in 300-byte steps, so the kernel frees room slowly and takes the writers' frames in
    // small pieces.
    std::thread reader([&] {
        boost::system::error_code error;
        std::uint8_t chunk[300];
        for (;;) {
            std::size_t n = peer.read_some(boost::asio::buffer(chunk), error);
            if (error) break;
            received.insert(received.end(), chunk, chunk + n);
        }
    });
    for (auto& w : writers) w.join();
    // Shutdown after every writer has joined, so the reader sees EOF only after the last frame.
    session->socket.shutdown(tcp::socket::shutdown_send);
    reader.join();
    EXPECT_EQ(failures.load(), 0);

    std::vector<message> messages;
    ASSERT_NO_THROW(messages = read_frames(received));
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(threads * per_thread));
    // next[t] is the sequence number expected from writer t. Writers may interleave, but each
    // writer's messages must arrive whole and in order.
    int next[threads] = {};
    for (const message& m : messages) {
        const int t = static_cast<int>(m.kind) - 1;
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(m, (message{m.kind, payload_of(t, next[t])})) << "writer " << t << " message " << next[t];
        ++next[t];
    }
}

}  // namespace
}}}
