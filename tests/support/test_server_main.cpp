// quib_test_server: the protocol test server as a program, for the demo and
// the example hosts.
//
//   quib_test_server [--port N] [--update-ms N] [--ping-ms N]
//                    [--refuse-logons STATUS[:TEXT] | --ignore-logons]
//
// Listens on 127.0.0.1 (port 0 or none: an ephemeral one), prints the port
// on a line of its own, accepts every log-on (or refuses or ignores them all),
// pings every connection, serves a small table of quotes (field set, table
// replies, subscriptions with periodic updates) and a short news text, until
// SIGINT or SIGTERM.

#include <signal.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/test_server.h"

using namespace zorv::quib::test_support;

namespace {

// One canned instrument, served as the record whose id is its index in quotes plus one; last is in
// hundredths, so 10250 goes out as decimal 10250 with exponent -2, that is 102.50.
struct quote {
    const char* symbol;
    const char* name;
    std::int64_t last;  // in hundredths
    std::uint64_t volume;
};

// Field ids: the order of fields().
enum { f_symbol, f_name, f_last, f_change, f_volume, f_updated };

// Descriptors in the order of the f_ enum, because each value names its field by that enum's
// number; reordering one list without the other would put values under the wrong field.
std::vector<field_desc> fields() {
    return {
        {"SYMBOL", wire_kind::string, true, false, 12, false},
        {"NAME", wire_kind::string, false, false, 40, false},
        {"LAST", wire_kind::decimal, false, false, 8, false},
        {"CHANGE", wire_kind::decimal, false, false, 8, false},
        {"VOLUME", wire_kind::int32, false, false, 4, false},
        {"UPDATED", wire_kind::datetime, false, false, 8, false},
    };
}

const quote quotes[] = {
    {"ALPHA", "Alpha Industries", 10250, 120000},
    {"BRAVO", "Bravo Shipping", 4410, 56000},
    {"CHARLIE", "Charlie Foods", 7733, 8900},
    {"DELTA", "Delta Mining", 1999, 310000},
    {"ECHO", "Echo Networks", 25600, 42000},
};
// Five entries here; update ticks cycle through them modulo this count.
constexpr std::size_t quote_count = sizeof quotes / sizeof quotes[0];

// Wall-clock milliseconds counted from server_epoch_unix_ms; since it reads CLOCK_REALTIME, a
// change of the system time moves it too.
std::int64_t server_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 - server_epoch_unix_ms;
}

// Every quote as one row, record ids 1 to quote_count, with CHANGE 0 and UPDATED 0; reference is
// stored in the table, so a reply made at now carries now.
table quote_table(std::int64_t reference) {
    table t;
    t.reference_time = reference;
    for (std::size_t i = 0; i < quote_count; ++i) {
        const quote& q = quotes[i];
        t.rows.push_back({std::int64_t(i + 1),
                          {wire_value::string(f_symbol, q.symbol), wire_value::string(f_name, q.name),
                           wire_value::decimal(f_last, q.last, -2), wire_value::decimal(f_change, 0, 0),
                           wire_value::integer(f_volume, q.volume), wire_value::time_value(f_updated, 0)}});
    }
    return t;
}

std::string news_document() {
    return "<?xml version=\"1.0\"?>"
           "<NewsML><NewsItem><NewsComponent>"
           "<NewsLines><HeadLine>Test server opens for business</HeadLine></NewsLines>"
           "<ContentItem><DataContent><body><body.content>"
           "<pre>The test server answers requests with canned data.</pre>"
           "</body.content></body></DataContent></ContentItem>"
           "</NewsComponent></NewsItem></NewsML>";
}

// Text-format requests get the news document, XML and JSON get a short reply naming the query, and
// any other format gets a plain sentence.
std::string text_for(std::uint64_t fmt, const std::string& query) {
    if (fmt == format::text)
        return news_document();
    if (fmt == format::xml)
        return "<reply query=\"" + query + "\">canned</reply>";
    if (fmt == format::json)
        return "{\"query\": \"" + query + "\", \"reply\": \"canned\"}";
    return "canned reply to " + query;
}

// The session's reference time and the live subscriptions of each connection;
// handlers and posted actions of different connections run on different
// threads.
struct state {
    // Guards both maps and every live flag, since the flags are read by update chains and written
    // by the handlers.
    std::mutex mutex;
    // Keyed by connection index; set only when a log-on is accepted.
    std::map<std::size_t, std::int64_t> reference;
    // Keyed by (connection index, subscription request id); the flag is shared with that
    // subscription's update chain and going false ends it.
    std::map<std::pair<std::size_t, std::uint64_t>, std::shared_ptr<bool>> live;
} shared;

