// The data path end to end: a host drives a client from the factory through
// a real socket to the protocol test server and sees requests, replies,
// updates, errors, hostile input and the traffic counters as a host would.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quib/quib.h"
#include "support/client_fixture.h"
#include "support/recording_host.h"
#include "support/server_messages.h"
#include "support/test_server.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
namespace kind = t::wire_kind;
using std::chrono::milliseconds;
using t::answer_sync;

// Every expected date-time below adds this epoch, in milliseconds, to the wire value: a datetime
// of 1500 under a reference time R is rendered from epoch_seconds * 1000 + R + 1500.
constexpr std::int64_t epoch_seconds = 1325376000;  // the server epoch since 1970
// One day in milliseconds; the reference times and the date value below are whole multiples of it.
constexpr std::int64_t day_ms = 86400000;


// Milliseconds since 1970 of 00:00 UTC of the process's local calendar date.
std::int64_t local_date_utc_midnight_ms() {
    // Reads the clock once and breaks it into local calendar fields; only year, month and day are
    // copied into a zeroed tm, so hour, minute and second are 0, and timegm reads those fields as
    // UTC. A time field is rendered on the process's local calendar date, so AT=time is expected
    // at this midnight plus the time of day.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::tm midnight{};
    // tm_year and tm_mon have the same bases in both structs, so copying them keeps the date
    // unchanged.
    midnight.tm_year = local.tm_year;
    midnight.tm_mon = local.tm_mon;
    midnight.tm_mday = local.tm_mday;
    // timegm gives seconds; times 1000 gives the milliseconds that quote_records adds to
    // quote_time_of_day.
    return static_cast<std::int64_t>(timegm(&midnight)) * 1000;
}

using data_path = t::client_fixture;

// ---- a table request

const std::vector<t::field_desc> quote_fields = {
    {"SYM", kind::string, true, false, 12},   {"EXCH", kind::dictionary, true, false, 8},
    {"PX", kind::decimal, false, false, 8},   {"VOL", kind::int32, false, true, 4},
    {"CHG", kind::int16, false, false, 2},    {"OPEN", kind::boolean, false, false, 1},
    {"TAGS", kind::list, false, false, 12},   {"RAW", kind::binary, false, false, 4},
    {"TS", kind::datetime, false, false, 8},  {"DAY", kind::date, false, false, 8},
    {"AT", kind::time, false, false, 8},      {"NOTE", kind::text, false, false, 40},
};

// The table reply carries this as its reference time, and datetime values are offsets from it:
// TS=1500 is expected at epoch + 365 days + 1500 ms.
constexpr std::int64_t quote_reference_time = 365 * day_ms;  // 2013-01-01 00:00 UTC
// A date value of 4000 days, expected at the epoch plus 4000 days: unlike TS, the reply's
// reference time is not added to it.
constexpr std::int64_t quote_day = 4000 * day_ms;
// Milliseconds after midnight; the expected AT is local_date_utc_midnight_ms() + 34200250, and in
// seconds mode the 250 ms are dropped.
constexpr std::int64_t quote_time_of_day = 34200250;  // 09:30:00.250

// Three rows under record ids 7, 3 and 12. Row 7 sets all twelve fields in order and shows each
// conversion: the decimal 12345 with exponent -2 reads 123.45, the int16 value 70000 wraps to
// 70000 - 65536 = 4464, the binary bytes come out as hex in reverse order, and the list text
// "red,XNYS,blue" is cut to TAGS's size of 12 as "red,XNYS,blu". Dictionary entry 5, defined in
// EXCH, serves both row 3's reference and the list's middle entry.
t::table quote_table() {
    using v = t::wire_value;
    t::table table;
    table.table_flag = true;
    table.reference_time = quote_reference_time;
    // The host sees 5 in on_table_begin, though only three records follow.
    table.num_rec = 5;  // announced as the server likes, not counted
    table.rows = {
        {7,
         {v::string(0, "ABC"), v::dictionary_define(1, 5, "XNYS"), v::decimal(2, 12345, -2), v::integer(3, 123456),
          v::integer(4, 70000), v::boolean(5, true),
          v::list(6, {t::wire_writer().dictionary_define(6, "red").take(), t::wire_writer().dictionary_ref(5).take(),
                      t::wire_writer().dictionary_define(9, "blue").take()}),
          v::binary(7, {0x01, 0xAB, 0x00, 0xFF}), v::time_value(8, 1500), v::time_value(9, quote_day),
          v::time_value(10, quote_time_of_day), v::string(11, "caf\xC3\xA9")}},
        // Fields in any order, some of them only.
        {3, {v::decimal(2, -5, 0), v::string(0, "DEF"), v::dictionary_ref(1, 5)}},
        {12, {v::null(3), v::boolean(5, false)}},
    };
    return table;
}

