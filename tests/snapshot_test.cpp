// Blocking snapshots: the recordset on its own, the requester on a session
// that never connects, and whole queries against the protocol test server.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "client/client_impl.h"
#include "request/field_set_definition.h"
#include "request/snapshot_requester_impl.h"
#include "session/limits.h"
#include "session/session_impl.h"
#include "support/recording_host.h"
#include "support/server_messages.h"
#include "support/test_server.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using std::chrono::milliseconds;

// ---- the recordset

std::unique_ptr<field_set_definition_impl> make_fields(const std::vector<const char*>& names) {
    // Every name becomes a string field of size 0; the filler is finished before the set is
    // returned.
    auto set = std::make_unique<field_set_definition_impl>();
    field_set_filler filler(*set);
    for (const char* name : names) {
        field_info& field = filler.add_field();
        field.size = 0;
        field.flags = 0;
        field.type = field_info::type_string;
        field.wire_kind = 7;
        std::strncpy(field.name, name, sizeof(field.name) - 1);
        // strncpy writes no terminator when the name fills the buffer, hence the explicit NUL in
        // the last byte.
        field.name[sizeof(field.name) - 1] = '\0';
    }
    filler.finish();
    return set;
}

field_value text_value(const field_info* field, const char* text) {
    field_value v;
    v.field = field;
    v.value.set_type(field_info::type_string);
    // The value holds its own heap copy of the text, and capacity is its length without the
    // terminator.
    v.value.value.s = strdup(text);
    v.value.capacity = static_cast<std::int32_t>(std::strlen(text));
    v.value.is_null = false;
    return v;
}

std::string text_of(const quib_variant* v) {
    if (v == nullptr) return "<none>";
    char buf[64];
    v->to_string(buf, sizeof(buf));
    return buf;
}

