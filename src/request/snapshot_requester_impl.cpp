#include "request/snapshot_requester_impl.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "client/client_impl.h"
#include "client/status.h"
#include "session/session_impl.h"

namespace zorv { namespace quib { namespace client {

namespace {

// Cells reserved at the table start at most: the announced count is the
// server's word, so a larger table grows as its records arrive.
constexpr std::uint64_t reserved_cells_limit = std::uint64_t(1) << 20;

const char in_callback_text[] = "Snapshot requester call from callback not allowed";

}  // namespace

// ---- recordset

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
        name_map.emplace(std::string(field.name, strnlen(field.name, sizeof(field.name))), &field);
    }
    own_fields = std::move(copy);
    field_set = own_fields.get();
}

void recordset::resize(std::int64_t announced) {
    values.clear();
    rows = announced > 0 ? static_cast<std::uint64_t>(announced) : 0;
    columns = field_set != nullptr ? field_set->count : 0;
    if (columns != 0) values.reserve(static_cast<std::size_t>(std::min(rows * columns, reserved_cells_limit)));
}

void recordset::store(std::uint64_t row, const field_value* cells, std::uint64_t count) {
    if (row >= rows || columns == 0) return;
    const std::uint64_t end = (row + 1) * columns;
    if (values.size() < end) values.resize(static_cast<std::size_t>(end));
    quib_variant* target = &values[static_cast<std::size_t>(row * columns)];
    for (std::uint64_t i = 0; cells != nullptr && i < count; ++i) {
        const field_value& cell = cells[i];
        if (cell.field == nullptr || cell.field->index < 0) continue;
        const std::uint64_t column = static_cast<std::uint64_t>(cell.field->index);
        if (column >= columns) continue;
        target[column] = cell.value;
    }
}

const quib_variant* recordset::get_value(std::uint64_t row, int column) const {
    if (row >= rows || column < 0 || static_cast<std::uint64_t>(column) >= columns) return nullptr;
    const std::uint64_t at = row * columns + static_cast<std::uint64_t>(column);
    return at < values.size() ? &values[static_cast<std::size_t>(at)] : &null_cell;
}

const quib_variant* recordset::get_value(std::uint64_t row, const char* name) const {
    if (name == nullptr) return nullptr;
    auto found = name_map.find(name);
    if (found == name_map.end()) return nullptr;
    return get_value(row, found->second->index);
}

// ---- the requester

snapshot_requester_impl::snapshot_requester_impl(session_impl* session) : session(session) {}

snapshot_requester_impl::~snapshot_requester_impl() = default;

void snapshot_requester_impl::check_not_in_callback() {
    if (!session->is_in_callback()) return;
    session->get_client_impl()->log(log_level_error, in_callback_text);
    throw_quib_exception(1, in_callback_text);
}

std::shared_ptr<recordset> snapshot_requester_impl::fetch_recordset(const std::string& request, int timeout) {
    check_not_in_callback();
    std::lock_guard<std::mutex> query(query_mutex);
    {
        std::lock_guard<std::mutex> guard(reply_lock);
        rows_filled = 0;
        status_code = 0;
        error_reported = false;
        records = std::make_shared<recordset>();
        active_kind = query_kind::table;
    }
    run_query(request, timeout, format_table);
    return records;
}

std::string snapshot_requester_impl::fetch_text(const std::string& request, int timeout, int format) {
    check_not_in_callback();
    std::lock_guard<std::mutex> query(query_mutex);
    {
        std::lock_guard<std::mutex> guard(reply_lock);
        rows_filled = 0;
        status_code = 0;
        error_reported = false;
        text_result.clear();
        active_kind = query_kind::text;
    }
    run_query(request, timeout, format);
    return text_result;
}

void snapshot_requester_impl::run_query(const std::string& text, int timeout, int format) {
    iclient* client = session->get_client();
    done_event.reset();

    irequest* request = nullptr;
    const int created = session->create_request(&request, text.c_str(), format, false, this);
    if (created != 0) throw_quib_exception(created, std::string(session->get_last_error()));
    {
        std::lock_guard<std::mutex> guard(reply_lock);
        active_request = request;
    }
    // However the query ends, its request's events stop writing.
    struct detach_guard {
        snapshot_requester_impl& self;
        ~detach_guard() { self.detach(); }
    } detach_on_exit{*this};

    // A request that could not be sent gets no reply: fail now rather than
    // wait out the time-out for nothing.
    const int executed = request->execute();
    if (executed != 0) {
        const std::string reason = request->get_last_error();
        detach();
        session->destroy_request(request);
        throw_quib_exception(executed, reason);
    }

    const bool replied = wait_for_reply(client, timeout);
    detach();
    if (replied) {
        // The reply's last event signals from inside the session's callback:
        // let the session lower its in-callback flag, or the host's next
        // query, made at once, would be refused for our own reply.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(callback_grace_ms);
        while (session->is_in_callback() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }

    if (!client->is_session_active(session)) throw_quib_exception(1, "Session no longer active");
    session->destroy_request(request);
    // An error status that came as 0 still fails the query.
    if (error_reported) throw_quib_exception(status_code != 0 ? status_code : 1, status_text);
}

void snapshot_requester_impl::detach() {
    std::lock_guard<std::mutex> guard(reply_lock);
    active_request = nullptr;
    active_kind = query_kind::none;
}

bool snapshot_requester_impl::wait_for_reply(iclient* client, int timeout) {
    using clock = std::chrono::steady_clock;
    const std::int64_t total_ms = timeout > 0 ? std::int64_t(timeout) * 1000 : 0;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(total_ms);
    for (;;) {
        const std::int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        const int slice = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left, wait_slice_ms)));
        if (done_event.wait(slice)) return true;
        if (clock::now() >= deadline) return false;
        // A destroyed session is deleted after a delay; the query must not
        // outlive it, whatever its time-out.
        if (!client->is_session_active(session)) return false;
    }
}

