/*
 * Runs blocking snapshot queries through a session and keeps their results: a table query's rows
 * go into a recordset, a text query's answer into a string. Each slot (query_recordset,
 * query_text) enters through run_slot, which counts the query as inside, runs queries one at a
 * time on query_mutex and turns a failure into a code and a last-error text. run_query creates a
 * request with the requester as its events, executes it and waits on done_event. The session's
 * threads then call the on_* events, which write under reply_lock and only while active_request is
 * that query's request. Table rows are stored as cells sorted by column, with row_ends marking
 * where each row stops, and are read back through the irecordset cursor.
 */
#include "request/snapshot_requester_impl.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "client/client_impl.h"
#include "client/status.h"
#include "session/limits.h"
#include "session/session_impl.h"

namespace zorv { namespace quib { namespace client {

namespace {

const char in_callback_text[] = "Snapshot requester call from callback not allowed";
const char recordset_full_text[] = "too much data for a recordset";

// Swaps every member, so each side ends up with the other's value, text block included; no text is
// copied here.
void swap_values(quib_variant& a, quib_variant& b) noexcept {
    std::swap(a.is_null, b.is_null);
    std::swap(a.type, b.type);
    std::swap(a.value, b.value);
    std::swap(a.capacity, b.capacity);
    std::swap(a.milliseconds, b.milliseconds);
}

// Bytes the copy of a value's text takes.
std::uint64_t text_bytes(const quib_variant& value) {
    // Null values, types other than text and a null text pointer count 0; a text "abc" counts 4,
    // with its terminator.
    if (value.is_null || value.type != field_info::type_string || value.value.s == nullptr) return 0;
    return std::strlen(value.value.s) + 1;
}

}  // namespace

// ---- recordset

recordset::cell::cell(cell&& other) noexcept : column(other.column), order(other.order) {
    // The new cell starts from a default value and swaps it with other's, so the text block moves
    // here and other is left with the default.
    swap_values(value, other.value);
}

recordset::cell& recordset::cell::operator=(cell&& other) noexcept {
    column = other.column;
    order = other.order;
    // This cell's former value goes to other rather than being dropped here.
    swap_values(value, other.value);
    return *this;
}

// Copies the definition into an owned one. fields then points into that copy's field_storage, or
// is null for an empty set.
void recordset::init(const field_set_definition_impl& fields) {
    auto copy = std::make_unique<field_set_definition_impl>();
    copy->first_byte = fields.first_byte;
    if (fields.fields != nullptr && fields.count != 0) {
        std::vector<field_info>(fields.fields, fields.fields + fields.count).swap(copy->field_storage);
    } else {
        std::vector<field_info>().swap(copy->field_storage);
    }
    copy->key_fields = fields.key_fields;
    copy->count = copy->field_storage.size();
    copy->fields = copy->count != 0 ? copy->field_storage.data() : nullptr;

    name_map.clear();
    for (const field_info& field : copy->field_storage) {
        // A name is read no further than its array, even without a terminator. emplace leaves an
        // existing key alone, so a name met twice keeps its first field. The map points into the
        // copy's storage, and the move of the unique_ptr below does not move that storage.
        name_map.emplace(std::string(field.name, strnlen(field.name, sizeof(field.name))), &field);
    }
    own_fields = std::move(copy);
    field_set = own_fields.get();
}

// Keeps the field set but drops every stored row. columns follows the set from init, so with no
// set yet the table has no columns and store keeps nothing.
void recordset::resize(std::int64_t announced) {
    cells.clear();
    row_ends.clear();
    bytes = 0;
    rows = announced > 0 ? static_cast<std::uint64_t>(announced) : 0;
    columns = field_set != nullptr ? field_set->count : 0;
}

bool recordset::store(std::uint64_t row, const field_value* values, std::uint64_t count) {
    // Reported as success but nothing is kept: a row past the announced count, a table without
    // columns, or a row already stored (rows only append).
    if (row >= rows || columns == 0 || row < row_ends.size()) return true;
    const std::size_t begin = cells.size();
    // Rows skipped since the last stored one become empty rows, each taking a row_ends entry. For
    // example, with 2 rows stored and row 5 arriving, empty_rows is 3 and row_bytes starts at 4
    // size_t entries.
    const std::uint64_t empty_rows = row - row_ends.size();
    std::uint64_t row_bytes = (empty_rows + 1) * sizeof(std::size_t);
    bool sorted = true;
    for (std::uint64_t i = 0; values != nullptr && i < count; ++i) {
        const field_value& value = values[i];
        if (value.field == nullptr || value.field->index < 0) continue;
        const std::uint64_t column = static_cast<std::uint64_t>(value.field->index);
        if (column >= columns) continue;
        row_bytes += sizeof(cell) + text_bytes(value.value);
        // The limit is checked cell by cell, so a row that crosses it is dropped whole. Its cells
        // are erased and false returned, and bytes and row_ends stay as they were.
        if (bytes + row_bytes > limits::in_force::recordset_bytes.load(std::memory_order_relaxed)) {
            cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(begin), cells.end());
            return false;
        }
        // >= also catches a column given twice, which is the only other case that needs the sort.
        if (cells.size() > begin && cells.back().column >= column) sorted = false;
        // order is the value's place in the record. Among cells of the same column it sorts the
        // later value last.
        cells.emplace_back(static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(i));
        cells.back().value = value.value;
    }
    const auto first = cells.begin() + static_cast<std::ptrdiff_t>(begin);
    if (!sorted) {
        std::sort(first, cells.end(), [](const cell& a, const cell& b) {
            return a.column != b.column ? a.column < b.column : a.order < b.order;
        });
        // Of a column given twice, the later value stays.
        auto kept = first;
        // In a run of equal columns, every cell but the last is skipped and its bytes are taken
        // back from row_bytes. For example, columns 2, 2, 5 keep the second 2 and the 5.
        for (auto at = first; at != cells.end(); ++at) {
            if (at + 1 != cells.end() && (at + 1)->column == at->column) {
                row_bytes -= sizeof(cell) + text_bytes(at->value);
                continue;
            }
            if (kept != at) *kept = std::move(*at);
            ++kept;
        }
        cells.erase(kept, cells.end());
    }
    // The skipped rows all end where this row begins, so they read as empty; this row then ends
    // after its own cells.
    row_ends.insert(row_ends.end(), static_cast<std::size_t>(empty_rows), begin);
    row_ends.push_back(cells.size());
    bytes += row_bytes;
    return true;
}

// Rows past the announced count and columns outside the set give null. A row inside the table that
// was never stored gives null_cell. A stored row's cells run from the previous row's end to its
// own, sorted by column, so a binary search finds the column; a column the record lacked also
// gives null_cell.
const quib_variant* recordset::get_value(std::uint64_t row, int column) const {
    if (row >= rows || column < 0 || static_cast<std::uint64_t>(column) >= columns) return nullptr;
    if (row >= row_ends.size()) return &null_cell;
    const std::size_t index = static_cast<std::size_t>(row);
    const auto first = cells.begin() + static_cast<std::ptrdiff_t>(index == 0 ? 0 : row_ends[index - 1]);
    const auto last = cells.begin() + static_cast<std::ptrdiff_t>(row_ends[index]);
    const auto found = std::lower_bound(first, last, static_cast<std::uint32_t>(column),
                                        [](const cell& c, std::uint32_t wanted) { return c.column < wanted; });
    return found != last && found->column == static_cast<std::uint32_t>(column) ? &found->value : &null_cell;
}

// Reads by the named field's index, so an unknown name gives null, like a column outside the set.
const quib_variant* recordset::get_value(std::uint64_t row, const char* name) const {
    if (name == nullptr) return nullptr;
    auto found = name_map.find(name);
    if (found == name_map.end()) return nullptr;
    return get_value(row, found->second->index);
}

// ---- the requester

snapshot_requester_impl::snapshot_requester_impl(session_impl* session) : session(session) {}

snapshot_requester_impl::~snapshot_requester_impl() = default;

// Logs first, then throws with code 1 when the session reports that the calling thread is inside
// one of its callbacks.
void snapshot_requester_impl::check_not_in_callback() {
    if (!session->is_in_callback()) return;
    session->get_client_impl()->log(log_level_error, in_callback_text);
    throw_quib_exception(1, in_callback_text);
}

// The inside count goes up before anything else, so wait_idle cannot return while this slot runs.
// The guard lowers it on every exit, whatever is thrown.
template <class Success>
int snapshot_requester_impl::run_slot(query_kind kind, const char* request, int timeout, int format,
                                      Success&& success) {
    {
        std::lock_guard<std::mutex> guard(inside_lock);
        ++inside;
    }
    // The requester may be deleted as soon as the count falls to 0: nothing
    // of it is touched after that.
    struct leave_on_exit {
        snapshot_requester_impl& self;
        ~leave_on_exit() {
            std::lock_guard<std::mutex> guard(self.inside_lock);
            if (--self.inside == 0) self.inside_left.notify_all();
        }
    } leave{*this};

    // Drops every kept error text but the current one, which a host thread may still hold.
    begin_last_error();
    try {
        if (request == nullptr) throw_quib_exception(2, "Request text is null");
        if (timeout < 0) throw_quib_exception(2, "Negative time-out");
        check_not_in_callback();
        // A second caller on this requester blocks here until the running query returns.
        std::lock_guard<std::mutex> query(query_mutex);
        if (kind == query_kind::table) {
            fetch_recordset(request, timeout);
        } else {
            fetch_text(request, timeout, format);
        }
        // Under query_mutex: a query queued behind this one cannot change
        // what is handed out before it is.
        success();
    } catch (const quib_exception& e) {
        // Any quib_exception from the checks, the fetch or the success call ends here, with its
        // text kept and its code returned.
        set_last_error(e.get_message());
        return e.get_code();
    }
    set_last_error("");
    return 0;
}

// Puts a fresh recordset in place before the request exists, so none of the last table's rows
// survive into this query.
void snapshot_requester_impl::fetch_recordset(const std::string& request, int timeout) {
    {
        std::lock_guard<std::mutex> guard(reply_lock);
        rows_filled = 0;
        status_code = 0;
        error_reported = false;
        reply_complete = false;
        records = std::make_shared<recordset>();
        active_kind = query_kind::table;
    }
    try {
        run_query(request, timeout, format_table);
    } catch (...) {
        // Rows of a failed query are never shown as a result.
        records = std::make_shared<recordset>();
        throw;
    }
}

void snapshot_requester_impl::fetch_text(const std::string& request, int timeout, int format) {
    {
        std::lock_guard<std::mutex> guard(reply_lock);
        rows_filled = 0;
        status_code = 0;
        error_reported = false;
        reply_complete = false;
        text_result.clear();
        active_kind = query_kind::text;
    }
    try {
        run_query(request, timeout, format);
    } catch (...) {
        text_result.clear();
        throw;
    }
}

void snapshot_requester_impl::run_query(const std::string& text, int timeout, int format) {
    // Reset before the request exists, so a wake-up left over from an earlier query cannot end
    // this wait at once.
    done_event.reset();
    {
        std::lock_guard<std::mutex> guard(reply_lock);
        // A stopped requester fails every later query with the stop text.
        if (stop_text != nullptr) throw_quib_exception(1, stop_text);
    }

    irequest* request = nullptr;
    // The requester passes itself as the events, so the session's threads call the on_* methods
    // below for this request.
    const int created = session->create_request(&request, text.c_str(), format, false, this);
    if (created != 0) throw_quib_exception(created, std::string(session->get_last_error()));
    bool started = false;
    {
        // From here a stop, a failure report or the reply wakes the wait.
        std::lock_guard<std::mutex> guard(reply_lock);
        // If a stop came since the check above, active_request stays null and nothing is executed.
        // executed stays 0 with no reply and no failure, so the checks below throw the stop text.
        started = stop_text == nullptr;
        if (started) active_request = request;
    }
    // However the query ends, its request's events stop writing.
    struct detach_guard {
        snapshot_requester_impl& self;
        ~detach_guard() { self.detach(); }
    } detach_on_exit{*this};

    // A request that could not be sent gets no reply: fail now rather than
    // wait out the time-out for nothing.
    int executed = 0;
    std::string reason;
    if (started) {
        if (auto hook = before_execute_for_tests.load()) hook(*this);
        executed = request->execute();
        if (executed != 0) {
            reason = request->get_last_error();
        } else {
            wait_for_reply(timeout);
        }
    }
    // Detached before the request is destroyed, so any event still delivered for it finds
    // active_request null and writes nothing.
    detach();
    // The session object outlives every query inside its requesters, also
    // while it is being destroyed: the request is always given back.
    session->destroy_request(request);

    std::lock_guard<std::mutex> guard(reply_lock);
    // A session that ended meanwhile says so, whatever the execute met on
    // its way out (5 would tell the host to try again later).
    if (executed != 0 && stop_text != nullptr) throw_quib_exception(1, stop_text);
    if (executed != 0) throw_quib_exception(executed, reason);
    // An error status that came as 0 still fails the query.
    if (error_reported) throw_quib_exception(status_code != 0 ? status_code : 1, status_text);
    // A complete reply wins over a stop that came after it, because record_failure ignores
    // failures once the reply is complete.
    if (reply_complete) return;
    if (stop_text != nullptr) throw_quib_exception(1, stop_text);
    // No reply, no failure and no stop: the wait ran out.
    throw_quib_exception(7, "Timeout");
}

void snapshot_requester_impl::detach() {
    std::lock_guard<std::mutex> guard(reply_lock);
    active_request = nullptr;
    active_kind = query_kind::none;
}

// Waits in slices of at most INT_MAX milliseconds and recomputes what is left from a steady
// deadline, so an early wake-up or a long time-out still ends at the deadline. A time-out of 0
// makes a single wait of 0 ms.
void snapshot_requester_impl::wait_for_reply(int timeout) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::seconds(timeout);
    for (;;) {
        const std::int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        const int slice = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left, INT_MAX)));
        if (done_event.wait(slice) || clock::now() >= deadline) return;
    }
}

