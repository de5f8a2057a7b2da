/*
 * Decodes a session's data messages and passes the results to each request's events. Table replies
 * may be zlib-compressed; text replies may be compressed and may be NewsML; update messages feed
 * subscriptions. Compressed bodies are inflated in slices of at most 1 MiB, so a closing session
 * or a destroyed request is noticed between slices. A broken reply goes to refuse_data with a
 * short reason, while an abandoned one is dropped without telling anyone. Rows and updates are
 * decoded into the request's single record_buffer, which is reused for every record and handed to
 * the host by pointer, so it is valid only during the event call. NewsML text first passes a
 * non-recursive shape check, then rapidxml extracts the headline and body.
 */
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include <rapidxml/rapidxml.hpp>
#include <zlib.h>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "client/traffic_statistics.h"
#include "request/request_impl.h"
#include "session/limits.h"
#include "session/session_impl.h"
#include "session/stack_buffer.h"

namespace zorv { namespace quib { namespace client {

namespace {

// High bit of the table reply's first byte: passed to on_table_begin as the table flag. The next
// bit marks a zlib-compressed body.
constexpr std::uint8_t table_flag_bit = 0x80;
constexpr std::uint8_t table_compressed_bit = 0x40;

// An update record header byte packs the extended flag, a two-bit action and five count bits. For
// example, 0xA3 has the extended bit set, action (0xA3 >> 5) & 3 = 1, and count 3, which the next
// byte widens to (3 << 8) | next.
constexpr std::uint8_t update_extended_bit = 0x80;
constexpr std::uint8_t update_action_shift = 5;
constexpr std::uint8_t update_action_mask = 0x03;
constexpr std::uint8_t update_count_mask = 0x1F;

// Starting capacity of a pooled inflate buffer (5 MiB), or the prefix length if that is larger.
constexpr std::uint64_t table_buffer_size = 0x500000;
constexpr std::size_t text_block_size = 204800;

// Read on each check rather than cached, so a changed limit applies at the next growth step.
std::uint64_t max_inflated_size() { return limits::in_force::inflated_reply.load(std::memory_order_relaxed); }

// zlib gets at most this much input and output per call, so that a close
// or a destroy waiting for the handler is noticed between calls, not after
// hundreds of MiB.
constexpr std::uint64_t inflate_slice = std::uint64_t(1) << 20;

// Callers compare these by pointer, as in broken != abandoned, so the reason must be one of these
// constants, never a copy of its text.
const char* const corrupt_compressed = "corrupt compressed data";
const char* const inflates_too_far = "compressed reply inflates past its limit";
const char* const no_memory = "out of memory";
// Not a fault of the reply: the session is closing, and nobody is told.
const char* const abandoned = "abandoned";

// Relaxed loads are enough here: the flag is polled between slices and rows, and a late sighting
// only costs one more slice or row.
bool leaving(const session_impl& session) {
    return session.closing.load(std::memory_order_relaxed) || session.destroying.load(std::memory_order_relaxed);
}
// The same for a reply whose request the host has destroyed (a destroy that
// went through: a failed one leaves the request live).
bool leaving(const session_impl& session, const request_impl* request) {
    // A destroy_time above zero means the host's destroy went through.
    return leaving(session) || (request != nullptr && request->destroy_time.load(std::memory_order_relaxed) > 0);
}

// Stores a record's key under its id within the request's bounds; false
// when the key would pass them.
bool store_record_key(request_impl& request, std::uint64_t id, const std::string& key) {
    // store_bounded_text enforces both a count limit and a byte limit on the request's stored
    // keys.
    return store_bounded_text(request.record_keys, id, key, request.record_key_bytes,
                              limits::in_force::record_keys.load(std::memory_order_relaxed),
                              limits::in_force::record_key_bytes.load(std::memory_order_relaxed));
}

// zlib counts in 32-bit units; larger spans are fed in slices.
uInt zlib_span(std::uint64_t n) { return static_cast<uInt>(std::min<std::uint64_t>(n, UINT_MAX)); }

// Gives an inflated table's buffer back to the pool on every way out, and
// leaves the message reader empty rather than pointing into it.
class table_buffer_guard {
public:
    // saved_ copies the reader before on_table_data repoints msg at the inflated buffer, so the
    // destructor can restore it.
    table_buffer_guard(session_impl& session, message_buffer& msg) : session_(session), msg_(msg), saved_(msg) {}
    // Restores the original reader and moves it to its end, so no caller reads freed pool memory
    // or re-reads the compressed body. This does nothing when nothing was inflated.
    ~table_buffer_guard() {
        if (buffer == nullptr) return;
        msg_ = saved_;
        msg_.skip(msg_.remaining());
        session_.client->get_buffer_pool().release(&session_, buffer);
    }
    table_buffer_guard(const table_buffer_guard&) = delete;
    table_buffer_guard& operator=(const table_buffer_guard&) = delete;

