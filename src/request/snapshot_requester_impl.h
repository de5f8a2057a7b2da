#ifndef QUIB_REQUEST_SNAPSHOT_REQUESTER_IMPL_H
#define QUIB_REQUEST_SNAPSHOT_REQUESTER_IMPL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/win32_event.h"
#include "quib/quib.h"

namespace zorv { namespace quib { namespace client {

class session_impl;

// The rows of one table query: rows by columns of owned values.
//
// The recordset keeps its own copy of the field set, so that the host can
// read it after the request and the session's cache have let theirs go.
// A row stores only the values its record carried: neither the announced
// row count nor the width of the field set sizes anything, both being the
// server's word. Cells a record did not reach read as null.
class recordset {
public:
    recordset() : name_map(11) {}
    recordset(const recordset&) = delete;
    recordset& operator=(const recordset&) = delete;

    // Takes the field set of the rows; a name met twice keeps its first field.
    void init(const field_set_definition_impl& fields);
    // The table start: the announced count (a negative one counts as 0)
    // by the fields of the set. Drops rows stored before.
    void resize(std::int64_t rows);
    // Copies each value into its field's column of row (rows arrive in
    // order; a row stored already stays as it is); the last value of a
    // column wins. Values of a field outside the set and rows outside the
    // table are ignored. False, keeping nothing of the row, when the row
    // would take the recordset past limits::recordset_bytes.
    bool store(std::uint64_t row, const field_value* values, std::uint64_t count);

    const field_set_definition_impl* get_field_set() const { return field_set; }
    std::uint64_t get_num_records() const { return rows; }
    // The cell, or null for a row or a column outside the table, or a name
    // that is no field of the set.
    const quib_variant* get_value(std::uint64_t row, int column) const;
    const quib_variant* get_value(std::uint64_t row, const char* name) const;
    // What the stored rows hold: their cells, row ends and texts.
    std::uint64_t held_bytes() const { return bytes; }

private:
    struct cell {
        cell(std::uint32_t column, std::uint32_t order) : column(column), order(order) {}
        // Moves hand the text block over, so that sorting a row and growing
        // the storage copy no texts.
        cell(cell&& other) noexcept;
        cell& operator=(cell&& other) noexcept;

        std::uint32_t column;
        std::uint32_t order;  // place within its record
        quib_variant value;
    };

    const field_set_definition_impl* field_set = nullptr;
    std::unordered_map<std::string, const field_info*> name_map;
    std::vector<cell> cells;            // stored rows one after the other, each by column
    std::vector<std::size_t> row_ends;  // where each stored row ends in cells
    std::uint64_t bytes = 0;

    std::unique_ptr<field_set_definition_impl> own_fields;
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    const quib_variant null_cell;  // every cell no record reached
};

// Blocking queries through one session: creates a request with itself as its
// events, executes it, waits for the reply and hands over a recordset
// (itself, as irecordset) or a text.
//
// A query returns 0 only when its reply arrived whole. Any other end is a
// failure with its code and text: its own time-out (7 "Timeout"), an
// on_error of its request, the session's request time-out, a lost
// connection, the session or the requester going; it ends as soon as the
// failure is known. A failed table query leaves an empty recordset.
class snapshot_requester_impl : public irequest_events, public isnapshot_requester, public irecordset {
public:
    explicit snapshot_requester_impl(session_impl* session);
    ~snapshot_requester_impl() override;
    snapshot_requester_impl(const snapshot_requester_impl&) = delete;
    snapshot_requester_impl& operator=(const snapshot_requester_impl&) = delete;

    // irequest_events
    void on_closed(irequest* request) override;
    void on_error(irequest* request, int status, const char* text) override;
    void on_table_begin(irequest* request, std::int64_t num_rec, bool table_flag) override;
    void on_table_end(irequest* request) override;
    void on_subscription_notice(irequest* request) override;
    void on_field_set(irequest* request, const field_set_definition_impl* field_set) override;
    void on_record(irequest* request, std::uint64_t recid, const char* key, const field_value* values,
                   std::uint64_t numfields, int action) override;
    void on_text(irequest* request, const char* text) override;

    // isnapshot_requester
    int query_recordset(irecordset** out, const char* request, int timeout) override;
    int query_text(const char** out, const char* request, int timeout, int format) override;
    // Valid until the next query through this requester, or its deletion.
    const char* get_last_error() override;

    // irecordset
    const field_set_definition_impl* get_field_set() override;
    void rewind() override;
    std::uint64_t move_next() override;
    bool get_eof() override;
    std::uint64_t get_num_records() override;
    const quib_variant* get_value(const char* field_name) override;
    const quib_variant* get_value(int column) override;
    bool get_table_flag() override;

    // What the session calls. stop: the query under way fails with code 1
    // and text (a static text), and so does every later one; returns at
    // once. wait_idle: returns once no query runs inside the requester.
    void stop(const char* text);
    void wait_idle();
    // Called as a query is about to execute its request, so that tests can
    // end the session there.
    static inline std::atomic<void (*)(snapshot_requester_impl&)> before_execute_for_tests{nullptr};
    // A failure of the query's request that no request event reports;
    // request null: whichever request the query waits for.
    void fail_request(const irequest* request, int code, const std::string& text);

private:
    enum class query_kind { none, table, text };

    // The slot wrappers' common body: checks, the query, the outcome.
    template <class Success>
    int run_slot(query_kind kind, const char* request, int timeout, int format, Success&& success);
    void check_not_in_callback();
    void fetch_recordset(const std::string& request, int timeout);
    void fetch_text(const std::string& request, int timeout, int format);
    // Steps shared by both queries, from the request's creation to its
    // destruction; throws the query's failure.
    void run_query(const std::string& request, int timeout, int format);
    // Until the reply completes, a failure is reported or the time-out
    // passes.
    void wait_for_reply(int timeout);
    // Ends the running query's hold on the events.
    void detach();
    // Records the query's first failure and wakes its wait; under reply_lock.
    void record_failure(int code, const std::string& text);
    void begin_last_error();
    void set_last_error(const char* text);

    std::uint64_t cursor = 0;
    session_impl* const session;
    std::mutex query_mutex;
    std::shared_ptr<recordset> records;
    int status_code = 0;
    std::string status_text;
    std::uint64_t rows_filled = 0;
    win32_event done_event{true};
    std::atomic<bool> table_flag{false};
    std::string text_result;

    // The events write only for the request of the query under way, and
    // only until its wait has ended: a reply still being delivered after a
    // time-out cannot reach the rows or the text the host is reading, nor
    // a later query. Guards the members the events write.
    std::mutex reply_lock;
    irequest* active_request = nullptr;
    query_kind active_kind = query_kind::none;
    bool error_reported = false;      // the query failed (first failure kept)
    bool reply_complete = false;      // its table end or text came first
    const char* stop_text = nullptr;  // set by stop: no query runs any more

    // Queries inside the requester, from their slot's entry to its return:
    // the requester is deleted only when none is.
    std::mutex inside_lock;
    std::condition_variable inside_left;
    int inside = 0;

    // The last error is the back text; the texts before it may still be
    // held by a host thread that read them during a query, and go when the
    // next query starts.
    std::mutex error_lock;
    std::list<std::string> last_error_texts{std::string()};
};

}}}

#endif