// Keeps only the first failure, and none once the reply has completed, so a late error cannot turn
// a complete reply into a failure.
void snapshot_requester_impl::record_failure(int code, const std::string& text) {
    if (error_reported || reply_complete) return;
    status_code = code;
    status_text = text;
    error_reported = true;
    done_event.set();
}

void snapshot_requester_impl::stop(const char* text) {
    std::lock_guard<std::mutex> guard(reply_lock);
    // The first stop text stays for the rest of the requester's life.
    if (stop_text == nullptr) stop_text = text;
    // A query under way fails at once, which wakes its wait.
    if (active_request != nullptr) record_failure(1, stop_text);
}

void snapshot_requester_impl::wait_idle() {
    std::unique_lock<std::mutex> guard(inside_lock);
    inside_left.wait(guard, [this] { return inside == 0; });
}

// A null request matches whatever request the query waits for; any other request, or no running
// query, is ignored.
void snapshot_requester_impl::fail_request(const irequest* request, int code, const std::string& text) {
    std::lock_guard<std::mutex> guard(reply_lock);
    if (active_request == nullptr || (request != nullptr && request != active_request)) return;
    record_failure(code, text);
}

void snapshot_requester_impl::begin_last_error() {
    std::lock_guard<std::mutex> guard(error_lock);
    while (last_error_texts.size() > 1) last_error_texts.pop_front();
}