// Builds the three lines the host records for quote_table, given the time unit and the midnight
// the time field is shown on. A line is the record id, the two key fields joined by "/", the
// action (3 for table rows), then the fields in wire order; row 12 sends neither key field, so its
// key reads <NULL>/<NULL>.
std::vector<std::string> quote_records(bool ms, std::int64_t midnight_ms) {
    auto stamp = [&](std::int64_t unix_ms) {
        // With ms set, whole milliseconds and "ms"; otherwise integer division gives seconds, so a
        // TS ending 1500 ms past a whole second loses its 500 ms.
        return ms ? std::to_string(unix_ms) + "ms" : std::to_string(unix_ms / 1000) + "s";
    };
    const std::int64_t epoch_ms = epoch_seconds * 1000;
    return {
        "7 ABC/XNYS a3 {SYM=string:ABC; EXCH=string:XNYS; PX=double:123.45; VOL=int32:123456; CHG=int16:4464; "
        "OPEN=bool:true; TAGS=string:red,XNYS,blu; RAW=string:ff00ab01; TS=datetime:" +
            stamp(epoch_ms + quote_reference_time + 1500) + "; DAY=date:" + stamp(epoch_ms + quote_day) +
            "; AT=time:" + stamp(midnight_ms + quote_time_of_day) + "; NOTE=string:caf\xC3\xA9}",
        "3 DEF/XNYS a3 {PX=double:-5; SYM=string:DEF; EXCH=string:XNYS}",
        "12 <NULL>/<NULL> a3 {VOL=null; OPEN=bool:false}",
    };
}

TEST_F(data_path, a_table_arrives_in_order_with_typed_values_plain_or_compressed) {
    // Counted before the answer is sent, so the hook below can tell how many requests the server
    // had taken when the host heard of a field set.
    std::atomic<int> requests_seen{0};
    std::atomic<int> tables_sent{0};
    std::mutex seen_lock;
    // One entry per on_field_set, written by the host hook under seen_lock.
    std::vector<int> requests_at_field_set;
    const stop_at_exit stopper{this};
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind != t::client_kind::request) return;
        ++requests_seen;  // before any answer goes out
        // The field set is asked for first; that request's query is "Quotes#fs", checked below,
        // and it gets quote_fields.
        if (m.is_field_set_request()) {
            c.send(t::field_set_reply(m.request.reqid, quote_fields));
            return;
        }
        t::table table = quote_table();
        // Only the second table reply is compressed: runs 1, 2 and 3 see tables_sent at 0, 1 and
        // 2, so plain, compressed, plain.
        table.compressed = tables_sent++ == 1;
        c.send(t::table_reply(m.request.reqid, table));
    });
    host.set_hook([&](const t::recorded_event& e) {
        if (e.name != "on_field_set") return;
        std::lock_guard<std::mutex> lock(seen_lock);
        requests_at_field_set.push_back(requests_seen.load());
    });

    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    // The "quib:" prefix is not sent: get_request gives "Quotes" below.
    irequest* quotes = create(s, "quib:Quotes", format_table);
    const std::vector<std::string> one_table = {"on_field_set", "on_table_begin", "on_record", "on_record",
                                                "on_record", "on_table_end"};

    // Taken before and after the runs, so a change of local date between them still leaves one of
    // the two midnights matching the records.
    const std::int64_t midnight_before = local_date_utc_midnight_ms();
    for (int run = 1; run <= 3; ++run) {
        // Only run 3 reports times in milliseconds; the setting is switched back after the loop.
        if (run == 3) client->set_use_milliseconds(true);
        ASSERT_EQ(quotes->execute(), 0) << run;
        // Waiting for the run-th on_table_end keeps each execute after the previous table is
        // whole.
        ASSERT_TRUE(wait_event(quotes, "on_table_end", static_cast<std::size_t>(run))) << run;
    }
    client->set_use_milliseconds(false);
    const std::int64_t midnight_after = local_date_utc_midnight_ms();

    std::vector<std::string> expected_names;
    // 3 runs × 6 events = 18 names, each run starting with its field set.
    for (int run = 0; run < 3; ++run) expected_names.insert(expected_names.end(), one_table.begin(), one_table.end());
    EXPECT_EQ(names_of(quotes), expected_names);
    // Each field set came before its request reached the server: the field-set
    // request alone, then the cached set before each further request.
    EXPECT_EQ(requests_at_field_set, (std::vector<int>{1, 2, 3}));
    const auto field_sets = events_of(quotes, "on_field_set");
    ASSERT_EQ(field_sets.size(), 3u);
    // The set's 12 fields, one per entry of quote_fields.
    EXPECT_EQ(field_sets[0].values[0], 12);
    const field_set_definition_impl* set = quotes->get_field_set();
    ASSERT_NE(set, nullptr);
    // SYM and EXCH, the two entries flagged as keys in quote_fields.
    EXPECT_EQ(set->key_fields, (std::vector<std::uint64_t>{0, 1}));

    for (const auto& begin : events_of(quotes, "on_table_begin")) {
        // The announced num_rec of 5 and the reply's table flag, for each of the three tables.
        EXPECT_EQ(begin.values[0], 5);
        EXPECT_TRUE(begin.flag);
    }
    EXPECT_TRUE(quotes->get_table_flag());
    EXPECT_STREQ(quotes->get_request(), "Quotes");

    // Plain, then compressed: the same records; then in milliseconds.
    const std::vector<std::string> records = host.records_of(quotes);
    // 3 runs × 3 rows.
    ASSERT_EQ(records.size(), 9u);
    const std::vector<std::string> plain(records.begin(), records.begin() + 3);
    const std::vector<std::string> compressed(records.begin() + 3, records.begin() + 6);
    const std::vector<std::string> in_ms(records.begin() + 6, records.end());
    EXPECT_EQ(compressed, plain);
    // A date change during the run leaves either midnight right.
    if (plain != quote_records(false, midnight_after)) {
        EXPECT_EQ(plain, quote_records(false, midnight_before));
    }
    if (in_ms != quote_records(true, midnight_after)) {
        EXPECT_EQ(in_ms, quote_records(true, midnight_before));
    }

    // The server logs a message once its handler has answered it.
    ASSERT_TRUE(server.wait_messages(t::client_kind::request, 4));
    const auto sent = server.messages(t::client_kind::request);
    // One field-set request and three table requests.
    ASSERT_EQ(sent.size(), 4u);
    // Every request goes out in table format; the first alone carries the "#fs" suffix.
    EXPECT_EQ(sent[0].request.query, "Quotes#fs");
    for (const auto& m : sent) EXPECT_EQ(m.request.format, t::format::table);
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].request.query, "Quotes");
    EXPECT_EQ(s->destroy_request(quotes), 0);
}