    // Set by inflate_table only on success; on failure the buffer is released there, and this
    // stays null.
    pooled_buffer* buffer = nullptr;

private:
    session_impl& session_;
    message_buffer& msg_;
    message_buffer saved_;
};

// Once a data message is delivered, however its handler ends, gives back
// the storage that one of its values grew past what is kept.
struct large_value_release {
    // Releases only when decoding set session.large_value. The release runs even after a
    // refuse_data or an early return.
    session_impl& session;
    record_buffer& record;
    ~large_value_release() {
        if (session.large_value) session.release_large_values(record);
    }
};

// The NewsML copy stays on the stack up to this many characters.
constexpr std::size_t newsml_stack_size = 16384;

// The XML parser recurses once per open element; deeper documents are refused
// before it runs so that no document can exhaust a worker's stack.
constexpr int max_newsml_depth = 1000;

// Returned to the host as the text in place of the document.
const char* const newsml_not_well_formed = "Error: NewsML not well-formed";

bool xml_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
// Names stop at a space, '/', '>', '?' or the terminating NUL.
bool xml_name_char(char c) { return c != '\0' && !xml_space(c) && c != '/' && c != '>' && c != '?'; }
bool xml_attribute_name_char(char c) {
    return xml_name_char(c) && c != '<' && c != '=' && c != '!';
}
// Skips whitespace only; the NUL terminator stops every scan in this file.
const char* skip_spaces(const char* p) {
    while (xml_space(*p)) ++p;
    return p;
}
// Just past the next occurrence of end, or null when there is none.
const char* skip_past(const char* p, const char* end) {
    // A null result reaches the check at the end of xml_shape_ok's loop and fails the document.
    const char* at = std::strstr(p, end);
    return at != nullptr ? at + std::strlen(end) : nullptr;
}

// Walks the document the way the parser does, without recursing: true when
// it is well-formed in the parser's terms and nests no deeper than the limit.
bool xml_shape_ok(const char* p) {
    if (std::strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    int depth = 0;
    for (;;) {
        p = skip_spaces(p);
        if (*p == '\0') return depth == 0;
        // Character data is allowed only inside an element. Text before the root or after it fails
        // the document.
        if (*p != '<') {
            if (depth == 0) return false;
            while (*p != '\0' && *p != '<') ++p;  // character data
            continue;
        }
        // A closing tag: its name, optional spaces, then '>'. Seen at depth 0, it closes nothing
        // and fails the document.
        if (p[1] == '/') {
            if (depth == 0) return false;
            p += 2;
            while (xml_name_char(*p)) ++p;
            p = skip_spaces(p);
            if (*p != '>') return false;
            ++p;
            --depth;
            continue;
        }
        ++p;
        // Processing instructions, comments and CDATA are skipped as a whole, up to their
        // terminator, and do not change the depth.
        if (*p == '?') {
            p = skip_past(p + 1, "?>");
        } else if (*p == '!') {
            if (p[1] == '-' && p[2] == '-') {
                p = skip_past(p + 3, "-->");
            } else if (std::strncmp(p + 1, "[CDATA[", 7) == 0) {
                p = skip_past(p + 8, "]]>");
            } else if (std::strncmp(p + 1, "DOCTYPE", 7) == 0 && xml_space(p[8])) {
                p += 9;
                while (*p != '>') {
                    if (*p == '\0') return false;
                    if (*p++ != '[') continue;
                    for (int brackets = 1; brackets > 0; ++p) {
                        if (*p == '\0') return false;
                        if (*p == '[') ++brackets;
                        if (*p == ']') --brackets;
                    }
                }
                ++p;
            } else {
                // Any other declaration runs to its first '>'. A missing '>' gives null, which
                // fails below.
                p = std::strchr(p, '>');
                if (p != nullptr) ++p;
            }
        } else {
            // A start tag: a non-empty name, then name="value" pairs in either quote style. Values
            // are skipped to their closing quote without being looked at.
            const char* name = p;
            while (xml_name_char(*p)) ++p;
            if (p == name) return false;
            p = skip_spaces(p);
            while (xml_attribute_name_char(*p)) {
                while (xml_attribute_name_char(*p)) ++p;
                p = skip_spaces(p);
                if (*p != '=') return false;
                p = skip_spaces(p + 1);
                const char quote = *p;
                if (quote != '"' && quote != '\'') return false;
                p = std::strchr(p + 1, quote);
                if (p == nullptr) return false;
                p = skip_spaces(p + 1);
            }
            // Only an open tag deepens. For example, the 1001st element nested inside the root
            // chain fails here, before rapidxml can recurse that deep.
            if (*p == '>') {
                ++p;
                if (++depth > max_newsml_depth) return false;
            } else if (p[0] == '/' && p[1] == '>') {
                p += 2;
            } else {
                return false;
            }
        }
        if (p == nullptr) return false;
    }
}

// An element's text: its first character data, or, when it holds none, its
// first CDATA section.
std::string element_value(const rapidxml::xml_node<char>* node) {
    // rapidxml's value of an element is its first data child. A body written wholly as CDATA has
    // none, so the children are searched.
    if (node->value_size() != 0) return std::string(node->value(), node->value_size());
    for (const rapidxml::xml_node<char>* child = node->first_node(); child != nullptr; child = child->next_sibling())
        if (child->type() == rapidxml::node_cdata) return std::string(child->value(), child->value_size());
    return std::string();
}

}  // namespace

// Returns false after refusing the reply, or when the request or session is leaving. Returns true
// after on_table_end.
bool session_impl::on_table_data(struct reply_status& reply, message_buffer& msg) {
    // The shared_ptr keeps the request alive for the whole reply, even if the host destroys it
    // while events run.
    const std::shared_ptr<request_impl> owner = reply.request;
    if (!owner) return false;
    request_impl& request = *owner;
    record_buffer& record = request.record;
    const large_value_release release{*this, record};
    // The field set of the execution this reply answers, kept alive while
    // the host may execute the request again with another.
    std::shared_ptr<const field_set_definition_impl> fields_owner;
    const field_set_definition_impl* fields;
    {
        // Reads the pointer and its owner together, so a concurrent re-execution cannot swap the
        // field set between the two reads.
        std::lock_guard<std::mutex> state(request.execution_lock);
        fields_owner = request.field_set_owner;
        fields = request.field_set.load();
    }
    const std::uint64_t field_count = fields != nullptr ? fields->count : 0;

    // The table flags byte comes first and is never compressed.
    const std::uint8_t table_flags = msg.get_byte();
    if (msg.malformed()) {
        refuse_data(owner, "malformed table reply");
        return false;
    }
    const bool table_flag = (table_flags & table_flag_bit) != 0;

    // Each row writes at most field_count slots. With no field set, values is null and any row
    // with values fails the count check.
    if (record.value_storage.size() != field_count) record.value_storage.resize(static_cast<std::size_t>(field_count));
    record.values = field_count != 0 ? record.value_storage.data() : nullptr;

    table_buffer_guard guard(*this, msg);
    if (table_flags & table_compressed_bit) {
        std::uint64_t length = 0;
        const char* broken = nullptr;
        // msg.consumed() (the flags byte) is copied in front of the inflated bytes. msg.assign
        // then resumes reading at that same offset, just past the flags byte, in the new buffer.
        if (!inflate_table(msg, msg.consumed(), guard.buffer, length, &broken, &request)) {
            if (broken != abandoned) refuse_data(owner, broken);
            return false;
        }
        msg.assign(guard.buffer->data, static_cast<std::size_t>(guard.buffer->capacity),
                   static_cast<std::size_t>(length), msg.consumed());
    }

    std::int64_t table_reference_time;
    std::uint64_t num_rec;
    msg.get_svarint_or_zero(table_reference_time);
    msg.get_uvarint_or_zero(num_rec);
    if (msg.malformed()) {
        refuse_data(owner, "malformed table reply");
        return false;
    }
    request.table_flag = table_flag;
    if (request.events != nullptr) {
        // The row count is announced as a 32-bit signed value. For example, 0xFFFFFFFF is
        // announced as -1, and 0x100000005 as 5.
        const std::int64_t announced = static_cast<std::int32_t>(static_cast<std::uint32_t>(num_rec));
        call_request_events(request, [&](irequest_events* e) { e->on_table_begin(&request, announced, table_flag); });
    }

    field_value* const values = record.value_storage.data();
    std::uint64_t record_id = 0;
    std::uint64_t rows = 0;
    const std::uint64_t max_rows = limits::in_force::table_rows.load(std::memory_order_relaxed);
    // Discards an overflow left by an earlier message, so only this reply's rows are judged by the
    // check after each row.
    request.dictionary.take_overflow();
    while (!msg.at_end()) {
        // A session or a request that goes hears no more of the reply: the
        // rest is left unread, as an inflation is.
        if (leaving(*this, &request)) return false;
        // Counted before decoding, so a limit of N refuses the reply at row N+1.
        if (++rows > max_rows) {
            refuse_data(owner, "too many rows in table reply");
            return false;
        }
        const std::size_t row_start = msg.consumed();
        ++session_statistics.records;
        std::int64_t delta;
        msg.get_svarint_or_zero(delta);
        // Ids are delta-coded with unsigned wrap-around. For example, deltas 10, 2 and -1 give ids
        // 10, 12 and 11.
        record_id += static_cast<std::uint64_t>(delta);
        std::uint64_t count;
        msg.get_uvarint_or_zero(count);
        // Checked before the loop writes values[i], since the storage holds exactly field_count
        // slots.
        if (count > field_count) {
            refuse_data(owner, "too many values in row");
            return false;
        }
        record.count = count;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t fid;
            msg.get_uvarint_or_zero(fid);
            if (fid >= field_count) {
                refuse_data(owner, "field id out of range");
                return false;
            }
            field_value& slot = values[i];
            slot.field = &fields->fields[fid];
            decode_field(msg, *slot.field, slot.value, request.dictionary, table_reference_time);
            ++session_statistics.fields;
        }
        // A row that consumed no bytes is refused; otherwise the loop would stay at the same
        // offset until the row limit.
        if (msg.malformed() || msg.consumed() == row_start) {
            refuse_data(owner, "malformed table row");
            return false;
        }
        if (request.dictionary.take_overflow()) {
            refuse_data(owner, "too many dictionary entries");
            return false;
        }
        record.action = action_table_row;
        record.recid = record_id;
        // The key is rebuilt from this row's values and stored under the row's id, so later
        // updates that carry only changed fields can reuse it.
        if (fields != nullptr)
            make_record_key(*fields, values, count, record.key_text);
        else
            record.key_text.clear();
        if (!store_record_key(request, record_id, record.key_text)) {
            refuse_data(owner, "too many record keys");
            return false;
        }
        // With conflation set, rows only fill the key store; no on_record is sent.
        if (request.events != nullptr && request.conflation == 0) {
            record.key = record.key_text.c_str();
            call_request_events(request, [&](irequest_events* e) {
                e->on_record(&request, record.recid, record.key, record.values, record.count, record.action);
            });
        }
    }
    ++session_statistics.messages;
    if (request.events != nullptr)
        call_request_events(request, [&](irequest_events* e) { e->on_table_end(&request); });
    return true;
}

// On success, out owns a pooled buffer holding the prefix bytes, then the inflated body, length
// bytes in all; the caller returns it to the pool. On failure, nothing is held and *broken names
// the reason.
bool session_impl::inflate_table(message_buffer& msg, std::uint64_t prefix, pooled_buffer*& out,
                                 std::uint64_t& length, const char** broken, const request_impl* request) {
    const char* ignored;
    if (broken == nullptr) broken = &ignored;
    *broken = corrupt_compressed;
    buffer_pool& pool = client->get_buffer_pool();
    pooled_buffer* buffer = nullptr;
    try {
        buffer = pool.acquire(this, std::max<std::uint64_t>(table_buffer_size, prefix));
    } catch (const std::bad_alloc&) {
        *broken = no_memory;
        return false;
    }
    const std::uint8_t* input = msg.data() + msg.consumed();
    std::uint64_t input_left = msg.remaining();
    // The prefix cannot exceed what msg has consumed, so the copy never reads past the bytes
    // already parsed.
    if (prefix > msg.consumed()) prefix = msg.consumed();
    if (prefix != 0) std::memcpy(buffer->data, msg.data(), static_cast<std::size_t>(prefix));

    z_stream stream{};
    const bool started = inflateInit(&stream) == Z_OK;
    bool ok = started;
    std::uint64_t written = prefix;
    while (ok) {
        const std::uint64_t out_room = buffer->capacity - written;
        // Doubles toward the limit, capped at it, and fails once the capacity has reached it. Were
        // the limit 16 MiB, a 5 MiB buffer would grow to 10 MiB, then 16 MiB, then fail.
        if (out_room == 0) {
            // Full: double, within the limit.
            const std::uint64_t grown = buffer->capacity * 2;
            if (buffer->capacity >= max_inflated_size()) {
                *broken = inflates_too_far;
                ok = false;
                break;
            }
            try {
                buffer->reserve(std::min(grown, max_inflated_size()));
            } catch (const std::bad_alloc&) {
                *broken = no_memory;
                ok = false;
                break;
            }
            continue;
        }
        if (auto hook = inflate_slice_for_tests.load()) hook(*this);
        // Checked before each slice, so abandonment costs at most one more 1 MiB slice.
        if (leaving(*this, request)) {
            *broken = abandoned;
            ok = false;
            break;
        }
        // Each call gets at most 1 MiB of input and 1 MiB of output. Unused input carries over
        // through input and input_left.
        stream.next_in = const_cast<Bytef*>(input);
        stream.avail_in = zlib_span(std::min(input_left, inflate_slice));
        stream.next_out = buffer->data + written;
        stream.avail_out = zlib_span(std::min(out_room, inflate_slice));
        const uInt in_before = stream.avail_in;
        const uInt out_before = stream.avail_out;
        const int result = inflate(&stream, Z_NO_FLUSH);
        const uInt used_in = in_before - stream.avail_in;
        const uInt produced = out_before - stream.avail_out;
        input += used_in;
        input_left -= used_in;
        written += produced;
        // Any bytes after the end of the stream are ignored.
        if (result == Z_STREAM_END) break;
        // Z_OK made progress; anything else is a corrupt stream, or one that
        // ends before its end (room for output is never what is missing).
        if (result != Z_OK) {
            ok = false;
            break;
        }
    }
    // inflateEnd is called only when inflateInit succeeded. A failed init leaves ok false, so the
    // buffer is released.
    if (started) inflateEnd(&stream);
    if (!ok) {
        pool.release(this, buffer);
        return false;
    }
    out = buffer;
    length = written;
    return true;
}

// Returns false when the reply is refused or abandoned. Otherwise on_text gets the inflated text,
// or, for NewsML, the headline and body or an error text.
bool session_impl::on_text_data(struct reply_status& reply, message_buffer& msg) {
    const std::shared_ptr<request_impl> owner = reply.request;
    if (!owner) return false;
    request_impl& request = *owner;

    // A compressed length beyond the message is no text reply at all.
    message_buffer probe = msg;
    std::uint64_t compressed = 0;
    bool isnull = true;
    probe.get_uvarint(compressed, isnull);
    if (probe.malformed() || (!isnull && compressed > probe.remaining())) {
        refuse_data(owner, "text reply longer than its message");
        return false;
    }

    // NewsML is limited by parsed_text, because the whole text is copied and parsed next. Other
    // texts are limited only by the inflate limit.
    const bool newsml = request.format == format_text;
    const char* broken = nullptr;
    const std::uint64_t limit =
        newsml ? limits::in_force::parsed_text.load(std::memory_order_relaxed) : max_inflated_size();
    std::string text = inflate_text(msg, &broken, limit, &request);
    if (broken != nullptr) {
        if (broken != abandoned) refuse_data(owner, broken);
        return false;
    }
    if (newsml) text = extract_newsml(text);
    if (request.events != nullptr)
        call_request_events(request, [&](irequest_events* e) { e->on_text(&request, text.c_str()); });
    return true;
}

// An absent, null or zero length gives an empty text with no error. A broken stream gives an empty
// text and sets *broken.
std::string session_impl::inflate_text(message_buffer& msg, const char** broken, std::uint64_t limit,
                                       const request_impl* request) {
    const char* ignored;
    if (broken == nullptr) broken = &ignored;
    *broken = nullptr;
    std::string text;
    if (msg.at_end()) return text;
    std::uint64_t compressed = 0;
    bool isnull = true;
    msg.get_uvarint(compressed, isnull);
    // Consumes the length varint, so the compressed bytes begin at msg.consumed().
    if (isnull || compressed == 0) return text;
    // Never read past the message, whatever the length claims.
    compressed = std::min<std::uint64_t>(compressed, msg.remaining());
    if (compressed == 0) return text;
    // The caller's limit can only lower the inflate limit, never raise it.
    limit = std::min(limit, max_inflated_size());

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        *broken = no_memory;
        return text;
    }
    const std::uint8_t* input = msg.data() + msg.consumed();
    std::uint64_t input_left = compressed;
    std::size_t total = 0;
    int result = Z_OK;
    try {
        // A limit of 0 gives an empty buffer, which the first pass through the loop reports as
        // inflating too far.
        text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(text_block_size, limit)));
        while (result == Z_OK) {
            if (total == text.size()) {
                // Full: grow by the compressed length, at least doubling, so a
                // long text costs no more than a few copies.
                if (text.size() >= limit) {
                    result = Z_MEM_ERROR;
                    *broken = inflates_too_far;
                    break;
                }
                // With a 204800-byte start and 300000 compressed bytes, the text grows to 504800
                // bytes, then to 1009600, each step capped at the limit.
                const std::uint64_t grown = text.size() + std::max<std::uint64_t>(compressed, text.size());
                text.resize(static_cast<std::size_t>(std::min(grown, limit)));
            }
            if (auto hook = inflate_slice_for_tests.load()) hook(*this);
            if (leaving(*this, request)) {
                result = Z_MEM_ERROR;
                *broken = abandoned;
                break;
            }
            stream.next_in = const_cast<Bytef*>(input);
            stream.avail_in = zlib_span(std::min(input_left, inflate_slice));
            stream.next_out = reinterpret_cast<Bytef*>(&text[total]);
            stream.avail_out = zlib_span(std::min<std::uint64_t>(text.size() - total, inflate_slice));
            const uInt in_before = stream.avail_in;
            const uInt out_before = stream.avail_out;
            result = inflate(&stream, Z_NO_FLUSH);
            input += in_before - stream.avail_in;
            input_left -= in_before - stream.avail_in;
            total += out_before - stream.avail_out;
            // Z_BUF_ERROR with the output full is a request for room, which the next pass grows.
            // With output room left, it means the input ran out, so the stream was cut short.
            if (result == Z_BUF_ERROR && total == text.size()) result = Z_OK;  // only room was missing
        }
    } catch (const std::bad_alloc&) {
        // A failed resize keeps whatever had been inflated; only the reason changes before the
        // text is discarded below.
        result = Z_MEM_ERROR;
        *broken = no_memory;
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END) {
        // A stream that ends early or breaks, and a text that would not fit.
        if (*broken == nullptr) *broken = corrupt_compressed;
        return std::string();
    }
    // Trims the unused room from the last growth step.
    text.resize(total);
    return text;
}

