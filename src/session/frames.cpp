// The frame layer: cutting received bytes into frames, putting multi-part
// messages back together, and framing outgoing messages onto the socket.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "client/traffic_statistics.h"
#include "platform/platform.h"
#include "request/request_impl.h"
#include "session/limits.h"
#include "session/session_impl.h"

namespace zorv { namespace quib { namespace client {

namespace {

// Values of session_impl::frame_state.
enum parser_state : std::int32_t {
    state_header = 0,
    state_extended_kind = 1,
    state_length = 2,
    state_message_id = 3,
    state_payload = 4,
    // After a protocol error, or once a handler closed the session: nothing
    // more of this connection is parsed until the next one resets the parser.
    state_stopped = 5
};

// The largest id the 2-byte message id form holds.
constexpr std::int64_t max_message_id = 0x3FFF;

constexpr std::uint8_t frame_complete = frame_first_part | frame_last_part;

const server_entry* current_server(const session_impl& session) {
    const int index = session.server_index;
    if (index < 0 || static_cast<std::size_t>(index) >= session.servers.size()) return nullptr;
    return &session.servers[static_cast<std::size_t>(index)];
}

// Stops the parser, tells the host and drops the connection. The caller
// holds no reassembly buffer or map position: the disconnect's close
// releases them all.
void protocol_error(session_impl& session, const char* text) {
    session.frame_state = state_stopped;
    const server_entry* server = current_server(session);
    try {
        session.call_session_events(
            [&](isession_events* events) { events->on_error(&session, server, status_protocol_error, text); });
    } catch (...) {
        // The host's failure must not keep the broken connection open.
    }
    session.disconnect("Protocol error");
}

// A message is put back together in a block of its own, not one of the
// pool's: a recycled pool buffer may be far larger than the message, and up
// to 128 messages may be open at once. The block starts at this size and
// doubles up to 2 MiB, then grows by whole 2 MiB, so it stays near what the
// message got.
constexpr std::uint64_t first_block = 8192;
// The block of a delivered message is kept for the next one up to this
// size: a stream of multi-part updates allocates no block per message, and
// what a session holds between messages stays small.
constexpr std::uint64_t kept_block = 32768;

// Takes a message out of message_parts and frees its block.
void drop_message(session_impl& session, std::unordered_map<std::int32_t, pooled_buffer*>::iterator at) {
    pooled_buffer* buffer = at->second;
    session.message_parts.erase(at);
    delete buffer;
}

// What a message's block counts against the reassembly bound once it holds
// bytes: what the block holds, except that a small one counts as a new block
// would for those bytes, so that a block kept from an earlier message never
// decides whether this one fits.
std::uint64_t counted_block(const pooled_buffer& block, std::uint64_t bytes) {
    const std::uint64_t holds = block.capacity_for(bytes);
    return holds > kept_block ? holds : pooled_buffer::grown_capacity(first_block, bytes);
}

// Every message under reassembly counts against one bound per session by the
// memory its block holds, so that parts which never finish cannot pile up:
// true when growing (null for none) to need bytes would pass it.
bool reassembly_full(const session_impl& session, const pooled_buffer* growing, std::uint64_t need) {
    std::uint64_t held = 0;
    for (const auto& part : session.message_parts)
        held += counted_block(*part.second, part.second == growing ? need : part.second->used);
    return held > limits::in_force::reassembly_bytes.load(std::memory_order_relaxed);
}

void note_block_allocated() {
    if (auto hook = session_impl::reassembly_block_allocated_for_tests.load(std::memory_order_relaxed)) hook();
}

const char* const reassembly_refused = "Protocol error: too much data under reassembly";

// short_write: the deadline passed with the frame part written.
enum class write_failure { none, socket_error, short_write, unknown };

struct write_outcome {
    write_failure failure = write_failure::none;
    std::string error;
    std::size_t expected = 0;
    std::size_t written = 0;
};

using steady = std::chrono::steady_clock;

// Longest single wait for room in the socket: a close on another thread is
// noticed this often even if the socket never wakes the wait.
constexpr std::chrono::milliseconds write_wait_slice(100);

// One frame, header and payload in gathered writes without copying, done by
// the deadline. A peer that stops reading fills the socket's buffer; the
// write then waits for room, never past the deadline.
bool send_frame(boost::asio::ip::tcp::socket& socket, const message_buffer& frame, steady::time_point deadline,
                write_outcome& outcome) {
    const std::size_t header_length = frame.header_length();
    const std::size_t expected = header_length + frame.size();
    boost::system::error_code error;
    if (socket.is_open() && !socket.non_blocking()) socket.non_blocking(true, error);
    std::size_t written = 0;
    while (!error && written < expected) {
        std::array<boost::asio::const_buffer, 2> buffers;
        if (written < header_length) {
            buffers = {boost::asio::buffer(frame.header() + written, header_length - written),
                       boost::asio::buffer(frame.data(), frame.size())};
        } else {
            buffers = {boost::asio::buffer(frame.data() + (written - header_length), expected - written),
                       boost::asio::const_buffer()};
        }
        written += socket.write_some(buffers, error);
        if (error != boost::asio::error::would_block && error != boost::asio::error::try_again) continue;
        error.clear();
        const steady::time_point now = steady::now();
        if (now >= deadline) {
            outcome.failure = write_failure::short_write;
            outcome.expected = expected;
            outcome.written = written;
            return false;
        }
        if (auto hook = session_impl::write_blocked_for_tests.load()) hook();
        const auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                       std::chrono::milliseconds(1),
                                   write_wait_slice);
        platform::wait_writable(socket.native_handle(), static_cast<int>(wait.count()));
    }
    if (error) {
        outcome.failure = write_failure::socket_error;
        outcome.error = error.message();
        return false;
    }
    return true;
}

}  // namespace

void set_frame_header(message_buffer& message, std::uint8_t part_flags, std::uint8_t kind, std::int64_t message_id) {
    // The kind shares the header byte with the flags, and only the 1- and
    // 2-byte id forms exist: anything else would put a wrong frame on the wire.
    if (kind >= frame_kind_mask) throw_quib_exception(1, "Invalid message kind");
    if (message_id > max_message_id) throw_quib_exception(1, "Invalid message id");
    message.set_kind(kind);
    std::uint8_t* header = message.header();
    std::uint8_t h = static_cast<std::uint8_t>((part_flags & frame_complete) | kind);
    const std::size_t s = message.size();
    std::size_t length;
    if (s >= 256) {
        h |= frame_long_length;
        header[1] = static_cast<std::uint8_t>(s);
        header[2] = static_cast<std::uint8_t>(s >> 8);
        length = 3;
    } else {
        header[1] = static_cast<std::uint8_t>(s);
        length = 2;
    }
    header[0] = h;
    if (message_id >= 128) {
        header[length++] = static_cast<std::uint8_t>((message_id & 0x3F) | 0x40);
        header[length++] = static_cast<std::uint8_t>(message_id >> 6);
    } else if (message_id >= 0) {
        header[length++] = static_cast<std::uint8_t>(message_id | 0x80);
    }
    message.set_header_length(length);
}

void session_impl::reset_frame_parser() {
    frame_state = state_header;
    frame_header = 0;
    frame_remaining = 0;
    frame_message_id = 0;
    frame_kind = 0;
    frame_length_size = 1;
    frame_length_read = 0;
    frame_position = frame_buffer;
}

void session_impl::parse_frames(const std::uint8_t* data, std::size_t n) {
    // The first chunk since the tick took the count moves what the data
    // handlers counted on earlier chunks into the process-wide counters.
    if (received_count.fetch_add(1) == 0) {
        add_traffic_statistics(session_statistics.messages, session_statistics.records, session_statistics.fields,
                               0, 0);
        session_statistics = statistics();
    }

    prefetch_mark = nullptr;
    warmed_from = nullptr;
    const std::uint8_t* p = data;
    const std::uint8_t* const end = data + n;
    while (p < end) {
        switch (frame_state) {
        case state_header: {
            const std::uint8_t c = *p++;
            if (c == frame_filler) break;
            frame_header = c;
            frame_remaining = 0;
            frame_length_read = 0;
            frame_position = frame_buffer;
            frame_length_size = (c & frame_long_length) ? 2 : 1;
            frame_kind = c & frame_kind_mask;
            frame_state = frame_kind == frame_kind_mask ? state_extended_kind : state_length;
            // A complete frame that lies whole in the chunk skips the byte
            // states; anything else goes through them.
            if (frame_state == state_length && (c & frame_complete) == frame_complete && end - p >= frame_length_size) {
                std::size_t length = p[0];
                if (frame_length_size == 2) length |= std::size_t(p[1]) << 8;
                const std::size_t left = static_cast<std::size_t>(end - p - frame_length_size);
                if (length == 0 || length > frame_buffer_size || length > left) break;
                p += frame_length_size;
                frame_length_read = frame_length_size;
                std::memcpy(frame_buffer, p, length);
                p += length;
                frame_position = frame_buffer + length;
                frame_state = state_header;
                if (p >= prefetch_mark) prefetch_updates(p, end);
                on_frame(frame_buffer, length);
                if (closing.load(std::memory_order_relaxed)) frame_state = state_stopped;
            }
            break;
        }
        case state_extended_kind:
            frame_kind = *p++;
            frame_state = state_length;
            break;
        case state_length:
            frame_remaining |= static_cast<std::int32_t>(*p++) << (8 * frame_length_read);
            if (++frame_length_read < frame_length_size) break;
            // An empty frame never completes and a long one would overrun
            // frame_buffer: neither belongs to a sound stream.
            if (frame_remaining == 0 || frame_remaining > static_cast<std::int32_t>(frame_buffer_size)) {
                protocol_error(*this, "Protocol error: frame length");
                return;
            }
            frame_state = (frame_header & frame_complete) == frame_complete ? state_payload : state_message_id;
            break;
        case state_message_id: {
            const std::uint8_t c = *p++;
            if (!(c & 0x80)) {
                protocol_error(*this, "Protocol error: mid");
                return;
            }
            frame_message_id = c & 0x7F;
            frame_state = state_payload;
            break;
        }
        case state_payload: {
            const std::size_t run =
                std::min(static_cast<std::size_t>(frame_remaining), static_cast<std::size_t>(end - p));
            std::memcpy(frame_position, p, run);
            frame_position += run;
            p += run;
            frame_remaining -= static_cast<std::int32_t>(run);
            if (frame_remaining > 0) break;
            frame_state = state_header;
            on_frame(frame_buffer, static_cast<std::size_t>(frame_position - frame_buffer));
            // A message handler may have closed the session: the rest belongs
            // to a connection that is gone, and a part taken in now would
            // outlive the close that released the others.
            if (closing.load(std::memory_order_relaxed)) frame_state = state_stopped;
            break;
        }
        default:
            return;
        }
    }
}

namespace {

// The payload of a complete frame that starts at frame and lies whole
// before end; false for anything else.
bool whole_frame(const std::uint8_t* frame, const std::uint8_t* end, unsigned& kind, const std::uint8_t*& payload,
                 std::size_t& length) {
    if (end - frame < 3) return false;
    const std::uint8_t c = frame[0];
    kind = c & frame_kind_mask;
    if (c == frame_filler || (c & frame_complete) != frame_complete || kind == frame_kind_mask) return false;
    length = frame[1];
    payload = frame + 2;
    if (c & frame_long_length) {
        length |= std::size_t(frame[2]) << 8;
        ++payload;
    }
    return length != 0 && length <= static_cast<std::size_t>(end - payload);
}

}  // namespace

const std::uint8_t* session_impl::warm_batch(const std::uint8_t* from, const std::uint8_t* end) {
    // The requests are found through the index as the strand last refreshed
    // it: a request it holds is alive, and a stale one costs only a wasted
    // fetch. The second pass asks for what the lines of the first point at,
    // so the fetches of a batch overlap. (Fetching the field descriptions
    // or the dictionary entries as well was measured: it gained nothing at
    // many subscriptions and cost a little at one.)
    const request_impl* requests[prefetch_batch];
    std::uint64_t record_ids[prefetch_batch];
    bool record_known[prefetch_batch];
    std::size_t count = 0;
    const std::uint8_t* frame = from;
    unsigned kind;
    const std::uint8_t* payload;
    std::size_t length;
    while (count < prefetch_batch && whole_frame(frame, end, kind, payload, length)) {
        frame = payload + length;
        if (kind != kind_update) continue;
        message_buffer message(const_cast<std::uint8_t*>(payload), length, length);
        std::uint64_t subscription;
        message.get_uvarint_or_zero(subscription);
        const std::shared_ptr<request_impl>* indexed = request_index.find(subscription);
        if (indexed == nullptr || !*indexed) continue;
        requests[count] = indexed->get();
        requests[count]->warm_update_state();
        bool isnull;
        message.get_uvarint(record_ids[count], isnull);
        record_known[count] = !isnull && !message.malformed();
        ++count;
    }
    for (std::size_t i = 0; i < count; ++i)
        requests[i]->warm_record_state(record_known[i] ? record_ids[i] : requests[i]->last_record_id);
    warmed_from = from;
    return frame;
}

void session_impl::prefetch_updates(const std::uint8_t* next, const std::uint8_t* end) {
    // The batch about to be handled was warmed a batch ago, unless the
    // frames did not run on from it.
    if (warmed_from != next) warmed_to = warm_batch(next, end);
    prefetch_mark = warmed_to;
    warmed_to = warm_batch(warmed_to, end);
}

void session_impl::on_frame(const std::uint8_t* payload, std::size_t n) {
    if ((frame_header & frame_complete) == frame_complete) {
        // Handlers only read; the payload stays where it is.
        message_buffer message(const_cast<std::uint8_t*>(payload), n, n);
        dispatch_message(static_cast<unsigned>(frame_kind), message);
        return;
    }

    auto at = message_parts.find(frame_message_id);
    pooled_buffer* buffer;
    if (frame_header & frame_first_part) {
        if (at != message_parts.end()) {
            log_line(3, format_line("Protocol error: duplicate message id received: %1%", frame_message_id));
            protocol_error(*this, "Protocol error: duplicate message id received");
            return;
        }
        try {
            if (spare_block) {
                buffer = spare_block.release();
            } else {
                buffer = new pooled_buffer(n, first_block);
                note_block_allocated();
            }
        } catch (const std::bad_alloc&) {
            protocol_error(*this, "Protocol error: out of memory");
            return;
        }
        try {
            at = message_parts.emplace(frame_message_id, buffer).first;
        } catch (const std::bad_alloc&) {
            delete buffer;
            protocol_error(*this, "Protocol error: out of memory");
            return;
        }
        buffer->kind = frame_kind;
        buffer->used = 0;
        if (reassembly_full(*this, buffer, n)) {
            drop_message(*this, at);
            protocol_error(*this, reassembly_refused);
            return;
        }
    } else {
        if (at == message_parts.end()) {
            log_line(3, format_line("Protocol error: message part for unknown message received: %1%",
                                    frame_message_id));
            protocol_error(*this, "Protocol error: message part for unknown message received");
            return;
        }
        buffer = at->second;
        if (buffer->used + n > limits::in_force::message_bytes.load(std::memory_order_relaxed)) {
            drop_message(*this, at);
            protocol_error(*this, "Protocol error: message too large");
            return;
        }
        if (reassembly_full(*this, buffer, buffer->used + n)) {
            drop_message(*this, at);
            protocol_error(*this, reassembly_refused);
            return;
        }
        try {
            if (buffer->used + n > buffer->capacity) {
                buffer->reserve(buffer->used + n);
                note_block_allocated();
            }
        } catch (const std::bad_alloc&) {
            drop_message(*this, at);
            protocol_error(*this, "Protocol error: out of memory");
            return;
        }
    }

    std::memcpy(buffer->data + buffer->used, payload, n);
    buffer->used += n;
    if (!(frame_header & frame_last_part)) return;

    // Out of the map before the handler runs, so that a close from inside
    // it cannot free the block under the handler; freed however the
    // dispatch ends.
    message_parts.erase(at);
    struct keep_or_free {
        session_impl& session;
        pooled_buffer* block;
        ~keep_or_free() {
            if (block->capacity <= kept_block && !session.spare_block) {
                session.spare_block.reset(block);
            } else {
                delete block;
            }
        }
    } release{*this, buffer};
    message_buffer message(buffer->data, buffer->used, buffer->used);
    dispatch_message(static_cast<unsigned>(buffer->kind), message);
}

void session_impl::release_message_parts() {
    for (auto& part : message_parts) delete part.second;
    message_parts.clear();
    spare_block.reset();
}

session_impl::write_result session_impl::write(message_buffer& message, write_origin origin, request_impl* request,
                                               message_role role, bool* disconnect_owed, std::uint32_t only_on) {
    if (auto observer = before_write_for_tests.load()) observer(*this, message.kind());
    write_outcome outcome;
    bool no_id = false;
    bool refused = false;
    bool skipped = false;
    bool stale = false;
    bool report = false;
    const int timeout_seconds = std::max(request_timeout.load(), 1);
    {
        // One message at a time: its frames go out whole and its parts in
        // order, whichever threads write at once.
        std::lock_guard<std::mutex> guard(write_lock);
        // Requests go out only over a connection that has logged on: ahead
        // of a log-on, or on a connection already lost, they would break
        // the next one.
        refused = origin == write_origin::logged_on && !online.load();
        // Meant for a connection that has gone: a request proper decoded
        // with another connection's field set, an unsubscription of what
        // this one never held.
        stale = !refused && only_on != 0 && connection_generation.load() != only_on;
        const steady::time_point deadline = steady::now() + std::chrono::seconds(timeout_seconds);
        std::uint64_t id = 0;
        bool have_id = false;
        try {
            const std::size_t s = message.size();
            if (!refused && !stale && s > max_part_size) {
                id = ids.allocate();
                have_id = true;
                // The id form has no room for it: nothing goes out.
                no_id = static_cast<std::int64_t>(id) > max_message_id;
            }
            if (!refused && !stale && !no_id && request != nullptr) {
                // Counted against the connection it goes out on, before its
                // answer can arrive: the connection cannot change while this
                // lock is held with online raised. A request removed from
                // the map meanwhile (destroyed, or its unsubscription
                // decided) sends nothing but that: its id may be another
                // request's already, or the unsubscription would not end
                // what went out after it.
                std::lock_guard<std::mutex> state(request->execution_lock);
                skipped = request->removed || (role != message_role::unsubscription && request->unsubscribe_sent);
                if (!skipped) {
                    const std::uint32_t connection = connection_generation.load();
                    if (request->owed_connection != connection) {
                        request->owed_connection = connection;
                        request->replies_owed = 0;
                        request->field_sets_pending = 0;
                        request->subscribed = false;
                        request->accepted = false;
                        request->unsubscriptions_owed = 0;
                    }
                    if (role == message_role::unsubscription) {
                        ++request->unsubscriptions_owed;
                    } else {
                        ++request->replies_owed;
                        if (role == message_role::field_set) {
                            ++request->field_sets_pending;
                            request->awaiting_field_set = true;
                        } else if (request->subscribe) {
                            request->subscribed = true;
                        }
                    }
                }
            }
            if (refused || stale || no_id || skipped) {
                // Nothing goes out.
            } else if (!have_id) {
                send_frame(socket, message, deadline, outcome);
            } else {
                bool first = true;
                for (std::size_t offset = 0; offset < s;) {
                    const std::size_t part = std::min(s - offset, max_part_size);
                    const bool last = offset + part >= s;
                    message_buffer frame(message.data() + offset, part, part);
                    set_frame_header(frame,
                                     static_cast<std::uint8_t>((first ? frame_first_part : 0) |
                                                               (last ? frame_last_part : 0)),
                                     message.kind(), static_cast<std::int64_t>(id));
                    if (!send_frame(socket, frame, deadline, outcome)) break;
                    offset += part;
                    first = false;
                }
            }
        } catch (...) {
            outcome.failure = write_failure::unknown;
        }
        if (have_id) ids.release(id);
        if (outcome.failure != write_failure::none) {
            // The stream may hold part of a frame now: the connection is
            // lost. Shut down, so that the read loop ends it at once and
            // writers queued behind this one fail without waiting. Counted
            // here, under the lock that the next connection clears the count
            // under, so that it never counts against that one.
            boost::system::error_code ignored;
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            online = false;
            terminations.fetch_add(1);
            report = !disconnect_reported.exchange(true);
        }
    }

    // Nothing went out, so nothing of the request's can time out.
    if ((no_id || skipped) && request != nullptr && role != message_role::unsubscription) request->cancel_timer();
    if (refused) throw_quib_exception(5, "Not logged in");
    // The connection stays.
    if (no_id) throw_quib_exception(1, "No message id free for a multi-part message");
    if (stale) return write_result::stale;
    if (skipped) return write_result::skipped;
    if (outcome.failure == write_failure::none) {
        if (auto observer = after_write_for_tests.load()) observer(*this, message.kind());
        return write_result::sent;
    }

    std::string text;
    switch (outcome.failure) {
    case write_failure::socket_error:
        log_line(3, format_line("Error writing to socket: %1%", outcome.error));
        text = format_line("Error writing to socket: %1%", outcome.error);
        break;
    case write_failure::short_write:
        log_line(3, format_line("write failed: %1% -> %2%", outcome.expected, outcome.written));
        text = "Write failed";
        break;
    default:
        log_line(3, "Unknown error writing to socket");
        text = "Unknown error writing to socket";
        break;
    }
    if (report) {
        if (disconnect_owed != nullptr) {
            *disconnect_owed = true;
        } else {
            tell_disconnected();
        }
    }
    if (auto observer = write_failed_for_tests.load()) observer(*this);
    throw_quib_exception(1, text);
}

void session_impl::tell_disconnected() {
    try {
        call_session_events([&](isession_events* e) { e->on_disconnected(this); });
    } catch (...) {
        // The writer learns of the failure from its exception.
    }
}

}}}