// ---- a subscription

const std::vector<t::field_desc> live_fields = {
    {"SYM", kind::string, true, false, 12},
    {"EXCH", kind::dictionary, true, false, 8},
    {"PX", kind::decimal, false, false, 8},
    {"VOL", kind::int32, false, false, 4},
    {"TS", kind::datetime, false, false, 8},
};

TEST_F(data_path, a_subscription_takes_updates_and_notices_until_the_server_acknowledges_its_end) {
    using v = t::wire_value;
    server.on_message([&](t::connection& c, const t::client_message& m) {
        // Messages that answer_sync takes get no other answer here.
        if (answer_sync(c, m)) return;
        if (m.kind == t::client_kind::request && m.is_field_set_request()) {
            c.send(t::field_set_reply(m.request.reqid, live_fields));
        } else if (m.kind == t::client_kind::subscribe) {
            // The initial table: record 1 defines dictionary entry 7 as XA and record 2 refers to
            // it; the last argument of table_reply is set, as for every answer to a subscribe in
            // these tests.
            t::table table;
            table.rows = {{1, {v::string(0, "A"), v::dictionary_define(1, 7, "XA"), v::decimal(2, 105, -1)}},
                          {2, {v::string(0, "B"), v::dictionary_ref(1, 7), v::decimal(2, 20, 0)}}};
            c.send(t::table_reply(m.request.reqid, table, true));
        }
    });
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    irequest* live = create(s, "quib:Live", format_table, true);
    irequest* probe = create(s, "Sync", format_xml);
    ASSERT_EQ(live->execute(), 0);
    ASSERT_TRUE(wait_event(live, "on_table_end", 1));
    const std::uint64_t id = live->get_id();
    ASSERT_TRUE(server.wait_messages(t::client_kind::subscribe, 1));
    const t::client_message subscribe = server.messages(t::client_kind::subscribe)[0];
    // A subscribe carries the request's id both as reqid and as subscrid.
    EXPECT_EQ(subscribe.request.reqid, id);
    EXPECT_EQ(subscribe.request.subscrid, id);
    EXPECT_EQ(subscribe.request.query, "Live");
    EXPECT_EQ(subscribe.request.format, t::format::table);

    // 400 days; after t::reset, update datetimes count from it, while the table reply had its own
    // reference time.
    const std::int64_t reference = 400 * day_ms;
    std::shared_ptr<t::connection> c = server.last_connection();
    ASSERT_TRUE(c->send(t::reset(reference)));
    // Each update record is a record id, an action and values. A missing id means this
    // subscription's last record id, so the second record is record 1 again, with action 2; record
    // 3 is new, with action 0, and its key C/XA is built from its own values.
    ASSERT_TRUE(c->send(t::update(id, {
                                          {1, 1, {v::decimal(2, 11, 0)}},
                                          {std::nullopt, 2, {v::integer(3, 500)}},  // record 1 again
                                          {3, 0, {v::string(0, "C"), v::dictionary_ref(1, 7), v::time_value(4, 2500)}},
                                      })));
    // The missing id here reaches back to record 3 from the previous message. Record 2 then gets a
    // new SYM yet keeps its key B/XA from the table.
    ASSERT_TRUE(c->send(t::update(id, {
                                          {std::nullopt, 3, {v::decimal(2, 12, 0)}},  // record 3 again
                                          {2, 1, {v::string(0, "Z")}},  // a record keeps its first key
                                      })));
    // Sent after the updates on the same connection, so waiting for it covers them as well.
    ASSERT_TRUE(c->send(t::subscription_notice(id)));
    ASSERT_TRUE(wait_event(live, "on_subscription_notice", 1));

    EXPECT_EQ(names_of(live), (std::vector<std::string>{"on_field_set", "on_table_begin", "on_record", "on_record",
                                                         "on_table_end", "on_record", "on_record", "on_record",
                                                         "on_record", "on_record", "on_subscription_notice"}));
    // TS is 2500 ms past the reset's reference, shown in seconds: integer division drops the 500
    // ms.
    const std::string ts = std::to_string((epoch_seconds * 1000 + reference + 2500) / 1000);
    EXPECT_EQ(host.records_of(live), (std::vector<std::string>{
                                          "1 A/XA a3 {SYM=string:A; EXCH=string:XA; PX=double:10.5}",
                                          "2 B/XA a3 {SYM=string:B; EXCH=string:XA; PX=double:20}",
                                          "1 A/XA a1 {PX=double:11}",
                                          "1 A/XA a2 {VOL=int32:500}",
                                          "3 C/XA a0 {SYM=string:C; EXCH=string:XA; TS=datetime:" + ts + "s}",
                                          "3 C/XA a3 {PX=double:12}",
                                          "2 B/XA a1 {SYM=string:Z}",
                                      }));

    // Destroy: closed at once on this thread, then the unsubscription.
    ASSERT_EQ(s->destroy_request(live), 0);
    // on_closed comes during destroy_request, before it returns.
    EXPECT_EQ(names_of(live).back(), "on_closed");
    ASSERT_TRUE(server.wait_messages(t::client_kind::unsubscribe, 1));
    const t::client_message unsubscribe = server.messages(t::client_kind::unsubscribe)[0];
    // The unsubscribe names the same id twice, as the subscribe did.
    EXPECT_EQ(unsubscribe.request.reqid, id);
    EXPECT_EQ(unsubscribe.request.subscrid, id);

    // An update before the acknowledgement, one after it.
    ASSERT_TRUE(c->send(t::update(id, {{1, 1, {v::decimal(2, 13, 0)}}})));
    ASSERT_TRUE(c->send(t::unsubscribed(id)));
    ASSERT_TRUE(c->send(t::update(id, {{1, 1, {v::decimal(2, 14, 0)}}})));
    ASSERT_NO_FATAL_FAILURE(sync(probe));
    // This library still delivers updates that arrive before the
    // acknowledgement (dropping them would be sound too); after it, none.
    const std::vector<std::string> records = host.records_of(live);
    // Seven without the update at 13, eight with it; the update at 14 never shows.
    ASSERT_TRUE(records.size() == 7u || records.size() == 8u) << records.size();
    if (records.size() == 8u) {
        EXPECT_EQ(records.back(), "1 A/XA a1 {PX=double:13}");
    }
    EXPECT_EQ(events_of(live, "on_closed").size(), 1u);
    // A second destroy of the same request returns 8.
    EXPECT_EQ(s->destroy_request(live), 8);
    EXPECT_EQ(s->destroy_request(probe), 0);
}