void snapshot_requester_impl::set_last_error(const char* text) {
    std::lock_guard<std::mutex> guard(error_lock);
    last_error_text = text;
}

int snapshot_requester_impl::query_recordset(irecordset** out, const char* request, int timeout) {
    try {
        fetch_recordset(request != nullptr ? request : "", timeout);
    } catch (const quib_exception& e) {
        set_last_error(e.get_message());
        return e.get_code();
    }
    rewind();
    if (out != nullptr) *out = this;
    set_last_error("");
    return 0;
}

int snapshot_requester_impl::query_text(const char** out, const char* request, int timeout, int format) {
    try {
        fetch_text(request != nullptr ? request : "", timeout, format);
    } catch (const quib_exception& e) {
        set_last_error(e.get_message());
        return e.get_code();
    }
    if (out != nullptr) *out = text_result.c_str();
    set_last_error("");
    return 0;
}

const char* snapshot_requester_impl::get_last_error() {
    std::lock_guard<std::mutex> guard(error_lock);
    return last_error_text.c_str();
}

// ---- irequest_events: written by the session's threads during a query

void snapshot_requester_impl::on_closed(irequest*) {}

void snapshot_requester_impl::on_error(irequest* request, int status, const char* text) {
    std::lock_guard<std::mutex> guard(reply_lock);
    if (request == nullptr || request != active_request) return;
    status_code = status;
    status_text = text != nullptr ? text : "";
    error_reported = true;
    done_event.set();
}

void snapshot_requester_impl::on_table_begin(irequest* request, std::int64_t num_rec, bool flag) {
    std::lock_guard<std::mutex> guard(reply_lock);
    if (request == nullptr || request != active_request) return;
    table_flag = flag;
    if (active_kind == query_kind::table) records->resize(num_rec);
}

void snapshot_requester_impl::on_table_end(irequest* request) {
    std::lock_guard<std::mutex> guard(reply_lock);
    if (request == nullptr || request != active_request) return;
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
    if (action != action_table_row) return;
    std::lock_guard<std::mutex> guard(reply_lock);
    if (request == nullptr || request != active_request || active_kind != query_kind::table) return;
    records->store(rows_filled, values, numfields);
    ++rows_filled;
}

void snapshot_requester_impl::on_text(irequest* request, const char* text) {
    std::lock_guard<std::mutex> guard(reply_lock);
    if (request == nullptr || request != active_request) return;
    if (active_kind == query_kind::text) text_result = text != nullptr ? text : "";
    done_event.set();
}

// ---- irecordset: the rows of the last table query

const field_set_definition_impl* snapshot_requester_impl::get_field_set() {
    return records ? records->get_field_set() : nullptr;
}

void snapshot_requester_impl::rewind() { cursor = 0; }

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