// operator[] inserts 0 for a connection whose log-on was never accepted, so its update times then
// count from the server epoch instead of a session reference.
std::int64_t reference_of(std::size_t connection) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.reference[connection];
}

// Each ping posts the next one, so pings go out one interval apart with request ids 1, 2, 3 and so
// on; the chain stops once the connection closes, because posted actions are then dropped.
void schedule_pings(connection& c, milliseconds every, std::uint64_t reqid) {
    c.post(
        [every, reqid](connection& conn) {
            conn.send(ping(reqid, 0, 0, 0));
            schedule_pings(conn, every, reqid + 1);
        },
        every);
}

void schedule_updates(connection& c, std::uint64_t subscrid, std::shared_ptr<bool> live, milliseconds every,
                      std::uint64_t tick) {
    c.post(
        [=](connection& conn) {
            {
                // The flag is checked under the same mutex that clears it; once false, this action
                // returns without posting the next, which ends the stream.
                std::lock_guard<std::mutex> lock(shared.mutex);
                if (!*live)
                    return;
            }
            // Ticks walk the records in turn: tick 0 is record 1, tick 4 record 5, tick 5 record 1
            // again.
            std::size_t i = tick % quote_count;
            // Ranges from -5 to +5 hundredths: tick 1 gives 7 % 11 - 5 = 2, so LAST is base + 0.02
            // and CHANGE 0.02; tick 2 gives 14 % 11 - 5 = -2.
            std::int64_t change = std::int64_t((tick * 7) % 11) - 5;
            update_record r;
            r.record_id = i + 1;
            // Every action an update may carry, 3 as a table row's included.
            r.action = static_cast<unsigned>(tick % 4);
            r.values = {wire_value::decimal(f_last, quotes[i].last + change, -2),
                        wire_value::decimal(f_change, change, -2),
                        wire_value::integer(f_volume, quotes[i].volume + tick * 100),
                        wire_value::time_value(f_updated, server_now_ms() - reference_of(conn.index()))};
            conn.send(update(subscrid, {r}));
            schedule_updates(conn, subscrid, live, every, tick + 1);
        },
        every);
}

// Runs after the server's built-in answer, so on a log-on logged_on() already tells whether it was
// accepted.
void serve(connection& c, const client_message& m, milliseconds update_every, milliseconds ping_every) {
    const request_fields& q = m.request;
    switch (m.kind) {
    case client_kind::logon: {
        if (!c.logged_on()) {  // refused or ignored by the options
            std::fprintf(stderr, "connection %zu: log-on of \"%s\" not accepted\n", c.index(),
                         m.logon.user.c_str());
            break;
        }
        // Date-times of updates count from the reference time of the session.
        std::int64_t reference = server_now_ms();
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.reference[c.index()] = reference;
        }
        // The reset carrying the reference goes out before any ping or update, and pings start
        // only for an accepted log-on.
        c.send(reset(reference));
        schedule_pings(c, ping_every, 1);
        std::fprintf(stderr, "connection %zu: log-on of \"%s\" from \"%s\"\n", c.index(), m.logon.user.c_str(),
                     m.logon.computer_name.c_str());
        break;
    }
    case client_kind::request:
        // A field-set request gets the descriptors, a table request the quote table, and anything
        // else a text reply in the requested format.
        if (m.is_field_set_request())
            c.send(field_set_reply(q.reqid, fields()));
        else if (q.format == format::table)
            c.send(table_reply(q.reqid, quote_table(server_now_ms())));
        else
            c.send(text_reply(q.reqid, text_for(q.format, q.query)));
        break;
    case client_kind::subscribe:
        // A subscription to anything but a table gets one text reply with the subscription flag
        // set and no later updates.
        if (q.format != format::table) {
            c.send(text_reply(q.reqid, text_for(q.format, q.query), true));
            break;
        }
        // Updates are scheduled only if the reply went out; send returns false on a closed
        // connection.
        if (c.send(table_reply(q.reqid, quote_table(server_now_ms()), true))) {
            auto live = std::make_shared<bool>(true);
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                auto& slot = shared.live[{c.index(), q.reqid}];
                if (slot)
                    *slot = false;  // a resubscription replaces the old stream
                slot = live;
            }
            // The first update comes one interval after the reply, with tick 0.
            schedule_updates(c, q.reqid, live, update_every, 0);
        }
        break;
    // Clearing the flag stops the next due update; unsubscribed is sent even when no live
    // subscription matched.
    case client_kind::unsubscribe: {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            auto it = shared.live.find({c.index(), q.reqid});
            if (it != shared.live.end()) {
                *it->second = false;
                shared.live.erase(it);
            }
        }
        c.send(unsubscribed(q.reqid));
        break;
    }
    default:
        break;
    }
}