// ---- text requests

std::string pseudo_random_text(std::size_t n) {
    // A fixed-seed linear congruential generator in 32-bit unsigned arithmetic, which wraps modulo
    // 2^32; each step appends one decimal digit taken from bits 16 and up. The digits stop once
    // the string reaches n characters and a closing quote and brace follow, so the result is valid
    // JSON of n + 2 characters, identical on every run, and compresses far less than repeated text
    // would.
    std::string out = "{\"digits\":\"";
    std::uint32_t x = 12345;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        out += static_cast<char>('0' + (x >> 16) % 10);
    }
    return out + "\"}";
}

TEST_F(data_path, text_formats_deliver_news_and_documents_as_sent_without_their_suffixes) {
    // format_text keeps this story's headline and the text inside pre, with entities decoded, and
    // drops the body text outside pre.
    const std::string newsml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<NewsML><NewsItem><NewsComponent>"
        "<NewsLines><HeadLine>Rates &amp; bonds</HeadLine></NewsLines>"
        "<ContentItem><DataContent><body><body.content>ignored<pre>Line one\nLine &lt;two&gt;</pre>"
        "</body.content></body></DataContent></ContentItem>"
        "</NewsComponent></NewsItem></NewsML>";
    const std::string xml = "<doc a=\"1\">x &amp; y</doc>";
    const std::string json = pseudo_random_text(60000);  // compresses to several frames
    const stop_at_exit stopper{this};
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind != t::client_kind::request) return;
        // One reply per known query; any other query gets none.
        if (m.request.query == "News/1") c.send(t::text_reply(m.request.reqid, newsml));
        if (m.request.query == "Doc") c.send(t::text_reply(m.request.reqid, xml));
        if (m.request.query == "J") c.send(t::text_reply(m.request.reqid, json));
    });
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));

    struct text_case {
        const char* text;
        int format;
        const char* sent;
        std::string delivered;
    };
    // Each text carries an optional "quib:" prefix and a format suffix; the server sees neither,
    // and get_request shows the bare query.
    const text_case cases[] = {
        {"quib:News/1;text", format_text, "News/1", "Rates & bonds\r\n\r\nLine one\nLine <two>"},
        {"Doc;xml", format_xml, "Doc", xml},
        {"quib:J;json", format_json, "J", json},
    };
    for (const text_case& tc : cases) {
        irequest* r = create(s, tc.text, tc.format);
        ASSERT_EQ(r->execute(), 0) << tc.text;
        ASSERT_TRUE(wait_event(r, "on_text", 1)) << tc.text;
        EXPECT_EQ(names_of(r), std::vector<std::string>{"on_text"}) << tc.text;
        const auto text = events_of(r, "on_text");
        // Sizes first, then equality through EXPECT_TRUE, so a failure does not print the
        // 60000-character JSON in full.
        EXPECT_EQ(text[0].text.size(), tc.delivered.size()) << tc.text;
        EXPECT_TRUE(text[0].text == tc.delivered) << tc.text;
        EXPECT_STREQ(r->get_request(), tc.sent);
        // Text requests have no field set.
        EXPECT_EQ(r->get_field_set(), nullptr);
        EXPECT_EQ(s->destroy_request(r), 0);
    }
    ASSERT_TRUE(server.wait_messages(t::client_kind::request, 3));
    const auto sent = server.messages(t::client_kind::request);
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The three queries arrive in order, each with the format number it was created with.
        EXPECT_EQ(sent[i].request.query, cases[i].sent);
        EXPECT_EQ(sent[i].request.format, static_cast<std::uint64_t>(cases[i].format));
    }
}