void snapshot_requester_impl::set_last_error(const char* text) {
    std::lock_guard<std::mutex> guard(error_lock);
    // The same text is not added twice in a row, so a pointer the host took from get_last_error
    // keeps pointing at the current text.
    if (last_error_texts.back() != text) last_error_texts.emplace_back(text);
}

int snapshot_requester_impl::query_recordset(irecordset** out, const char* request, int timeout) {
    // On success, the cursor is rewound and the requester itself is handed out as the recordset.
    return run_slot(query_kind::table, request, timeout, format_table, [&] {
        rewind();
        if (out != nullptr) *out = this;
    });
}

int snapshot_requester_impl::query_text(const char** out, const char* request, int timeout, int format) {
    return run_slot(query_kind::text, request, timeout, format, [&] {
        // The pointer stays valid until the next text query clears or replaces text_result.
        if (out != nullptr) *out = text_result.c_str();
    });
}

const char* snapshot_requester_impl::get_last_error() {
    std::lock_guard<std::mutex> guard(error_lock);
    return last_error_texts.back().c_str();
}

// ---- irequest_events: written by the session's threads during a query

void snapshot_requester_impl::on_closed(irequest*) {}

void snapshot_requester_impl::on_error(irequest* request, int status, const char* text) {
    std::lock_guard<std::mutex> guard(reply_lock);
    // Only the request of the query under way counts; events of a detached or foreign request are
    // dropped.
    if (request == nullptr || request != active_request) return;
    record_failure(status, text != nullptr ? text : "");
}