const char usage[] =
    "usage: quib_test_server [--port N] [--update-ms N] [--ping-ms N]\n"
    "                        [--refuse-logons STATUS[:TEXT] | --ignore-logons]\n"
    "  --port N                      listen on 127.0.0.1:N (default 0: an ephemeral port, printed)\n"
    "  --update-ms N                 interval of a subscription's updates (default 1000)\n"
    "  --ping-ms N                   interval of the pings to each connection (default 5000)\n"
    "  --refuse-logons STATUS[:TEXT] refuse every log-on with that status and text\n"
    "  --ignore-logons               never answer a log-on\n";

// Accepts whole decimals from 0 to 65535000; empty text, trailing characters or a value out of
// that range end the program with status 2.
long number_arg(const char* text, const char* name) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 65535 * 1000L) {
        std::fprintf(stderr, "quib_test_server: bad value for %s: %s\n", name, text);
        std::exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0, update_ms = 1000, ping_ms = 5000;
    bool refuse = false, ignore = false;
    unsigned long refuse_status = 0;
    std::string refuse_text;
    // An option that needs a value but stands last falls through to the usage text and status 2.
    for (int i = 1; i < argc; ++i) {
        bool has_value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(usage, stdout);
            return 0;
        } else if (!std::strcmp(argv[i], "--refuse-logons") && has_value) {
            const std::string value = argv[++i];
            // Splits at the first colon: "3:busy" is status 3 with text "busy", "3" has empty
            // text, and later colons stay in the text.
            const std::size_t colon = value.find(':');
            const std::string digits = value.substr(0, colon);
            char* end = nullptr;
            refuse_status = std::strtoul(digits.c_str(), &end, 10);
            // Status 0 would be an acceptance.
            if (digits.empty() || *end || digits[0] == '-' || refuse_status == 0) {
                std::fprintf(stderr, "quib_test_server: bad value for --refuse-logons: %s\n", value.c_str());
                return 2;
            }
            refuse_text = colon == std::string::npos ? "" : value.substr(colon + 1);
            refuse = true;
        } else if (!std::strcmp(argv[i], "--ignore-logons")) {
            ignore = true;
        } else if (!std::strcmp(argv[i], "--port") && has_value)
            port = number_arg(argv[++i], "--port");
        else if (!std::strcmp(argv[i], "--update-ms") && has_value)
            update_ms = number_arg(argv[++i], "--update-ms");
        else if (!std::strcmp(argv[i], "--ping-ms") && has_value)
            ping_ms = number_arg(argv[++i], "--ping-ms");
        else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (refuse && ignore) {
        std::fprintf(stderr, "quib_test_server: --refuse-logons and --ignore-logons exclude each other\n");
        return 2;
    }
    // number_arg allows ports up to 65535000, so the port range is narrowed here, along with zero
    // intervals.
    if (port > 65535 || update_ms < 1 || ping_ms < 1) {
        std::fprintf(stderr, "quib_test_server: port over 65535 or an interval below 1 ms\n");
        return 2;
    }

    // Wait for the stop signal in this thread only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the server starts its threads, which inherit this mask, so SIGINT and SIGTERM
    // stay pending for sigwait below rather than killing the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        // Port 0 asks for an ephemeral port, which port() reports once the server is listening.
        test_server server(static_cast<std::uint16_t>(port));
        milliseconds update_every(update_ms), ping_every(ping_ms);
        server.on_message(
            [=](connection& c, const client_message& m) { serve(c, m, update_every, ping_every); });
        // Only counts are kept from here on, so memory does not grow over a long run.
        server.set_keep_messages(false);
        if (refuse)
            server.refuse_logons(refuse_status, refuse_text);
        if (ignore)
            server.ignore_logons();
        // Flushed at once so a parent process reading a pipe gets the port before any client
        // connects.
        std::printf("%u\n", unsigned(server.port()));
        std::fflush(stdout);
        int signal = 0;
        // Blocks until SIGINT or SIGTERM; leaving the try block then destroys the server, closing
        // every connection and joining its threads after the errors are reported.
        sigwait(&stop, &signal);
        // Malformed client messages fail the run that started the server.
        const std::vector<std::string> errors = server.errors();
        for (const std::string& e : errors)
            std::fprintf(stderr, "quib_test_server: %s\n", e.c_str());
        if (!errors.empty())
            return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quib_test_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