// ---- errors and time-outs

TEST_F(data_path, error_statuses_fail_requests_and_a_timed_out_reply_is_dropped) {
    using v = t::wire_value;
    // Counts subscribes to "Bad": the first is refused with status 3, every later one gets a
    // table.
    std::atomic<int> bad_subscribes{0};
    const stop_at_exit stopper{this};
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (answer_sync(c, m)) return;
        if (m.kind == t::client_kind::request && m.is_field_set_request()) {
            c.send(t::field_set_reply(m.request.reqid, live_fields));
        } else if (m.kind == t::client_kind::request && m.request.query == "Gone") {
            c.send(t::error_status(m.request.reqid, 17, "No such item"));
        } else if (m.kind == t::client_kind::subscribe && m.request.query == "Bad") {
            if (bad_subscribes++ == 0) {
                c.send(t::error_status(m.request.reqid, 3, "Not entitled", true));
            } else {
                t::table table;
                table.rows = {{1, {v::string(0, "A"), v::dictionary_define(1, 2, "XB")}}};
                c.send(t::table_reply(m.request.reqid, table, true));
            }
        }
        // "Slow" is never answered.
    });
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    irequest* probe = create(s, "Sync", format_xml);
    std::shared_ptr<t::connection> c = server.last_connection();

    // Auto-destroy: closed first, then told the error; gone afterwards.
    irequest* gone = create(s, "Gone", format_xml);
    // An auto-destroyed request is closed by the client when it fails.
    gone->set_auto_destroy(true);
    ASSERT_EQ(gone->execute(), 0);
    ASSERT_TRUE(host.wait_count("on_request_error", 1));
    ASSERT_TRUE(wait_event(gone, "on_closed", 1));
    // The host hears on_closed before on_request_error.
    EXPECT_EQ(names_of(gone), (std::vector<std::string>{"on_closed", "on_request_error"}));
    const auto error = events_of(gone, "on_request_error")[0];
    EXPECT_EQ(error.code, 17);
    EXPECT_EQ(error.text, "No such item");
    // Already destroyed by the client, so a destroy from the host returns 8.
    EXPECT_EQ(s->destroy_request(gone), 8);

    // A failed subscription drops its updates until it is executed again.
    irequest* bad = create(s, "Bad", format_table, true);
    ASSERT_EQ(bad->execute(), 0);
    ASSERT_TRUE(wait_event(bad, "on_request_error", 1));
    EXPECT_TRUE(bad->get_failed());
    const std::uint64_t bad_id = bad->get_id();
    // An update for the failed subscription; sync(probe) comes before the next execute, so the
    // update is handled while the request is still failed.
    ASSERT_TRUE(c->send(t::update(bad_id, {{1, 1, {v::string(0, "dropped")}}})));
    ASSERT_NO_FATAL_FAILURE(sync(probe));
    // Executing again clears the failed state, and the second subscribe gets a table.
    ASSERT_EQ(bad->execute(), 0);
    ASSERT_TRUE(wait_event(bad, "on_table_end", 1));
    EXPECT_FALSE(bad->get_failed());
    ASSERT_TRUE(c->send(t::update(bad_id, {{1, 1, {v::string(0, "kept")}}})));
    ASSERT_TRUE(wait_event(bad, "on_record", 2));
    // One on_record for the table and one for the "kept" update; "dropped" never reaches the host.
    EXPECT_EQ(names_of(bad), (std::vector<std::string>{"on_field_set", "on_request_error", "on_field_set",
                                                        "on_table_begin", "on_record", "on_table_end", "on_record"}));
    EXPECT_EQ(events_of(bad, "on_request_error")[0].code, 3);
    EXPECT_EQ(host.records_of(bad).back(), "1 A/XB a1 {SYM=string:kept}");

    // Time-out: the session hears of it, the request nothing; the late reply
    // is dropped.
    s->set_request_timeout(1);
    irequest* slow = create(s, "Slow", format_xml);
    ASSERT_EQ(slow->execute(), 0);
    // The session's on_error is awaited for up to 5 s after the time-out is set to 1.
    ASSERT_TRUE(wait_event(s, "on_error", 1, milliseconds(5000)));
    const auto timeout = events_of(s, "on_error")[0];
    // A time-out carries code 7 and the server's address and reaches the session only: the slow
    // request records no event.
    EXPECT_EQ(timeout.code, 7);
    EXPECT_EQ(timeout.text, "Timeout");
    EXPECT_EQ(timeout.server, server.address());
    EXPECT_TRUE(slow->get_failed());
    // A reply under the timed-out request's id, after the time-out.
    ASSERT_TRUE(c->send(t::text_reply(slow->get_id(), "<late/>")));
    ASSERT_NO_FATAL_FAILURE(sync(probe));
    EXPECT_TRUE(names_of(slow).empty());
    for (irequest* r : {bad, slow, probe}) EXPECT_EQ(s->destroy_request(r), 0);
}