void snapshot_requester_impl::on_table_begin(irequest* request, std::int64_t num_rec, bool flag) {
    std::lock_guard<std::mutex> guard(reply_lock);
    if (request == nullptr || request != active_request) return;
    table_flag = flag;
    // The announced count sizes the rows only for a table query; the flag is kept for either kind.
    if (active_kind == query_kind::table) records->resize(num_rec);
}

void snapshot_requester_impl::on_table_end(irequest* request) {
    std::lock_guard<std::mutex> guard(reply_lock);
    if (request == nullptr || request != active_request) return;
    // The reply is complete only if no failure came first; the wait wakes either way.
    if (!error_reported) reply_complete = true;
    done_event.set();
}

void snapshot_requester_impl::on_subscription_notice(irequest*) {}

void snapshot_requester_impl::on_field_set(irequest* request, const field_set_definition_impl* field_set) {
    if (field_set == nullptr) return;
    std::lock_guard<std::mutex> guard(reply_lock);
    // A text query sent the table way leaves the last table's rows alone.
    if (request == nullptr || request != active_request || active_kind != query_kind::table) return;
    records->init(*field_set);
}

void snapshot_requester_impl::on_record(irequest* request, std::uint64_t, const char*, const field_value* values,
                                        std::uint64_t numfields, int action) {
    // Only table rows are stored; records with any other action are ignored.
    if (action != action_table_row) return;
    {
        std::lock_guard<std::mutex> guard(reply_lock);
        if (request == nullptr || request != active_request || active_kind != query_kind::table || error_reported)
            return;
        // rows_filled is the next row's index. A record that store ignores still returns true and
        // so still moves it on.
        if (records->store(rows_filled, values, numfields)) {
            ++rows_filled;
            return;
        }
        // The rows go now, not when the query returns; the rest of the
        // reply finds the query failed.
        records = std::make_shared<recordset>();
        record_failure(status_protocol_error, std::string("Protocol error: ") + recordset_full_text);
    }
    // Logged after reply_lock is released.
    session->log_line(log_level_error, std::string("Protocol error: ") + recordset_full_text);
}