TEST(snapshot_recordset, cells_by_column_and_name_with_their_bounds) {
    // Two fields share the name KEY, at columns 0 and 2.
    auto fields = make_fields({"KEY", "BID", "KEY", "ASK"});
    recordset rs;
    rs.init(*fields);
    // resize only sets the announced row count; rows get values only through store.
    rs.resize(3);
    ASSERT_EQ(rs.get_num_records(), 3u);

    const field_info* f = fields->fields;
    std::vector<field_value> first = {text_value(&f[0], "A"), text_value(&f[1], "1.5"), text_value(&f[2], "dup"),
                                      text_value(&f[3], "2.5")};
    rs.store(0, first.data(), first.size());
    std::vector<field_value> partial = {text_value(&f[3], "9")};
    // Row 0 gets every field, row 1 only ASK at column 3, and row 2 gets nothing.
    rs.store(1, partial.data(), partial.size());

    // The first of two fields of one name wins; the second is reachable by column.
    EXPECT_EQ(text_of(rs.get_value(0, "KEY")), "A");
    EXPECT_EQ(text_of(rs.get_value(0, 2)), "dup");
    EXPECT_EQ(text_of(rs.get_value(0, "ASK")), "2.5");
    // A row that carries only some fields: the others are null.
    EXPECT_EQ(text_of(rs.get_value(1, "KEY")), "<NULL>");
    EXPECT_EQ(text_of(rs.get_value(1, 3)), "9");
    // A row that no record reached is null throughout.
    EXPECT_EQ(text_of(rs.get_value(2, "BID")), "<NULL>");

    // Outside the table: no cell at all.
    EXPECT_EQ(rs.get_value(0, "key"), nullptr);
    EXPECT_EQ(rs.get_value(0, "NOPE"), nullptr);
    // The cast selects the by-name overload; a null name gives no cell.
    EXPECT_EQ(rs.get_value(0, static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(rs.get_value(0, 4), nullptr);
    EXPECT_EQ(rs.get_value(0, -1), nullptr);
    // Column 4 is past the four fields, -1 is below them, and row 3 is past the three rows.
    EXPECT_EQ(rs.get_value(3, 0), nullptr);
    EXPECT_EQ(rs.get_value(3, "KEY"), nullptr);
}

TEST(snapshot_recordset, records_outside_the_table_are_ignored) {
    auto fields = make_fields({"A", "B"});
    recordset rs;
    rs.init(*fields);
    rs.resize(1);

    // A field from a larger set, and a value without a field.
    field_info stray = fields->fields[1];
    // stray copies field 1 but carries index 7, beyond the two columns. Column 1 stays null below,
    // so the column comes from the index and not from the field's identity. The value with a null
    // field is skipped too, and the valid value after both is still kept.
    stray.index = 7;
    std::vector<field_value> values = {text_value(&stray, "far"), text_value(nullptr, "none"),
                                       text_value(&fields->fields[0], "ok")};
    rs.store(0, values.data(), values.size());
    EXPECT_EQ(text_of(rs.get_value(0, 0)), "ok");
    EXPECT_EQ(text_of(rs.get_value(0, 1)), "<NULL>");

    // More records than announced.
    std::vector<field_value> extra = {text_value(&fields->fields[0], "extra")};
    rs.store(1, extra.data(), extra.size());
    // Row 1 is past the single announced row; the store does not grow the table.
    EXPECT_EQ(rs.get_num_records(), 1u);
    EXPECT_EQ(text_of(rs.get_value(0, 0)), "ok");

    // A negative count is no rows.
    rs.resize(-5);
    // A negative count becomes zero rows, after which even row 0 is out of range.
    EXPECT_EQ(rs.get_num_records(), 0u);
    rs.store(0, extra.data(), extra.size());
    EXPECT_EQ(rs.get_value(0, 0), nullptr);

    // Before a field set there are no columns to write into.
    recordset bare;
    // Without init there is no field set: resize still records two rows, but store and get_value
    // find no columns.
    bare.resize(2);
    bare.store(0, extra.data(), extra.size());
    EXPECT_EQ(bare.get_num_records(), 2u);
    EXPECT_EQ(bare.get_value(0, 0), nullptr);
    EXPECT_EQ(bare.get_field_set(), nullptr);
}

TEST(snapshot_recordset, a_huge_announced_count_allocates_nothing_up_front) {
    auto fields = make_fields({"A", "B", "C", "D"});
    recordset rs;
    rs.init(*fields);
    // 2147483647 rows are announced; only rows that store reaches hold anything.
    rs.resize(0x7FFFFFFF);
    EXPECT_EQ(rs.get_num_records(), 0x7FFFFFFFu);
    std::vector<field_value> values = {text_value(&fields->fields[2], "x")};
    rs.store(0, values.data(), values.size());
    EXPECT_EQ(text_of(rs.get_value(0, "C")), "x");
    // The last announced row is in range but never stored, so it reads as null.
    EXPECT_EQ(text_of(rs.get_value(0x7FFFFFFE, "C")), "<NULL>");
}

TEST(snapshot_recordset, a_row_holds_the_values_it_carried_in_any_order_the_last_of_a_field_winning) {
    std::vector<std::string> names;
    // 60000 fields by 4000 rows would be 240 million cells if every cell were kept.
    for (int i = 0; i < 60000; ++i) names.push_back("F" + std::to_string(i));
    std::vector<const char*> pointers;
    for (const std::string& name : names) pointers.push_back(name.c_str());
    auto fields = make_fields(pointers);
    const field_info* f = fields->fields;
    recordset rs;
    rs.init(*fields);
    rs.resize(4000);
    for (int row = 0; row < 4000; ++row) {
        // Each row stores one value at column row * 13 mod 60000, which for row 3999 is 51987.
        std::vector<field_value> one = {text_value(&f[row * 13 % 60000], "v")};
        ASSERT_TRUE(rs.store(static_cast<std::uint64_t>(row), one.data(), one.size()));
    }
    // Not rows times fields: a few dozen bytes a value.
    EXPECT_LT(rs.held_bytes(), 4000u * 64u);
    EXPECT_EQ(text_of(rs.get_value(3999, 3999 * 13 % 60000)), "v");
    EXPECT_EQ(text_of(rs.get_value(3999, 0)), "<NULL>");

    // Down to two rows; row 0 is stored again with fields out of column order and two of them
    // repeated.
    rs.resize(2);
    std::vector<field_value> shuffled = {text_value(&f[7], "c1"), text_value(&f[2], "a1"), text_value(&f[7], "c2"),
                                         text_value(&f[59999], "z"), text_value(&f[2], "a2")};
    ASSERT_TRUE(rs.store(0, shuffled.data(), shuffled.size()));
    EXPECT_EQ(text_of(rs.get_value(0, 2)), "a2");
    // Column 2 got a1 then a2, and column 7 got c1 then c2, so the later value replaces the
    // earlier one.
    EXPECT_EQ(text_of(rs.get_value(0, 7)), "c2");
    EXPECT_EQ(text_of(rs.get_value(0, 59999)), "z");
    // Column 3 was not among the values, so it reads as null.
    EXPECT_EQ(text_of(rs.get_value(0, 3)), "<NULL>");
    EXPECT_EQ(text_of(rs.get_value(1, 2)), "<NULL>");
}

TEST(snapshot_recordset, a_row_that_would_pass_the_bound_is_refused_whole) {
    auto fields = make_fields({"KEY", "TEXT"});
    recordset rs;
    rs.init(*fields);
    rs.resize(1000);
    // Each row carries 1048576 bytes of text.
    const std::string text(1 << 20, 't');
    // fits is how many such texts recordset_bytes could hold with nothing else counted. The key
    // and per-value overhead mean only fits - 1 rows get in, so the store at row fits - 1 is the
    // first one refused.
    const std::uint64_t fits = limits::recordset_bytes / text.size();
    std::uint64_t row = 0;
    // Bounded: a store that missed the text's bytes would take every row.
    for (; row <= fits; ++row) {
        std::vector<field_value> values = {text_value(&fields->fields[0], "k"),
                                           text_value(&fields->fields[1], text.c_str())};
        const std::uint64_t before = rs.held_bytes();
        if (!rs.store(row, values.data(), values.size())) {
            // A refused store leaves the byte count exactly where it was, so the whole row is
            // dropped, key included.
            EXPECT_EQ(rs.held_bytes(), before);
            break;
        }
        ASSERT_LE(rs.held_bytes(), limits::recordset_bytes);
    }
    ASSERT_EQ(row, fits - 1);
    // The refused row does not hold even its small key.
    EXPECT_EQ(text_of(rs.get_value(row, "KEY")), "<NULL>");
    EXPECT_EQ(text_of(rs.get_value(row - 1, "KEY")), "k");
    // The first row's text is still whole.
    EXPECT_EQ(std::strlen(rs.get_value(0, 1)->value.s), text.size());
}

TEST(snapshot_recordset, keeps_its_field_set_and_its_strings_when_the_sources_go) {
    auto fields = make_fields({"KEY", "NAME"});
    recordset rs;
    rs.init(*fields);
    rs.resize(1);
    {
        std::vector<field_value> values = {text_value(&fields->fields[1], "original")};
        rs.store(0, values.data(), values.size());
        // Changing the caller's string after store must not show in the recordset.
        std::strcpy(values[0].value.value.s, "changed!");
    }
    fields.reset();  // the request and the cache have let go of it
    // The recordset still reaches the field set after its other owner has released it.
    ASSERT_NE(rs.get_field_set(), nullptr);
    ASSERT_EQ(rs.get_field_set()->count, 2u);
    EXPECT_STREQ(rs.get_field_set()->fields[1].name, "NAME");
    EXPECT_EQ(text_of(rs.get_value(0, "NAME")), "original");
}

// ---- the requester on a session that never connects

struct idle_session {
    // Members are built in declaration order (host, io, client, session), so host and client exist
    // before the session takes their addresses.
    idle_session() : client(nullptr, false), session(&client, io, &host, nullptr, 0, -1, servers()) {
        client.set_logger(&host);
    }
    static std::vector<server_entry> servers() {
        std::vector<server_entry> list(1);
        list[0].host_text = "127.0.0.1";
        list[0].update_pointers();
        return list;
    }
    snapshot_requester_impl* requester() {
        isnapshot_requester* out = nullptr;
        EXPECT_EQ(session.create_snapshot_requester(&out), 0);
        return static_cast<snapshot_requester_impl*>(out);
    }

    t::recording_host host;
    boost::asio::io_context io;
    client_impl client;
    session_impl session;
};

TEST(snapshot_requester, a_new_requester_shows_an_empty_recordset) {
    idle_session s;
    snapshot_requester_impl* r = s.requester();
    EXPECT_STREQ(r->get_last_error(), "");
    // Before any query the requester presents an empty recordset at its end, with no field set, so
    // both get_value overloads give no cell.
    EXPECT_EQ(r->get_num_records(), 0u);
    EXPECT_TRUE(r->get_eof());
    EXPECT_EQ(r->get_field_set(), nullptr);
    EXPECT_EQ(r->get_value(0), nullptr);
    EXPECT_EQ(r->get_value("KEY"), nullptr);
    EXPECT_FALSE(r->get_table_flag());
}

TEST(snapshot_requester, is_refused_only_inside_a_callback_of_its_session_on_the_same_thread) {
    idle_session s;
    idle_session other;
    snapshot_requester_impl* r = s.requester();
    // Counts the host's log lines at level 3 that carry the refusal text.
    const auto refusals = [&] {
        std::size_t lines = 0;
        for (const auto& line : s.host.log_lines())
            if (line.level == 3 && line.text == "Snapshot requester call from callback not allowed") ++lines;
        return lines;
    };

    // A non-null marker that the refused calls must leave unchanged.
    irecordset* rs = reinterpret_cast<irecordset*>(0x1);
    const char* text = "untouched";
    // call_host runs the lambda as a callback of session s on this thread; queries made there on
    // the same thread return 1 and send nothing.
    s.session.call_host(&s.host, [&](t::recording_host*) {
        EXPECT_EQ(r->query_recordset(&rs, "Quotes", 5), 1);
        EXPECT_STREQ(r->get_last_error(), "Snapshot requester call from callback not allowed");
        EXPECT_EQ(r->query_text(&text, "News", 5, format_xml), 1);

        // Another thread is not inside the callback: its query runs (and
        // fails only because the session never connected).
        std::thread([&] { EXPECT_EQ(r->query_text(&text, "News", 5, format_xml), 5); }).join();
        // The last error belongs to the requester and not to the thread, so the other thread's
        // error replaces the refusal text.
        EXPECT_STREQ(r->get_last_error(), "Not logged in");
    });
    EXPECT_EQ(rs, reinterpret_cast<irecordset*>(0x1));
    EXPECT_STREQ(text, "untouched");
    // None of the three calls left a request in the session.
    EXPECT_TRUE(s.session.requests.empty());
    // Logged without the session prefix, once per refusal.
    EXPECT_EQ(refusals(), 2u);

    // Inside a callback of another session, and after the callback (also
    // one that threw), queries run.
    other.session.call_host(&other.host, [&](t::recording_host*) {
        EXPECT_EQ(r->query_text(&text, "News", 5, format_xml), 5);
    });
    // The callback that threw must still have left the callback state, or the query after it would
    // be refused.
    EXPECT_THROW(s.session.call_host(&s.host, [](t::recording_host*) { throw std::runtime_error("host"); }),
                 std::runtime_error);
    EXPECT_EQ(r->query_text(&text, "News", 5, format_xml), 5);
    // Still two, because neither of the later queries was refused.
    EXPECT_EQ(refusals(), 2u);
}

TEST(snapshot_requester, bad_arguments_are_refused_with_code_2) {
    idle_session s;
    snapshot_requester_impl* r = s.requester();
    irecordset* rs = reinterpret_cast<irecordset*>(0x1);
    const char* text = "untouched";
    EXPECT_EQ(r->query_recordset(&rs, nullptr, 5), 2);
    EXPECT_STREQ(r->get_last_error(), "Request text is null");
    EXPECT_EQ(r->query_text(&text, nullptr, 5, format_xml), 2);
    EXPECT_EQ(r->query_recordset(&rs, "Quotes", -1), 2);
    EXPECT_STREQ(r->get_last_error(), "Negative time-out");
    // INT_MIN, the most negative int, is refused just like -1.
    EXPECT_EQ(r->query_text(&text, "News", INT_MIN, format_xml), 2);
    EXPECT_STREQ(r->get_last_error(), "Negative time-out");
    EXPECT_EQ(rs, reinterpret_cast<irecordset*>(0x1));
    EXPECT_STREQ(text, "untouched");
    // Refused arguments create no request.
    EXPECT_TRUE(s.session.requests.empty());
}

TEST(snapshot_requester, a_request_that_cannot_be_sent_fails_at_once) {
    idle_session s;
    snapshot_requester_impl* r = s.requester();
    const auto start = std::chrono::steady_clock::now();
    irecordset* rs = nullptr;
    // Code 5 comes back without waiting out the 30 passed as the time-out; both calls must finish
    // within five seconds.
    EXPECT_EQ(r->query_recordset(&rs, "Quotes", 30), 5);
    EXPECT_STREQ(r->get_last_error(), "Not logged in");
    EXPECT_EQ(rs, nullptr);
    const char* text = nullptr;
    EXPECT_EQ(r->query_text(&text, "News", 30, format_json), 5);
    EXPECT_EQ(text, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The requests were destroyed again.
    EXPECT_TRUE(s.session.requests.empty());
}

TEST(snapshot_requester, destroy_takes_only_its_own_requesters) {
    idle_session a;
    idle_session b;
    snapshot_requester_impl* r = a.requester();
    // A null requester is accepted as a no-op with code 0.
    EXPECT_EQ(a.session.destroy_snapshot_requester(nullptr), 0);
    EXPECT_EQ(a.session.snapshot_requesters.size(), 1u);

    // Session b did not create r, so it refuses with 8, sets an error and leaves r alive.
    EXPECT_EQ(b.session.destroy_snapshot_requester(r), 8);
    EXPECT_STRNE(b.session.get_last_error(), "");
    // The owning session deletes r and clears its own last error.
    EXPECT_EQ(a.session.destroy_snapshot_requester(r), 0);
    EXPECT_STREQ(a.session.get_last_error(), "");
    EXPECT_TRUE(a.session.snapshot_requesters.empty());
    // Deleted once only.
    EXPECT_EQ(a.session.destroy_snapshot_requester(r), 8);

    // Those left are deleted with the session (the sanitizers watch).
    a.requester();
    a.requester();
    EXPECT_EQ(a.session.snapshot_requesters.size(), 2u);
}

// ---- queries against the test server

const std::vector<t::field_desc> quote_fields = {
    {"KEY", t::wire_kind::string, true}, {"QTY", t::wire_kind::int32},  {"PRICE", t::wire_kind::decimal},
    {"OPEN", t::wire_kind::boolean},     {"DAY", t::wire_kind::date},   {"QTY", t::wire_kind::int16}};

// Three rows: the first fills all six columns, the second only KEY, and the third KEY, PRICE and
// the second QTY at column 5. Each wire_value names its column first; decimal(2, 12345, -2) reads
// back as 123.45.
t::table quote_table() {
    t::table table;
    table.rows = {{1,
                   {t::wire_value::string(0, "A"), t::wire_value::integer(1, 10), t::wire_value::decimal(2, 12345, -2),
                    t::wire_value::boolean(3, true), t::wire_value::time_value(4, 86400000),
                    t::wire_value::integer(5, 7)}},
                  {2, {t::wire_value::string(0, "B")}},
                  {3, {t::wire_value::string(0, "C"), t::wire_value::decimal(2, 7, 0), t::wire_value::integer(5, 5)}}};
    return table;
}

// Answers by query: tables for "Quotes", "Empty" and "Other", texts for
// "News", an error status for "Bad", nothing for "Silent", and for "Slow"
// the field set only.
void serve_queries(t::connection& c, const t::client_message& m) {
    // Only request messages are answered; every other message is ignored.
    if (m.kind != t::client_kind::request) return;
    const std::string& q = m.request.query;
    const std::uint64_t id = m.request.reqid;
    // rfind(prefix, 0) == 0 tests for a prefix, so Bad, Drop and Silent match any query that
    // begins with them, while the later names must match whole.
    if (q.rfind("Bad", 0) == 0) {
        c.send(t::error_status(id, 42, "No such item"));
    } else if (q.rfind("Drop", 0) == 0) {
        c.close();
    } else if (q.rfind("Silent", 0) == 0) {
    } else if (m.is_field_set_request()) {
        c.send(t::field_set_reply(id, quote_fields));
    } else if (q == "Quotes") {
        c.send(t::table_reply(id, quote_table()));
    } else if (q == "Empty") {
        t::table empty;
        // An empty table with its table flag cleared, which get_table_flag reports.
        empty.table_flag = false;
        c.send(t::table_reply(id, empty));
    } else if (q == "Other") {
        t::table other;
        other.rows = {{1, {t::wire_value::string(0, "Z"), t::wire_value::integer(1, 99)}}};
        c.send(t::table_reply(id, other));
    } else if (q == "News") {
        // JSON requests get {"n":1}; any other format gets <news/>.
        c.send(t::text_reply(id, m.request.format == t::format::json ? "{\"n\":1}" : "<news/>"));
    }
}

struct served_snapshots {
    // Logger, server handler and session are all set up before any connect.
    served_snapshots() {
        client->set_logger(&host);
        server.on_message(serve_queries);
        isession* created = nullptr;
        EXPECT_EQ(client->create_session(&created, &host, server.address().c_str(), "user", "pw", 0, -1, nullptr),
                  0);
        session = created;
    }
    ~served_snapshots() {
        // A test may already have reset the client; otherwise the session is destroyed before the
        // client is.
        if (!client) return;
        client->destroy_session(session);
        client.reset();
    }
    // The log-on is awaited through the recorded on_logged_on event before the requester is
    // created; a missed log-on returns false instead of asserting.
    bool connect() {
        session->connect();
        if (!host.wait_count("on_logged_on", 1)) return false;
        isnapshot_requester* out = nullptr;
        if (session->create_snapshot_requester(&out) != 0) return false;
        requester = out;
        return true;
    }

    // A table query on a thread of its own, returned once the server has
    // its request.
    std::future<int> query_in_background(const char* query, int timeout) {
        // The count is taken before the thread starts, so waiting for one more request shows that
        // this query has reached the server and is surely waiting. query is captured as a pointer
        // and must outlive the thread, as string literals do.
        const std::size_t sent = server.message_count(t::client_kind::request);
        isnapshot_requester* r = requester;
        auto result = std::async(std::launch::async, [r, query, timeout] {
            irecordset* rs = nullptr;
            return r->query_recordset(&rs, query, timeout);
        });
        EXPECT_TRUE(server.wait_messages(t::client_kind::request, sent + 1));
        return result;
    }

    t::recording_host host;
    t::test_server server;
    // Held by unique_ptr so a test can destroy the client mid-query with reset.
    std::unique_ptr<client_impl> client = std::make_unique<client_impl>(nullptr, true);
    isession* session = nullptr;
    isnapshot_requester* requester = nullptr;
};

TEST(snapshot_server, a_table_query_returns_typed_rows_behind_a_cursor) {
    served_snapshots s;
    ASSERT_TRUE(s.connect());
    irecordset* rs = nullptr;
    // The query with the quib: prefix gets the Quotes table.
    ASSERT_EQ(s.requester->query_recordset(&rs, "quib:Quotes", 5), 0) << s.requester->get_last_error();
    ASSERT_NE(rs, nullptr);
    EXPECT_STREQ(s.requester->get_last_error(), "");
    EXPECT_EQ(rs->get_num_records(), 3u);
    EXPECT_TRUE(rs->get_table_flag());
    ASSERT_NE(rs->get_field_set(), nullptr);
    ASSERT_EQ(rs->get_field_set()->count, 6u);
    EXPECT_STREQ(rs->get_field_set()->fields[2].name, "PRICE");

    // The cursor starts on the first row; get_value without a row reads the current one.
    ASSERT_FALSE(rs->get_eof());
    EXPECT_EQ(text_of(rs->get_value("KEY")), "A");
    ASSERT_NE(rs->get_value("QTY"), nullptr);
    EXPECT_EQ(rs->get_value("QTY")->type, field_info::type_int32);  // the first QTY
    EXPECT_EQ(rs->get_value("QTY")->value.i32, 10);
    EXPECT_EQ(rs->get_value(5)->type, field_info::type_int16);
    // Column 5 is the second QTY, an int16 holding 7.
    EXPECT_EQ(rs->get_value(5)->value.u16, 7);
    EXPECT_DOUBLE_EQ(rs->get_value("PRICE")->value.d, 123.45);
    EXPECT_TRUE(rs->get_value("OPEN")->value.b);
    EXPECT_EQ(rs->get_value("DAY")->type, field_info::type_date);
    // The 86400000 sent for DAY reads back as 86400 above the expected base value.
    EXPECT_EQ(rs->get_value("DAY")->value.i64, 1325376000 + 86400);
    EXPECT_EQ(rs->get_value("ASK"), nullptr);
    // Column 6 is one past the six fields.
    EXPECT_EQ(rs->get_value(6), nullptr);

    // move_next returns the new position, 1 after the first step.
    EXPECT_EQ(rs->move_next(), 1u);
    EXPECT_EQ(text_of(rs->get_value(0)), "B");
    // The second row carried only KEY, so PRICE and column 5 are null values, not missing cells.
    EXPECT_TRUE(rs->get_value("PRICE")->is_null);
    EXPECT_TRUE(rs->get_value(5)->is_null);

    EXPECT_EQ(rs->move_next(), 2u);
    EXPECT_EQ(text_of(rs->get_value("KEY")), "C");
    // decimal(2, 7, 0) prints as 7.000000 through to_string.
    EXPECT_EQ(text_of(rs->get_value("PRICE")), "7.000000");
    // This row set only column 5, and lookup by name reads the first QTY at column 1, which is
    // null.
    EXPECT_TRUE(rs->get_value("QTY")->is_null);
    EXPECT_FALSE(rs->get_eof());

    EXPECT_EQ(rs->move_next(), 3u);
    EXPECT_TRUE(rs->get_eof());
    EXPECT_EQ(rs->get_value("KEY"), nullptr);
    // Past the last row the cursor is at eof with no cells, and a further move_next still counts
    // up, to 4.
    EXPECT_EQ(rs->move_next(), 4u);
    EXPECT_TRUE(rs->get_eof());
    rs->rewind();
    EXPECT_EQ(text_of(rs->get_value("KEY")), "A");

    // Events after the query has ended, as from a reply still on its way,
    // leave the rows alone.
    irequest* stray = nullptr;
    ASSERT_EQ(s.session->create_request(&stray, "Stray", format_table, false, &s.host), 0);
    auto* events = static_cast<snapshot_requester_impl*>(s.requester);
    // Events for a separate request, and for a null one, belong to no running query, so the stored
    // rows and table flag stay as they were.
    events->on_table_begin(stray, 1, false);
    events->on_table_begin(nullptr, 1, false);
    events->on_text(stray, "late");
    EXPECT_EQ(rs->get_num_records(), 3u);
    EXPECT_TRUE(rs->get_table_flag());
    EXPECT_EQ(s.session->destroy_request(stray), 0);

    // The next table query replaces the rows; the cursor starts again.
    rs->move_next();
    irecordset* again = nullptr;
    ASSERT_EQ(s.requester->query_recordset(&again, "Empty", 5), 0);
    // The same recordset object comes back, now holding Empty's result.
    EXPECT_EQ(again, rs);
    EXPECT_EQ(rs->get_num_records(), 0u);
    EXPECT_TRUE(rs->get_eof());
    EXPECT_FALSE(rs->get_table_flag());
    ASSERT_NE(rs->get_field_set(), nullptr);
    EXPECT_EQ(rs->get_field_set()->count, 6u);
    EXPECT_EQ(rs->get_value(0), nullptr);
    EXPECT_TRUE(s.server.errors().empty());
}

TEST(snapshot_server, a_text_query_returns_the_text_and_keeps_it_across_table_queries) {
    served_snapshots s;
    ASSERT_TRUE(s.connect());
    const char* xml = nullptr;
    // The ;xml suffix on the query still gets the News reply.
    ASSERT_EQ(s.requester->query_text(&xml, "News;xml", 5, format_xml), 0) << s.requester->get_last_error();
    EXPECT_STREQ(xml, "<news/>");
    EXPECT_STREQ(s.requester->get_last_error(), "");

    irecordset* rs = nullptr;
    ASSERT_EQ(s.requester->query_recordset(&rs, "Quotes", 5), 0);
    EXPECT_STREQ(xml, "<news/>");  // table queries leave the text alone

    // A text query sent the table way does not write into the last table.
    const char* none = nullptr;
    // Sent as a table, the text comes back empty, and the last table keeps its three rows and
    // values instead of taking Other's row.
    ASSERT_EQ(s.requester->query_text(&none, "Other", 5, format_table), 0);
    EXPECT_STREQ(none, "");
    EXPECT_EQ(rs->get_num_records(), 3u);
    EXPECT_EQ(text_of(rs->get_value("KEY")), "A");
    EXPECT_EQ(rs->get_value("QTY")->value.i32, 10);

    const char* json = nullptr;
    ASSERT_EQ(s.requester->query_text(&json, "News", 5, format_json), 0);
    EXPECT_STREQ(json, "{\"n\":1}");
    EXPECT_TRUE(s.server.errors().empty());
}

TEST(snapshot_server, a_server_error_becomes_the_status_of_the_query) {
    served_snapshots s;
    ASSERT_TRUE(s.connect());
    irecordset* rs = reinterpret_cast<irecordset*>(0x1);
    // The status and text of the server's error reply become the return code and the last error;
    // the output pointer keeps its marker.
    EXPECT_EQ(s.requester->query_recordset(&rs, "Bad", 5), 42);
    EXPECT_STREQ(s.requester->get_last_error(), "No such item");
    EXPECT_EQ(rs, reinterpret_cast<irecordset*>(0x1));

    const char* text = "untouched";
    EXPECT_EQ(s.requester->query_text(&text, "Bad", 5, format_xml), 42);
    EXPECT_STREQ(s.requester->get_last_error(), "No such item");
    EXPECT_STREQ(text, "untouched");

    // The next successful query clears the error.
    ASSERT_EQ(s.requester->query_text(&text, "News", 5, format_xml), 0);
    EXPECT_STREQ(s.requester->get_last_error(), "");
}

TEST(snapshot_server, back_to_back_queries_are_not_refused_for_their_own_replies) {
    served_snapshots s;
    ASSERT_TRUE(s.connect());
    // Each round must give 0, 42 and 0 in turn; a refusal with 1 brought on by an earlier query's
    // reply would break the sequence.
    for (int i = 0; i < 30; ++i) {
        irecordset* rs = nullptr;
        const char* text = nullptr;
        ASSERT_EQ(s.requester->query_recordset(&rs, "Quotes", 5), 0) << i << " " << s.requester->get_last_error();
        ASSERT_EQ(s.requester->query_text(&text, "Bad", 5, format_xml), 42) << i;
        ASSERT_EQ(s.requester->query_text(&text, "News", 5, format_xml), 0) << i;
    }
}

TEST(snapshot_server, a_query_that_gets_no_whole_reply_fails_as_soon_as_that_is_known) {
    struct failure_case {
        const char* query;
        int timeout;          // the query's own
        int request_timeout;  // the session's, 0: left at its default
        int code;
        std::string text;  // a prefix of the error text
        int within_ms;
    };
    // Each case runs once as a table query and once as a text query, each time against a fresh
    // server and session.
    const failure_case cases[] = {
        {"Silent", 0, 0, 7, "Timeout", 2000},            // the time-out of 0 returns at once
        {"Silent", 1, 0, 7, "Timeout", 5000},            // its own time-out
        {"Slow", 1, 0, 7, "Timeout", 5000},              // the field set came, the rows did not
        {"Silent", 60, 1, 7, "Timeout", 5000},           // the session's request time-out
        {"Bad", 60, 0, 42, "No such item", 5000},        // an error status
        {"Drop", 60, 0, 6, "Disconnected: ", 5000},      // the connection is lost
    };
    for (const failure_case& c : cases) {
        for (const bool table : {true, false}) {
            SCOPED_TRACE(std::string(c.query) + (table ? " table" : " text") + " " + std::to_string(c.timeout));
            served_snapshots s;
            // Set before connecting; in the Silent case with 60 and 1, the session's shorter limit
            // ends the wait.
            if (c.request_timeout != 0) s.session->set_request_timeout(c.request_timeout);
            ASSERT_TRUE(s.connect());
            // A successful query first: a failure must not show its rows.
            irecordset* rs = nullptr;
            const char* text = nullptr;
            ASSERT_EQ(s.requester->query_recordset(&rs, "Quotes", 5), 0);
            ASSERT_EQ(s.requester->query_text(&text, "News", 5, format_xml), 0);

            const auto start = std::chrono::steady_clock::now();
            irecordset* failed_rs = reinterpret_cast<irecordset*>(0x1);
            const char* failed_text = "untouched";
            const int rc = table ? s.requester->query_recordset(&failed_rs, c.query, c.timeout)
                                 : s.requester->query_text(&failed_text, c.query, c.timeout, format_xml);
            const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
            EXPECT_EQ(rc, c.code);
            // Only the start of the text is compared, because the Drop error continues after
            // Disconnected: .
            EXPECT_EQ(std::string(s.requester->get_last_error()).rfind(c.text, 0), 0u) << s.requester->get_last_error();
            EXPECT_LT(took.count(), c.within_ms);
            EXPECT_EQ(failed_rs, reinterpret_cast<irecordset*>(0x1));
            EXPECT_STREQ(failed_text, "untouched");
            if (table) {
                // The failed table query emptied the recordset of the earlier Quotes query: no
                // rows, no field set, no cells.
                EXPECT_EQ(rs->get_num_records(), 0u);
                EXPECT_TRUE(rs->get_eof());
                EXPECT_EQ(rs->get_field_set(), nullptr);
                EXPECT_EQ(rs->get_value(0), nullptr);
            }
        }
    }
}

TEST(snapshot_server, a_query_from_inside_a_callback_is_refused) {
    served_snapshots s;
    std::promise<int> refused;
    std::once_flag once;
    isnapshot_requester* requester = nullptr;
    ASSERT_EQ(s.session->create_snapshot_requester(&requester), 0);
    // The hook runs as the host records on_logged_on, inside that callback; call_once keeps a
    // repeated event from setting the promise twice.
    s.host.set_hook([&](const t::recorded_event& e) {
        if (e.name != "on_logged_on") return;
        std::call_once(once, [&] {
            const char* text = nullptr;
            refused.set_value(requester->query_text(&text, "News", 5, format_xml));
        });
    });
    s.session->connect();
    auto result = refused.get_future();
    // Ten seconds bound a log-on that never comes.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
    EXPECT_STREQ(requester->get_last_error(), "Snapshot requester call from callback not allowed");
    // The refusal was also logged at level 3.
    EXPECT_TRUE(s.host.has_log("Snapshot requester call from callback not allowed", 3));
    // The hook is cleared before the test thread queries.
    s.host.set_hook(nullptr);

    // Outside the callback the same requester works.
    const char* text = nullptr;
    EXPECT_EQ(requester->query_text(&text, "News", 5, format_xml), 0);
    EXPECT_STREQ(text, "<news/>");
}

TEST(snapshot_server, a_callback_on_another_thread_does_not_refuse_a_query) {
    served_snapshots s;
    std::promise<void> queried;
    std::shared_future<void> done = queried.get_future().share();
    s.host.set_hook([done](const t::recorded_event& e) {
        // The worker stays inside on_logged_on until the host thread's
        // query has ended.
        if (e.name == "on_logged_on") done.wait_for(std::chrono::seconds(10));
    });
    isnapshot_requester* requester = nullptr;
    ASSERT_EQ(s.session->create_snapshot_requester(&requester), 0);
    s.session->connect();
    // on_logged_on has been recorded, so the worker now sits in the hook; this thread is not
    // inside that callback, so its query is answered.
    ASSERT_TRUE(s.host.wait_count("on_logged_on", 1));
    const char* text = nullptr;
    EXPECT_EQ(requester->query_text(&text, "News", 5, format_xml), 0) << requester->get_last_error();
    EXPECT_STREQ(text, "<news/>");
    // The worker is released only after the query, so the query really ran while the callback was
    // held on the other thread.
    queried.set_value();
    s.host.set_hook(nullptr);
}

TEST(snapshot_server, a_session_destroyed_during_the_wait_ends_the_query_at_once) {
    served_snapshots s;
    ASSERT_TRUE(s.connect());
    isnapshot_requester* requester = s.requester;
    // Silent never answers, so the query waits on its 30 until the session goes.
    auto query = s.query_in_background("Silent", 30);
    EXPECT_EQ(s.client->destroy_session(s.session), 0);
    // Well before the query's own time-out, and before the session's
    // deletion.
    ASSERT_EQ(query.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Code 1, the same code as a refusal from a callback, here with its own text.
    EXPECT_EQ(query.get(), 1);
    EXPECT_STREQ(requester->get_last_error(), "Session no longer active");
    // Later queries on the destroyed session, also through a new requester.
    irecordset* rs = nullptr;
    EXPECT_EQ(requester->query_recordset(&rs, "Quotes", 5), 1);
    isnapshot_requester* late = nullptr;
    ASSERT_EQ(s.session->create_snapshot_requester(&late), 0);
    // The destroyed session still hands out a requester, but every query through it fails with
    // code 1.
    EXPECT_EQ(late->query_recordset(&rs, "Quotes", 5), 1);
    EXPECT_STREQ(late->get_last_error(), "Session no longer active");
}

// Destroying the requester, its session or its client while a query waits
// on another thread: the query returns with code 1 at once, and the
// teardown waits until it has left (the sanitizers watch what it touches).
TEST(snapshot_server, teardown_during_a_query_ends_it_and_waits_for_it) {
    enum class teardown { requester, session, client };
    // Each of the three teardowns is repeated ten times against a fresh setup.
    for (const teardown what : {teardown::requester, teardown::session, teardown::client}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE("teardown " + std::to_string(static_cast<int>(what)) + " round " + std::to_string(round));
            served_snapshots s;
            ASSERT_TRUE(s.connect());
            isnapshot_requester* requester = s.requester;
            auto query = s.query_in_background("Silent", 30);
            const auto start = std::chrono::steady_clock::now();
            switch (what) {
            case teardown::requester:
                EXPECT_EQ(s.session->destroy_snapshot_requester(requester), 0);
                break;
            case teardown::session:
                EXPECT_EQ(s.client->destroy_session(s.session), 0);
                break;
            case teardown::client:
                s.client.reset();
                break;
            }
            ASSERT_EQ(query.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_EQ(query.get(), 1);
            // The query must end within five seconds of the teardown, well before its own time-out
            // of 30.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        }
    }
}

// The error text handed out stays readable while a query that was already
// under way ends with another one.
TEST(snapshot_server, the_last_error_read_during_a_query_outlives_its_end) {
    served_snapshots s;
    ASSERT_TRUE(s.connect());
    irecordset* rs = nullptr;
    // Leaves No such item as the last error.
    ASSERT_EQ(s.requester->query_recordset(&rs, "Bad", 5), 42);
    isnapshot_requester* requester = s.requester;
    // Silent with a time-out of 1 is under way when the error text is read.
    auto query = s.query_in_background("Silent", 1);
    const char* read = requester->get_last_error();
    EXPECT_STREQ(read, "No such item");
    ASSERT_EQ(query.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(query.get(), 7);
    // The pointer read earlier still shows the old text after the query ended with Timeout, so the
    // new error neither overwrote nor freed the string that was handed out.
    EXPECT_STREQ(read, "No such item");
    EXPECT_STREQ(requester->get_last_error(), "Timeout");
}

}  // namespace
}}}