// A query too long to send is refused with 2, but its time-out runs as for
// any request left unanswered: the session hears of it, and the request is
// failed.
TEST_F(data_path, a_query_too_long_to_send_is_refused_and_then_times_out) {
    const stop_at_exit stopper{this};
    std::atomic<int> sent{0};
    server.on_message([&](t::connection& c, const t::client_message& m) {
        // Counts requests that reach the server besides those answer_sync takes; it must stay 0.
        if (!answer_sync(c, m) && m.kind == t::client_kind::request) ++sent;
    });
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    s->set_request_timeout(1);
    // 61441 characters, long enough to be refused.
    const std::string text = std::string(61441, 'q');
    std::size_t time_outs = 0;
    for (const int format : {format_text, format_table}) {
        SCOPED_TRACE(format);
        irequest* too_long = create(s, text.c_str(), format);
        // execute returns 2 and get_last_error says why, yet the request still times out
        // afterwards.
        EXPECT_EQ(too_long->execute(), 2);
        EXPECT_STREQ(too_long->get_last_error(), "Too long query");
        // Each refused request adds one session on_error, so the counts run 1, 2 and then 3 for
        // the snapshot query.
        ASSERT_TRUE(wait_event(s, "on_error", ++time_outs));
        const auto timeout = events_of(s, "on_error").back();
        EXPECT_EQ(timeout.code, 7);
        EXPECT_EQ(timeout.text, "Timeout");
        EXPECT_TRUE(too_long->get_failed());
        EXPECT_EQ(s->destroy_request(too_long), 0);
    }
    // A snapshot query fails at once, and its request's time-out follows.
    isnapshot_requester* requester = nullptr;
    ASSERT_EQ(s->create_snapshot_requester(&requester), 0);
    const char* out = nullptr;
    // The snapshot query is refused the same way, with 2 from query_text.
    EXPECT_EQ(requester->query_text(&out, text.c_str(), 30, format_xml), 2);
    EXPECT_STREQ(requester->get_last_error(), "Too long query");
    ASSERT_TRUE(wait_event(s, "on_error", ++time_outs));
    EXPECT_EQ(events_of(s, "on_error").back().code, 7);
    // The probe's round trip comes before sent is read.
    irequest* probe = create(s, "Sync", format_xml);
    ASSERT_NO_FATAL_FAILURE(sync(probe));
    EXPECT_EQ(sent.load(), 0);
}