void snapshot_requester_impl::on_text(irequest* request, const char* text) {
    std::lock_guard<std::mutex> guard(reply_lock);
    if (request == nullptr || request != active_request) return;
    // A text reply to a table query still completes it and leaves the rows untouched.
    if (active_kind == query_kind::text) text_result = text != nullptr ? text : "";
    if (!error_reported) reply_complete = true;
    done_event.set();
}

// ---- irecordset: the rows of the last table query

const field_set_definition_impl* snapshot_requester_impl::get_field_set() {
    return records ? records->get_field_set() : nullptr;
}

void snapshot_requester_impl::rewind() { cursor = 0; }

// Does not stop at the end: get_eof turns true once cursor reaches the count, and get_value past
// it returns null.
std::uint64_t snapshot_requester_impl::move_next() { return ++cursor; }

bool snapshot_requester_impl::get_eof() { return cursor >= get_num_records(); }

std::uint64_t snapshot_requester_impl::get_num_records() { return records ? records->get_num_records() : 0; }

const quib_variant* snapshot_requester_impl::get_value(const char* field_name) {
    return records ? records->get_value(cursor, field_name) : nullptr;
}

const quib_variant* snapshot_requester_impl::get_value(int column) {
    return records ? records->get_value(cursor, column) : nullptr;
}

bool snapshot_requester_impl::get_table_flag() { return table_flag; }

}}}