namespace {

constexpr std::size_t cache_line = 64;

// A larger block is fetched in part.
void warm_for_writing(const void* start, std::size_t bytes) {
    // Prefetches at most 16 lines (1 KiB). For example, 4000 bytes of slots prefetch the lines at
    // offsets 0 through 960.
    constexpr std::size_t most = 16 * cache_line;
    const char* const p = static_cast<const char*>(start);
    for (std::size_t at = 0; at < (bytes < most ? bytes : most); at += cache_line) __builtin_prefetch(p + at, 1);
}

}  // namespace

// Prefetches the field set, the start of the value slots and the record's key slot. Nothing is
// read or changed.
void request_impl::warm_record_state(std::uint64_t record_id) const {
    __builtin_prefetch(field_set.load(std::memory_order_relaxed));
    warm_for_writing(record.value_storage.data(), record.value_storage.size() * sizeof(field_value));
    record_keys.prefetch(record_id);
}

void session_impl::on_update(message_buffer& msg) {
    add_update_statistics(msg.size());
    std::uint64_t subscription;
    msg.get_uvarint_or_zero(subscription);
    // A raw pointer; the request is kept while it is registered, and shared_from_this is taken
    // only to refuse it.
    request_impl* const owner = find_request(subscription);
    // A subscription being destroyed waits only for its unsubscription: its
    // updates are dropped unread (it may never have had its table).
    if (owner == nullptr || owner->failed || owner->destroy_time.load(std::memory_order_relaxed) != 0) return;
    request_impl& request = *owner;
    record_buffer& record = request.record;
    const large_value_release release{*this, record};
    const field_set_definition_impl* const fields = request.field_set.load(std::memory_order_acquire);
    field_value* const values = record.value_storage.data();
    // Update slots are sized by the last table reply; room bounds count, because the field set is
    // not resized here.
    const std::uint64_t room = record.value_storage.size();

    request.dictionary.take_overflow();
    while (!msg.at_end()) {
        const std::size_t record_start = msg.consumed();
        ++session_statistics.records;
        std::uint64_t record_id;
        // An id may be omitted, in which case request.last_record_id is used.
        msg.get_uvarint_or_last(record_id, request.last_record_id);
        const std::uint8_t header = msg.get_byte();
        std::uint64_t count = header & update_count_mask;
        // Only extended headers read a second count byte, which allows counts up to 8191.
        if (header & update_extended_bit) count = (count << 8) | msg.get_byte();
        const int action = (header >> update_action_shift) & update_action_mask;
        const char* broken = nullptr;
        if (msg.malformed()) {
            broken = "malformed update";
        } else if (fields == nullptr) {
            broken = "update without field set";
        } else if (count > room) {
            broken = "too many values in update record";
        }
        // Set even for a broken record; it is never delivered, because the reply is refused below.
        record.count = count;
        // Each check runs only while no earlier check has failed, so the first reason found is the
        // one reported.
        for (std::uint64_t i = 0; broken == nullptr && i < count; ++i) {
            std::uint64_t fid;
            msg.get_uvarint_or_zero(fid);
            if (fid >= fields->count) {
                broken = "field id out of range";
                break;
            }
            field_value& slot = values[i];
            slot.field = &fields->fields[fid];
            decode_field(msg, *slot.field, slot.value, request.dictionary, reference_time);
            ++session_statistics.fields;
        }
        if (broken == nullptr && (msg.malformed() || msg.consumed() == record_start))
            broken = "malformed update record";
        if (broken == nullptr && request.dictionary.take_overflow()) broken = "too many dictionary entries";
        const std::string* key = &record.key_text;
        if (broken == nullptr) {
            record.recid = record_id;
            record.action = action;
            // The host gets the known key itself, not a copy of it.
            const std::string* known = request.record_keys.find(record_id);
            // An empty stored key is treated as unknown, so a key is rebuilt from this update's
            // values and stored.
            if (known != nullptr && !known->empty()) {
                key = known;
            } else {
                make_record_key(*fields, values, count, record.key_text);
                if (!store_record_key(request, record_id, record.key_text)) broken = "too many record keys";
            }
        }
        if (broken != nullptr) {
            // One broken record refuses the whole subscription, and the rest of the message is
            // left unread.
            refuse_data(owner->shared_from_this(), broken);
            return;
        }
        if (request.events != nullptr && request.conflation == 0) {
            record.key = key->c_str();
            // No slots means null values; on_record is never passed a pointer into an empty
            // vector.
            record.values = room != 0 ? values : nullptr;
            call_request_events(request, [&](irequest_events* e) {
                e->on_record(&request, record.recid, record.key, record.values, record.count, record.action);
            });
        }
    }
    ++session_statistics.messages;
}