// ---- hostile input

const std::vector<t::field_desc> small_fields = {
    {"SYM", kind::string, true, false, 12},
    {"PX", kind::decimal, false, false, 8},
};

// One row, record 1, with SYM "A" and PX 1: a table the client takes without error.
t::table good_table() {
    t::table table;
    table.rows = {{1, {t::wire_value::string(0, "A"), t::wire_value::decimal(1, 1, 0)}}};
    return table;
}

// An encoded update setting record 1's PX to 99; appended after the garbage, it would show in the
// records if the client read on past the broken bytes.
t::bytes good_update_frame(std::uint64_t id) {
    return t::encode(t::update(id, {{1, 1, {t::wire_value::decimal(1, 99, 0)}}}));
}

TEST_F(data_path, broken_framing_drops_the_connection_and_the_subscription_comes_back) {
    using answer = std::function<void(t::connection&, std::uint64_t)>;
    struct hostile_case {
        const char* query;
        int format;
        answer first;  // the answer to the first subscription
        std::vector<std::string> first_events;
        const char* error;  // what the session reports
    };
    const std::vector<std::string> whole_table = {"on_field_set", "on_table_begin", "on_record", "on_table_end"};
    // Makes an answer that sends a whole table, then, in one raw write, the garbage followed by a
    // good update frame.
    auto garbage_after_table = [](t::bytes garbage) {
        return [garbage](t::connection& c, std::uint64_t id) {
            c.send(t::table_reply(id, good_table(), true));
            t::bytes raw = garbage;
            const t::bytes after = good_update_frame(id);  // never parsed
            raw.insert(raw.end(), after.begin(), after.end());
            c.send_raw(raw);
        };
    };
    // Each case's garbage and the error text the session is expected to report for it.
    const std::vector<hostile_case> cases = {
        {"ZeroLengthFrame", format_table, garbage_after_table({0xC7, 0x00}), whole_table,
         "Protocol error: frame length"},
        {"MessageIdWithoutItsMark", format_table, garbage_after_table({0x87, 0x02, 0x01, 0x00, 0x00}),
         whole_table, "Protocol error: mid"},
        {"PartOfAnUnknownMessage", format_table, garbage_after_table({0x47, 0x01, 0x85, 0x00}), whole_table,
         "Protocol error: message part for unknown message received"},
    };

    std::mutex seen_lock;
    // Subscribes seen per query, guarded by seen_lock: the first gets the case's hostile answer,
    // later ones a good table or text.
    std::map<std::string, int> subscribes;
    const stop_at_exit stopper{this};
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind == t::client_kind::request && m.is_field_set_request()) {
            c.send(t::field_set_reply(m.request.reqid, small_fields));
            return;
        }
        if (m.kind != t::client_kind::subscribe) return;
        int seen;
        {
            std::lock_guard<std::mutex> lock(seen_lock);
            seen = subscribes[m.request.query]++;
        }
        for (const hostile_case& hc : cases) {
            if (m.request.query != hc.query) continue;
            if (seen == 0) {
                hc.first(c, m.request.reqid);
            } else if (hc.format == format_table) {
                c.send(t::table_reply(m.request.reqid, good_table(), true));
            } else {
                c.send(t::text_reply(m.request.reqid, "<ok/>", true));
            }
        }
    });

    // One session per case, all at once: the reconnections overlap.
    std::vector<isession*> hostile_sessions;
    std::vector<irequest*> requests;
    // All sessions open before any request, so their disconnections and reconnections overlap in
    // time.
    for (std::size_t i = 0; i < cases.size(); ++i) hostile_sessions.push_back(open_session(1));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        isession* s = hostile_sessions[i];
        ASSERT_TRUE(wait_event(s, "on_logged_on", 1)) << cases[i].query;
        requests.push_back(create(s, cases[i].query, cases[i].format, true));
        ASSERT_EQ(requests[i]->execute(), 0) << cases[i].query;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const hostile_case& hc = cases[i];
        isession* s = hostile_sessions[i];
        // The first connection's events, then a whole table again after the resubscription: 8
        // names per table case.
        std::vector<std::string> expected = hc.first_events;
        if (hc.format == format_table) {
            expected.insert(expected.end(), whole_table.begin(), whole_table.end());
        } else {
            expected.push_back("on_text");
        }
        // The second on_logged_on is the reconnection.
        ASSERT_TRUE(wait_event(s, "on_logged_on", 2)) << hc.query;
        // Waits up to 10 s for as many events from this request as expected.
        ASSERT_TRUE(host.wait_until(
            [&](const std::vector<t::recorded_event>& events) {
                std::size_t seen = 0;
                for (const auto& e : events)
                    if (e.source == requests[i]) ++seen;
                return seen >= expected.size();
            },
            milliseconds(10000)))
            << hc.query;
        EXPECT_EQ(names_of(requests[i]), expected) << hc.query;

        std::vector<std::string> session_events;
        // Only these three kinds of session event are compared.
        for (const std::string& name : names_of(s))
            if (name == "on_error" || name == "on_disconnected" || name == "on_logged_on") session_events.push_back(name);
        EXPECT_EQ(session_events,
                  (std::vector<std::string>{"on_logged_on", "on_error", "on_disconnected", "on_logged_on"}))
            << hc.query;
        const auto errors = events_of(s, "on_error");
        ASSERT_EQ(errors.size(), 1u) << hc.query;
        // A protocol error reaches the session with code -1 and the case's text.
        EXPECT_EQ(errors[0].code, -1) << hc.query;
        EXPECT_EQ(errors[0].text, hc.error) << hc.query;
        // The reconnection's logon has its flag set.
        EXPECT_TRUE(events_of(s, "on_logged_on")[1].flag) << hc.query;

        // Resubscribed on the new connection under its own id.
        std::vector<t::client_message> sent;
        // Collects this query's subscribes from the server log; wait_until polls it until the
        // second one is logged.
        auto logged = [&] {
            sent.clear();
            for (const auto& m : server.messages(t::client_kind::subscribe))
                if (m.request.query == hc.query) sent.push_back(m);
            return sent.size() >= 2;
        };
        EXPECT_TRUE(server.wait_until(logged)) << hc.query;
        ASSERT_EQ(sent.size(), 2u) << hc.query;
        // The two subscribes came over different connections, the second under the request's
        // current id.
        EXPECT_NE(sent[0].connection, sent[1].connection) << hc.query;
        EXPECT_EQ(sent[1].request.reqid, requests[i]->get_id()) << hc.query;
    }
    // Nothing after the broken frame reached the host: the updates at 99
    // were never parsed.
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (const std::string& r : host.records_of(requests[i]))
            EXPECT_EQ(r.find("PX=double:99"), std::string::npos) << cases[i].query;
}