std::string session_impl::extract_newsml(const std::string& document) {
    // rapidxml parses in place and its nodes point into this copy, so the headline and body are
    // copied into strings before the function returns.
    stack_buffer<char, newsml_stack_size> copy(document.size() + 1);
    std::memcpy(copy.data(), document.c_str(), document.size() + 1);
    // The shape walk runs first, so rapidxml never sees a document nested past max_newsml_depth.
    if (!xml_shape_ok(copy.data())) return newsml_not_well_formed;

    rapidxml::xml_document<char> xml;
    try {
        xml.parse<0>(copy.data());
    } catch (const std::exception&) {
        return newsml_not_well_formed;
    }
    struct step {
        const char* name;
        const char* missing;
    };
    // Each step takes the first child with that name; a missing one ends the search, and its error
    // text is returned as the result.
    static const step headline_path[] = {{"NewsML", "Error: NewsML not found"},
                                         {"NewsItem", "Error: NewsItem not found"},
                                         {"NewsComponent", "Error: NewsComponent not found"},
                                         {"NewsLines", "Error: NewsLines not found"},
                                         {"HeadLine", "Error: HeadLine not found"}};
    static const step body_path[] = {{"ContentItem", "Error: ContentItem not found"},
                                     {"DataContent", "Error: DataContent not found"},
                                     {"body", "Error: body not found"},
                                     {"body.content", "Error: body.content not found"}};
    const rapidxml::xml_node<char>* node = &xml;
    const rapidxml::xml_node<char>* component = nullptr;
    for (const step& s : headline_path) {
        node = node->first_node(s.name);
        if (node == nullptr) return s.missing;
        // The body is searched from NewsComponent, not from HeadLine, so that node is remembered.
        if (std::strcmp(s.name, "NewsComponent") == 0) component = node;
    }
    const std::string headline = element_value(node);
    node = component;
    for (const step& s : body_path) {
        node = node->first_node(s.name);
        if (node == nullptr) return s.missing;
    }
    // A pre child of body.content, when present, is the body; otherwise body.content's own text is
    // used. The headline and body are separated by two CRLFs.
    const rapidxml::xml_node<char>* pre = node->first_node("pre");
    return headline + "\r\n\r\n" + element_value(pre != nullptr ? pre : node);
}

}}}