// ---- traffic counters

TEST_F(data_path, traffic_counters_take_in_the_data_after_a_session_tick) {
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (m.kind != t::client_kind::request) return;
        if (m.is_field_set_request()) {
            c.send(t::field_set_reply(m.request.reqid, quote_fields));
        } else {
            c.send(t::table_reply(m.request.reqid, quote_table()));
        }
    });
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    // Baselines taken after logon, so only this request's traffic is compared.
    const std::uint64_t messages = client->get_message_count();
    const std::uint64_t records = client->get_record_count();
    const std::uint64_t fields = client->get_field_count();
    const std::uint64_t executed = client->get_request_count();

    irequest* quotes = create(s, "Quotes", format_table);
    ASSERT_EQ(quotes->execute(), 0);
    // The request count rises during execute, before any reply.
    EXPECT_EQ(client->get_request_count(), executed + 1);
    ASSERT_TRUE(wait_event(quotes, "on_table_end", 1));

    // The session's counts move on at the first chunk after one of its
    // ticks: pings keep chunks coming until they have.
    std::shared_ptr<t::connection> c = server.last_connection();
    bool moved = false;
    // Up to 40 pings, each posted 100 ms later, so about 4 s at most; each wait_count holds until
    // the client has handled one more ping.
    for (std::size_t pings = 1; pings <= 40 && !moved; ++pings) {
        c->post([pings](t::connection& conn) { conn.send(t::ping(pings)); }, milliseconds(100));
        ASSERT_TRUE(host.wait_count("on_ping", pings));
        // Three rows: the counts have moved once records reach the baseline plus 3.
        moved = client->get_record_count() >= records + 3;
    }
    ASSERT_TRUE(moved);
    EXPECT_EQ(client->get_message_count(), messages + 1);  // the table; control messages do not count
    // Rows 7, 3 and 12.
    EXPECT_EQ(client->get_record_count(), records + 3);
    // Values per row: 12 in row 7, 3 in row 3 and 2 in row 12.
    EXPECT_EQ(client->get_field_count(), fields + 12 + 3 + 2);
    EXPECT_EQ(s->destroy_request(quotes), 0);
}

}  // namespace
}}}
