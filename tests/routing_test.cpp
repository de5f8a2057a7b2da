// Every record, text and refusal reaches the request it was sent for, and
// nothing reaches a request after its destroy. Host threads churn, on one
// session, one-off table and text requests, subscriptions with their
// updates streaming, requests the server refuses, queries it never answers
// (failed by a short request time-out), and every kind of destroy: by the
// host once answered, right after execute, from on_record, from inside the
// request's own on_field_set, and automatic; another thread runs snapshot
// queries. Meanwhile the server drops the connection now and then and the
// session reconnects. The server writes each request's query into all it
// sends for it (tagged_service), and every query is unique, so each event
// shows whose it is; its field order changes with each connection, so a row
// read with another connection's field set shows too.
//
// Races that need a moment of their own are made at each drop: a host thread
// is held as it sends an automatic request with the cached field set until
// the session's close has destroyed it (nothing may reach it after its
// on_closed: its events object is freed there, as a host may), and others
// inside their own on_field_set until the session has logged on again (the
// request must not go out on a connection that never had its field set).
// The logger holds a destroy that postpones an unsubscription until the
// subscription's answer has come. Subscriptions are executed again before
// their destroy, and some are answered only after their time-out. At the
// end, on a quiet connection, a few of those run once more, and no
// subscription the host destroyed may still be streamed by the server.
//
//   QUIB_ROUTING_SECONDS               how long the host churns at least
//                                      (default 10, 6 under a sanitizer); it
//                                      goes on until every path was taken
//   QUIB_ROUTING_FIELD_SET_DESTROYS=0  leaves out the destroys inside
//                                      on_field_set
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "quib/quib.h"
#include "request/request_impl.h"
#include "session/session_impl.h"
#include "support/sanitized_allocator.h"
#include "support/server_messages.h"
#include "support/tagged_service.h"
#include "support/test_server.h"
#include "support/threads.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

#ifdef QUIB_TEST_SANITIZED_ALLOCATOR
constexpr int default_seconds = 6;
#else
constexpr int default_seconds = 10;
#endif

int env_number(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 0 && value <= 1000000 ? static_cast<int>(value) : fallback;
}

constexpr int host_threads = 4;
// Requests a host thread keeps open at once, besides the unanswered ones
// it keeps until their time-out.
constexpr std::size_t open_limit = 6;
// A subscription is left alone until it has had this many updates.
constexpr int updates_before_destroy = 1;
constexpr int request_timeout = 2;     // seconds: the unanswered queries fail by it
constexpr int reconnect_interval = 1;  // seconds, the least there is
// Bounds of waits for the session: generous, for sanitizer builds on a busy machine.
constexpr milliseconds logon_bound{30000};
constexpr milliseconds disconnection_bound{10000};
// How long the load runs on one connection before the server drops it, at
// most: long enough for many replies, short enough for many drops.
constexpr milliseconds connection_life{1500};
constexpr std::uint64_t records_per_connection = 3000;
// Long enough for the request time-out.
constexpr milliseconds long_connection_life{request_timeout * 5000};
// How long a drop waits for host threads to reach the points they are held
// at across it.
constexpr milliseconds hold_window{300};
// How long a request is held, at most, for the close that destroys it.
constexpr milliseconds close_hold_bound{2000};
// How long the logger holds a destroy for the subscription's answer, at
// most: the slow answer comes after 20 ms. A session that settles the
// destroy before it logs hands the host no answer, so the hold runs out.
constexpr milliseconds postponement_hold_bound{1000};
// The answer of a "late" subscription comes this long after its request:
// past its time-out (tagged_service's default).
constexpr milliseconds late_answer{request_timeout * 1000 + 500};
// How long the server's streams of destroyed subscriptions may take to end
// on a quiet connection.
constexpr milliseconds quiet_streams_bound{5000};

#if defined(__SANITIZE_ADDRESS__)
#define QUIB_ROUTING_FREES_EVENTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUIB_ROUTING_FREES_EVENTS 1
#endif
#endif

// How a request ends.
enum class ending {
    later,         // destroyed by its host thread once answered (or pushed out)
    at_once,       // destroyed by its host thread right after execute
    in_record,     // destroys itself in on_record (a subscription: its first update)
    in_field_set,  // destroys itself inside its on_field_set
    automatic,     // auto-destroy
    timed_out,     // destroyed by its host thread once its time-out failed it
    as_answered,   // destroyed right after execute, its answer let in as the destroy postpones the unsubscription
};

// Where a host thread holds a request while the server drops the connection.
enum class hold {
    none,
    closed_in_execute,    // as it sends with the cached field set, until the close has destroyed it
    across_reconnection,  // in its on_field_set of the cached set, until the session has logged on again
};

struct plan {
    const char* name;
    const char* prefix;  // what the server does with it: see tagged_service
    int format;
    bool subscribe;
    ending end;
    int runs = 1;  // executions on end, one right after the other
    hold held = hold::none;
    bool churned = true;  // false: only on the quiet connection at the end
};

const plan plans[] = {
    {"table", "okR", format_table, false, ending::later},
    {"text", "okT", format_text, false, ending::later},
    {"xml text", "okX", format_xml, false, ending::later},
    {"subscription", "okS", format_table, true, ending::later},
    {"refused table", "noR", format_table, false, ending::later},
    {"refused subscription", "noS", format_table, true, ending::later},
    {"unanswered table", "muteR", format_table, false, ending::timed_out},
    {"unanswered text", "muteT", format_xml, false, ending::timed_out},
    {"unanswered subscription", "muteS", format_table, true, ending::timed_out},
    {"table destroyed at once", "okR", format_table, false, ending::at_once},
    {"subscription destroyed at once", "okS", format_table, true, ending::at_once},
    {"unanswered table destroyed at once", "muteR", format_table, false, ending::at_once},
    {"table destroyed in on_record", "okR", format_table, false, ending::in_record},
    {"subscription destroyed in on_record", "okS", format_table, true, ending::in_record},
    {"table destroyed in on_field_set", "okR", format_table, false, ending::in_field_set},
    {"subscription destroyed in on_field_set", "okS", format_table, true, ending::in_field_set},
    {"auto-destroyed table", "okR", format_table, false, ending::automatic},
    {"auto-destroyed text", "okT", format_text, false, ending::automatic},
    {"auto-destroyed refused table", "noR", format_table, false, ending::automatic},
    {"subscription executed twice, destroyed at once", "okS", format_table, true, ending::at_once, 2},
    {"subscription executed three times", "okS", format_table, true, ending::later, 3},
    {"subscription executed three times, answered ever slower, destroyed at once", "slowS", format_table, true,
     ending::at_once, 3},
    {"subscription answered after its time-out", "lateS", format_table, true, ending::timed_out},
    {"auto-destroyed table closed while it executes", "okR", format_table, false, ending::automatic, 1,
     hold::closed_in_execute},
    {"table held in on_field_set across a reconnection", "okR", format_table, false, ending::later, 1,
     hold::across_reconnection},
    {"subscription held in on_field_set across a reconnection", "okS", format_table, true, ending::later, 1,
     hold::across_reconnection},
    {"subscription destroyed as its slow answer arrives", "slowS", format_table, true, ending::as_answered, 1,
     hold::none, false},
};
constexpr std::size_t plan_count = sizeof plans / sizeof plans[0];

std::size_t plan_named(const char* name) {
    for (std::size_t i = 0; i < plan_count; ++i)
        if (std::strcmp(plans[i].name, name) == 0) return i;
    std::abort();
}

// The holds made at drops, by kind.
enum hold_kind : std::size_t { hold_close, hold_one_off, hold_subscription, hold_kinds };
const char* const hold_names[hold_kinds] = {"closed while it executes", "one-off held across a reconnection",
                                            "subscription held across a reconnection"};

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

class tracker;
class relay;

// The request a host thread is executing on this thread: an on_field_set
// that arrives inside that execute came from the cached field set.
thread_local tracker* executing = nullptr;
// The request a host thread is destroying on this thread.
thread_local tracker* destroying = nullptr;

// What one request went through, kept for the failure messages of the
// requests that came after it.
struct ledger_entry {
    std::uint64_t serial = ~std::uint64_t(0);
    std::size_t plan = 0;
    std::uint64_t id = 0;
    int phase_created = 0;
    int phase_ended = -1;
    const char* how = "open";
};

// The session as the host sees it, what was checked, and what failed.
class routing_host final : public ilogger, public isession_events {
public:
    struct session_state {
        int logons = 0;
        int disconnects = 0;
        bool online = false;
        int phase() const { return logons + disconnects; }
    };

    explicit routing_host(bool field_set_destroys) : field_set_destroys(field_set_destroys) {}

    // ilogger: the last lines, for a failure's message. On the quiet
    // connection, a destroy that postpones the unsubscription of a
    // subscription still waiting for its answer is held here until that
    // answer has come (not in the churn: the strand may be waiting for this
    // logger meanwhile).
    void log(int, const char* text) override {
        {
            std::lock_guard<std::mutex> lock(log_mutex_);
            if (log_.size() == 40) log_.pop_front();
            log_.emplace_back(text);
        }
        if (quiet && destroying != nullptr) hold_postponement(text);
    }
    bool is_debug_enabled() override { return false; }
    void hold_postponement(const char* line);

    // isession_events
    void on_error(isession*, const server_entry*, int code, const char*) override {
        if (code != 7) return;
        ++session_timeouts;
        progress();
    }
    void on_connecting(isession*, const server_entry*, bool) override {}
    void on_logged_on(isession*, const server_entry*, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++state_.logons;
        state_.online = true;
        changed_.notify_all();
    }
    void on_disconnected(isession*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++state_.disconnects;
        state_.online = false;
        changed_.notify_all();
    }
    void on_terminated(isession*, int code, const char* reason) override {
        fail("on_terminated " + std::to_string(code) + " " + reason);
    }
    void on_ping(isession*, std::int64_t, std::int64_t, std::int64_t) override {}

    session_state now() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_;
    }
    // Until pred holds (true), the bound passes or the run stops (false).
    template <class Pred>
    bool wait_for(Pred pred, milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return pred(state_) || stopping.load(); }) && !stopping.load();
    }
    void progress() {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping = true;
        changed_.notify_all();
    }

    // The holds of a drop: open while the drop waits for host threads to
    // reach their points, one request of each kind.
    void open_holds() {
        std::lock_guard<std::mutex> lock(mutex_);
        holds_open_ = true;
        holding_.fill(false);
    }
    // True when the request at a hold point is to be held now.
    bool take_hold(hold_kind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!holds_open_ || holding_[kind]) return false;
        holding_[kind] = true;
        changed_.notify_all();
        return true;
    }
    // Waits (bounded) until a request of each kind is held, then shuts the
    // holds: whatever holds now was held before the drop.
    void close_holds(milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, bound, [&] {
            return stopping.load() || std::all_of(holding_.begin(), holding_.end(), [](bool h) { return h; });
        });
        holds_open_ = false;
    }

    void fail(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failures_.size() < 20) failures_.push_back(what);
        // The first few also at once: a long run shows them as they come.
        if (++failure_count_ <= 5) std::fprintf(stderr, "routing: %s\n", what.c_str());
    }
    std::vector<std::string> failures() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out = failures_;
        if (failure_count_ > failures_.size())
            out.push_back("... and " + std::to_string(failure_count_ - failures_.size()) + " more");
        return out;
    }
    std::string last_log_lines() const {
        std::lock_guard<std::mutex> lock(log_mutex_);
        std::string out;
        for (const std::string& line : log_) out += "\n  " + line;
        return out;
    }

    // The ledger: a ring of the latest requests, by serial.
    void note(std::uint64_t serial, std::size_t plan_index, std::uint64_t id) {
        std::lock_guard<std::mutex> lock(ledger_mutex_);
        ledger_entry& e = ledger_[serial % ledger_.size()];
        e = ledger_entry();
        e.serial = serial;
        e.plan = plan_index;
        e.id = id;
        e.phase_created = now().phase();
    }
    void note_end(std::uint64_t serial, const char* how) {
        const int phase = now().phase();
        std::lock_guard<std::mutex> lock(ledger_mutex_);
        ledger_entry& e = ledger_[serial % ledger_.size()];
        if (e.serial != serial) return;
        e.how = how;
        e.phase_ended = phase;
    }
    // Whose updates the server streams under id, with what the ledger
    // knows of them.
    std::string streamed_under(std::uint64_t id) {
        const std::string queries = service != nullptr ? service->streaming(id) : "";
        if (queries.empty()) return "";
        std::string out = "; the server streams under that id for '" + queries + "'";
        if (queries.find(' ') == std::string::npos) out += whose(queries);
        return out;
    }
    // The plan of the request a query names; plan_count when the ledger
    // has lost it.
    std::size_t plan_of(const std::string& query) {
        const std::size_t at = query.find("?u=");
        if (at == std::string::npos) return plan_count;
        const std::uint64_t serial = std::strtoull(query.c_str() + at + 3, nullptr, 10);
        std::lock_guard<std::mutex> lock(ledger_mutex_);
        const ledger_entry& e = ledger_[serial % ledger_.size()];
        return e.serial == serial ? e.plan : plan_count;
    }
    // What the ledger knows of the request a query names.
    std::string whose(const std::string& query) {
        const std::size_t at = query.find("?u=");
        if (at == std::string::npos) return "";
        const std::uint64_t serial = std::strtoull(query.c_str() + at + 3, nullptr, 10);
        std::lock_guard<std::mutex> lock(ledger_mutex_);
        const ledger_entry& e = ledger_[serial % ledger_.size()];
        if (e.serial != serial) return "";
        return "; '" + query + "' was a " + plans[e.plan].name + " with id " + std::to_string(e.id) +
               ", created in phase " + std::to_string(e.phase_created) + ", " + e.how +
               (e.phase_ended >= 0 ? " in phase " + std::to_string(e.phase_ended) : "") + " (now " +
               std::to_string(now().phase()) + ")";
    }

    // The events objects of automatic requests that are still the host's.
    void keep_relay(relay* r) {
        std::lock_guard<std::mutex> lock(relay_mutex_);
        relays_.insert(r);
    }
    void forget_relay(relay* r) {
        std::lock_guard<std::mutex> lock(relay_mutex_);
        relays_.erase(r);
    }
    void free_relays();

    // Subscriptions held in their on_field_set across a reconnection: each
    // may go out once on a connection at most.
    void note_held_subscription(const std::string& query) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_subscriptions_.push_back(query);
    }
    std::vector<std::string> held_subscriptions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_subscriptions_;
    }

    const bool field_set_destroys;
    std::atomic<bool> stopping{false};
    isession* session = nullptr;
    const t::tagged_service* service = nullptr;

    // What was checked and done.
    std::atomic<std::uint64_t> records{0}, updates{0}, texts{0}, refusals{0}, tables{0}, session_timeouts{0};
    std::atomic<std::uint64_t> executed{0}, refused_execute{0}, destroyed{0}, destroyed_dropped{0};
    std::atomic<std::uint64_t> cached_field_set_destroys{0}, snapshot_rows{0}, snapshot_texts{0},
        snapshot_failures{0};
    // Holds that did what they were for, by kind; destroys held while the
    // subscription's answer came (raced), or for nothing (the bound passed).
    std::array<std::atomic<std::uint64_t>, hold_kinds> holds_done{};
    std::atomic<std::uint64_t> postponements_raced{0}, postponements_missed{0};
    // On the quiet connection at the end: no other traffic.
    std::atomic<bool> quiet{false};
    // Per plan: executed, and ended the way it was meant to.
    std::array<std::atomic<std::uint64_t>, plan_count> plan_executed{}, plan_done{};

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    session_state state_;
    bool holds_open_ = false;
    std::array<bool, hold_kinds> holding_{};
    std::vector<std::string> held_subscriptions_;
    std::mutex relay_mutex_;
    std::unordered_set<relay*> relays_;
    std::vector<std::string> failures_;
    std::size_t failure_count_ = 0;
    mutable std::mutex log_mutex_;
    std::deque<std::string> log_;
    std::mutex ledger_mutex_;
    std::vector<ledger_entry> ledger_ = std::vector<ledger_entry>(1 << 16);
};

// The events of one request, checked against its query. Each call holds
// the tracker, so that a destroy from inside one may let it go.
class tracker final : public irequest_events, public std::enable_shared_from_this<tracker> {
public:
    tracker(routing_host& host, std::size_t plan_index, std::uint64_t serial)
        : host(host),
          index(plan_index),
          how(plans[plan_index]),
          serial(serial),
          query(std::string(how.prefix) + "?u=" + std::to_string(serial)) {}

    void on_closed(irequest* r) override {
        const auto keep = enter(r, "on_closed");
        closed_seen = true;
        host.progress();
        if (how.end != ending::automatic) return;
        if (r->get_failed()) {
            // A refusal's on_error follows; a time-out's nothing.
            return;
        }
        if (answered) ++host.plan_done[index];
        closed_with_session = !answered;
        host.note_end(serial, answered ? "auto-destroyed" : "auto-destroyed unanswered");
        gone = true;
    }
    void on_error(irequest* r, int status, const char* text) override {
        const auto keep = enter(r, "on_error");
        const std::string got = text != nullptr ? text : "";
        if (got != t::refusal_text(query) || status != static_cast<int>(t::refusal_status)) {
            if (starts_with(got, "refused "))
                mismatch("refusal", got.substr(8));
            else
                host.fail(std::string(starts_with(got, "Protocol error") ? "reply misread (a row misdecoded, or "
                                                                          "read as another message's answer): "
                                                                        : "") +
                          "on_error " + std::to_string(status) + " \"" + got + "\" reached request '" + query +
                          "' (id " + std::to_string(id) + ")" + held_note() + host.streamed_under(id));
        } else if (!starts_with(query, "no")) {
            host.fail("request '" + query + "' was refused");
        }
        ++host.refusals;
        answer();
        if (how.end == ending::automatic) {
            ++host.plan_done[index];
            host.note_end(serial, "auto-destroyed after its refusal");
            gone = true;
        }
    }
    void on_table_begin(irequest* r, std::int64_t, bool) override {
        const auto keep = enter(r, "on_table_begin");
        in_table = true;
    }
    void on_table_end(irequest* r) override {
        const auto keep = enter(r, "on_table_end");
        in_table = false;
        ++host.tables;
        answer();
    }
    void on_subscription_notice(irequest* r) override { const auto keep = enter(r, "on_subscription_notice"); }
    void on_field_set(irequest* r, const field_set_definition_impl*) override {
        const auto keep = enter(r, "on_field_set");
        const bool cached = executing == this;
        if (cached && how.held == hold::across_reconnection) hold_across_reconnection();
        if (how.end != ending::in_field_set || !host.field_set_destroys) return;
        if (destroy_here(r, cached ? "destroyed in on_field_set of the cached field set" : "destroyed in on_field_set") &&
            cached) {
            ++host.cached_field_set_destroys;
            ++host.plan_done[index];
        }
    }
    void on_record(irequest* r, std::uint64_t, const char*, const field_value* values, std::uint64_t numfields,
                   int) override {
        const auto keep = enter(r, "on_record");
        ++host.records;
        if (host.records.load() % 512 == 0) host.progress();
        const char* tag = nullptr;
        for (std::uint64_t i = 0; i < numfields; ++i)
            if (values[i].field != nullptr && std::strcmp(values[i].field->name, "TAG") == 0 &&
                !values[i].value.is_null && values[i].value.type == field_info::type_string)
                tag = values[i].value.value.s;
        if (tag == nullptr) {
            host.fail("row misdecoded: a record without TAG as a string reached request '" + query + "' (id " +
                      std::to_string(id) + ")" + held_note());
        } else if (query != tag) {
            if (host.whose(tag).empty() && std::strstr(tag, "?u=") == nullptr)
                host.fail("row misdecoded: TAG '" + std::string(tag) + "' in a record of request '" + query +
                          "' (id " + std::to_string(id) + ")" + held_note());
            else
                mismatch("record", tag);
        }
        const bool update = !in_table;
        if (update) {
            ++host.updates;
            ++updates;
        }
        if (how.end == ending::in_record && (update || !how.subscribe) && destroy_here(r, "destroyed in on_record"))
            ++host.plan_done[index];
    }
    void on_text(irequest* r, const char* text) override {
        const auto keep = enter(r, "on_text");
        ++host.texts;
        const std::string tag = t::tag_of_text(static_cast<std::uint64_t>(how.format), text != nullptr ? text : "");
        if (tag != query) mismatch("text", tag);
        answer();
    }

    // Whether the host thread may destroy it now without waiting.
    bool settled() const {
        if (!answered) return false;
        return !how.subscribe || starts_with(query, "no") || updates.load() >= updates_before_destroy;
    }

    // Destroys it from the host thread, unless a callback has claimed that.
    void destroy_by_host(const char* how_ended, bool as_planned) {
        if (claimed.exchange(true)) return;
        destroying = this;
        const int rc = host.session->destroy_request(request);
        destroying = nullptr;
        gone = true;
        ++host.destroyed;
        if (rc == 8) {
            // Dropped by a disconnection (a one-off request).
            ++host.destroyed_dropped;
            if (how.subscribe) host.fail("destroy_request of subscription '" + query + "' returned 8");
            host.note_end(serial, "dropped, then destroyed by the host");
            return;
        }
        if (rc != 0)
            host.fail("destroy_request of '" + query + "' returned " + std::to_string(rc) + " \"" +
                      host.session->get_last_error() + "\"");
        host.note_end(serial, how_ended);
        if (as_planned) ++host.plan_done[index];
    }

    routing_host& host;
    const std::size_t index;
    const plan& how;
    const std::uint64_t serial;
    const std::string query;
    irequest* request = nullptr;
    std::uint64_t id = 0;
    // One destroy, the host's or a callback's; nothing may reach it once gone.
    std::atomic<bool> claimed{false};
    std::atomic<bool> gone{false};
    std::atomic<bool> answered{false};
    std::atomic<int> updates{0};
    bool in_table = false;  // the strand's
    std::atomic<bool> closed_with_session{false};
    std::atomic<bool> closed_seen{false};
    int disconnects_at_execute = 0;
    // Held in its on_field_set while the connection was lost (the host
    // thread's).
    std::atomic<bool> held_across{false};

    // Held as it is sent with the cached field set (on the executing host
    // thread) until the session's close has destroyed it.
    void hold_until_closed() {
        if (!host.take_hold(hold_close)) return;
        const int logons = host.now().logons;
        host.wait_for([&](const routing_host::session_state& s) { return closed_seen.load() || s.logons > logons; },
                      close_hold_bound);
        if (closed_seen) ++host.holds_done[hold_close];
    }

private:
    std::shared_ptr<tracker> enter(irequest* r, const char* event) {
        if (r != request)
            host.fail(std::string(event) + " of another irequest reached request '" + query + "' (id " +
                      std::to_string(id) + ")");
        if (gone) {
            if (how.end == ending::automatic)
                host.fail(std::string("event after on_closed: ") + event + " reached automatic request '" + query +
                          "' (id " + std::to_string(id) + ")" +
                          (executing == this ? " on the thread executing it" : "") + host.whose(query));
            else
                host.fail(std::string(event) + " reached request '" + query + "' (id " + std::to_string(id) +
                          ") after its destroy" + host.whose(query));
        }
        return shared_from_this();
    }
    // Held in its own on_field_set of the cached field set, on the
    // executing host thread, until the session has logged on again after
    // the drop.
    void hold_across_reconnection() {
        if (!host.take_hold(how.subscribe ? hold_subscription : hold_one_off)) return;
        const routing_host::session_state at = host.now();
        host.wait_for([&](const routing_host::session_state& s) { return s.logons > at.logons && s.online; },
                      logon_bound);
        const routing_host::session_state after = host.now();
        held_across = after.disconnects > at.disconnects;
        if (!held_across) return;
        ++host.holds_done[how.subscribe ? hold_subscription : hold_one_off];
        if (how.subscribe) host.note_held_subscription(query);
    }
    std::string held_note() const {
        return held_across ? " (held in its on_field_set across a reconnection)" : "";
    }
    void mismatch(const char* what, const std::string& tag) {
        host.fail(std::string(what) + " for '" + tag + "' reached request '" + query + "' (id " + std::to_string(id) +
                  ")" + host.whose(tag) + host.whose(query));
    }
    void answer() {
        answered = true;
        host.progress();
    }
    // True when this call destroyed the request.
    bool destroy_here(irequest* r, const char* how_ended) {
        if (claimed.exchange(true)) return false;
        const int rc = host.session->destroy_request(r);
        gone = true;
        if (rc == 8 && !how.subscribe) {
            // A disconnection dropped it meanwhile.
            ++host.destroyed_dropped;
            host.note_end(serial, "dropped, then destroyed in its own event");
            return false;
        }
        if (rc != 0)
            host.fail("destroy_request of '" + query + "' from its own event returned " + std::to_string(rc));
        host.note_end(serial, how_ended);
        return rc == 0;
    }
};

// The events object of an automatic request, freed by its last event as a
// host may free it: on_closed, or the on_error that follows a failed
// on_closed (one whose time-out ran out gets none: it stays until the end).
// Under AddressSanitizer it is deleted there, so that a call after it is a
// heap-use-after-free; elsewhere it is kept, and the tracker fails such a
// call as an event after on_closed.
class relay final : public irequest_events {
public:
    explicit relay(std::shared_ptr<tracker> t) : t_(std::move(t)) {}

    void on_closed(irequest* r) override {
        t_->on_closed(r);
        closed_ = true;
        if (!r->get_failed()) last_event();
    }
    void on_error(irequest* r, int status, const char* text) override {
        t_->on_error(r, status, text);
        if (closed_) last_event();
    }
    void on_table_begin(irequest* r, std::int64_t n, bool flag) override { t_->on_table_begin(r, n, flag); }
    void on_table_end(irequest* r) override { t_->on_table_end(r); }
    void on_subscription_notice(irequest* r) override { t_->on_subscription_notice(r); }
    void on_field_set(irequest* r, const field_set_definition_impl* f) override { t_->on_field_set(r, f); }
    void on_record(irequest* r, std::uint64_t recid, const char* key, const field_value* values,
                   std::uint64_t numfields, int action) override {
        t_->on_record(r, recid, key, values, numfields, action);
    }
    void on_text(irequest* r, const char* text) override { t_->on_text(r, text); }

private:
    void last_event() {
#ifdef QUIB_ROUTING_FREES_EVENTS
        t_->host.forget_relay(this);
        delete this;
#endif
    }

    std::shared_ptr<tracker> t_;
    std::atomic<bool> closed_{false};
};

void routing_host::free_relays() {
    std::unordered_set<relay*> left;
    {
        std::lock_guard<std::mutex> lock(relay_mutex_);
        left.swap(relays_);
    }
    for (relay* r : left) delete r;
}

void routing_host::hold_postponement(const char* line) {
    tracker& t = *destroying;
    if (t.how.end != ending::as_answered) return;
    const std::string postponing = "postponing: " + std::to_string(t.id);
    const char* at = std::strstr(line, postponing.c_str());
    if (at == nullptr || at[postponing.size()] != '\0') return;
    wait_for([&](const session_state&) { return t.answered.load(); }, postponement_hold_bound);
    if (t.answered)
        ++postponements_raced;
    else
        ++postponements_missed;
}

// Called as a request is sent, before its on_field_set: holds an automatic
// request sent with the cached field set on the host thread that executes it.
void hold_before_send(session_impl&, request_impl& request) {
    tracker* t = executing;
    if (t == nullptr || t->request != static_cast<irequest*>(&request) || t->how.held != hold::closed_in_execute) return;
    t->hold_until_closed();
}

class routing : public ::testing::Test {
protected:
    void TearDown() override {
        host.stop();
        for (std::thread& worker : workers) worker.join();
        workers.clear();
        if (client != nullptr) factory.destroy_client(client);
        client = nullptr;
        host.free_relays();
        for (const std::string& e : server.errors()) host.fail("test server: " + e);
        for (const std::string& f : host.failures()) ADD_FAILURE() << f;
    }

    std::shared_ptr<tracker> start(std::size_t plan_index) {
        const std::uint64_t serial = next_serial.fetch_add(1);
        auto made = std::make_shared<tracker>(host, plan_index, serial);
        const plan& how = made->how;
        irequest_events* events = made.get();
        relay* own = nullptr;
        if (how.end == ending::automatic) {
            own = new relay(made);
            host.keep_relay(own);
            events = own;
        }
        if (host.session->create_request(&made->request, made->query.c_str(), how.format, how.subscribe, events) != 0) {
            host.fail(std::string("create_request: ") + host.session->get_last_error());
            if (own != nullptr) {
                host.forget_relay(own);
                delete own;
            }
            return nullptr;
        }
        made->id = made->request->get_id();
        host.note(serial, plan_index, made->id);
        if (how.end == ending::automatic) {
            made->claimed = true;
            made->request->set_auto_destroy(true);
        }
        return made;
    }

    // Executes a request its number of times on this thread: the first
    // failure's code, or 0.
    int run(tracker& r) {
        int rc = 0;
        executing = &r;
        for (int i = 0; i < r.how.runs && rc == 0; ++i) rc = r.request->execute();
        executing = nullptr;
        if (rc == 0 && r.held_across && !r.how.subscribe)
            host.fail("execute of one-off '" + r.query + "' returned 0 though the disconnection dropped it while it "
                      "was held in its on_field_set: sent under id " + std::to_string(r.id) +
                      " on a connection that never had its field set");
        return rc;
    }

    // One host thread: requests of every plan in turn, each ended its way.
    void churn(std::size_t first_plan) {
        std::deque<std::shared_ptr<tracker>> open;
        std::vector<std::shared_ptr<tracker>> unanswered;
        // Auto-destroyed requests that failed by their time-out get no last
        // event: kept until the session goes.
        std::vector<std::shared_ptr<tracker>> kept;
        auto let_go = [&](const std::shared_ptr<tracker>& r) {
            if (!r->gone && r->how.end == ending::automatic) kept.push_back(r);
        };
        for (std::size_t round = first_plan; !host.stopping; ++round) {
            // Ended by themselves, answered, or pushed out by newer ones.
            for (auto it = open.begin(); it != open.end();) {
                const std::shared_ptr<tracker>& r = *it;
                if (r->gone || (r->claimed && r->how.end != ending::automatic)) {
                    it = open.erase(it);
                } else if (r->how.end != ending::automatic && r->settled()) {
                    r->destroy_by_host("destroyed by the host once answered", r->how.end == ending::later);
                    it = open.erase(it);
                } else {
                    ++it;
                }
            }
            if (open.size() >= open_limit) {
                std::shared_ptr<tracker> oldest = open.front();
                open.pop_front();
                host.wait_for([&](const routing_host::session_state&) { return oldest->settled() || oldest->gone; },
                              milliseconds(100));
                if (oldest->how.end == ending::automatic)
                    let_go(oldest);
                else
                    oldest->destroy_by_host("destroyed by the host unanswered", false);
            }
            // A disconnection cancels the time-outs of the requests it drops.
            for (auto it = unanswered.begin(); it != unanswered.end();) {
                tracker& u = **it;
                if (u.request->get_failed()) {
                    u.destroy_by_host("destroyed by the host after its time-out", true);
                } else if (host.now().disconnects != u.disconnects_at_execute) {
                    u.destroy_by_host("destroyed by the host after a disconnection", false);
                } else {
                    ++it;
                    continue;
                }
                it = unanswered.erase(it);
            }

            const std::size_t plan_index = churned[round % churned.size()];
            std::shared_ptr<tracker> r = start(plan_index);
            if (!r) return;
            const routing_host::session_state before = host.now();
            const int rc = run(*r);
            if (rc == 0) {
                ++host.executed;
                ++host.plan_executed[plan_index];
            } else if (rc == 5 || rc == 1 || r->held_across) {
                // Not logged on, or the connection went while writing.
                ++host.refused_execute;
                if (!r->claimed.exchange(true)) {
                    // Keep them apart from a time-out's failure.
                    host.session->destroy_request(r->request);
                    r->gone = true;
                    host.note_end(r->serial, "destroyed after a refused execute");
                } else {
                    let_go(r);
                }
                host.wait_for([&](const routing_host::session_state& s) { return s.online && s.phase() != before.phase(); },
                              milliseconds(200));
                continue;
            } else if (r->how.end != ending::in_field_set) {
                host.fail("execute of '" + r->query + "' returned " + std::to_string(rc));
            }
            switch (r->how.end) {
            case ending::at_once: r->destroy_by_host("destroyed by the host at once", rc == 0); break;
            case ending::timed_out:
                r->disconnects_at_execute = before.disconnects;
                unanswered.push_back(r);
                break;
            default: open.push_back(r); break;
            }
        }
        for (auto& r : open) {
            if (r->how.end == ending::automatic)
                let_go(r);
            else
                r->destroy_by_host("destroyed by the host at the end", false);
        }
        for (auto& r : unanswered) r->destroy_by_host("destroyed by the host at the end", false);
        std::lock_guard<std::mutex> lock(kept_mutex);
        for (auto& r : kept) kept_to_the_end.push_back(r);
    }

    // Snapshot queries: table and XML text, each checked row by row.
    void snapshots() {
        isnapshot_requester* requester = nullptr;
        if (host.session->create_snapshot_requester(&requester) != 0) {
            host.fail(std::string("create_snapshot_requester: ") + host.session->get_last_error());
            return;
        }
        for (unsigned round = 0; !host.stopping; ++round) {
            const std::uint64_t serial = next_serial.fetch_add(1);
            const routing_host::session_state before = host.now();
            int rc;
            std::string query;
            if (round % 3 == 2) {
                query = "okN?u=" + std::to_string(serial);
                const char* text = nullptr;
                rc = requester->query_text(&text, query.c_str(), 5, format_xml);
                if (rc == 0) {
                    ++host.snapshot_texts;
                    const std::string tag = t::tag_of_text(t::format::xml, text);
                    if (tag != query)
                        host.fail("snapshot text for '" + tag + "' reached query '" + query + "'" + host.whose(tag));
                }
            } else {
                query = "okQ?u=" + std::to_string(serial);
                irecordset* rows = nullptr;
                rc = requester->query_recordset(&rows, query.c_str(), 5);
                if (rc == 0) {
                    for (rows->rewind(); !rows->get_eof(); rows->move_next()) {
                        const quib_variant* tag = rows->get_value("TAG");
                        ++host.snapshot_rows;
                        if (tag == nullptr || tag->is_null || tag->type != field_info::type_string)
                            host.fail("a snapshot row without its tag reached query '" + query + "'");
                        else if (query != tag->value.s)
                            host.fail("snapshot row for '" + std::string(tag->value.s) + "' reached query '" + query +
                                      "'" + host.whose(tag->value.s));
                    }
                }
            }
            if (rc == 0) continue;
            ++host.snapshot_failures;
            // Not logged on, the connection lost, or the time-out on a busy machine.
            if (rc != 5 && rc != 6 && rc != 7 && rc != 1)
                host.fail("snapshot query '" + query + "' returned " + std::to_string(rc) + " \"" +
                          requester->get_last_error() + "\"");
            host.wait_for([&](const routing_host::session_state& s) { return s.online && s.phase() != before.phase(); },
                          milliseconds(200));
        }
        host.session->destroy_snapshot_requester(requester);
    }

    // Unanswered queries destroyed once their time-out failed them.
    std::uint64_t timed_out_queries() const {
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < plan_count; ++i)
            if (plans[i].end == ending::timed_out) n += host.plan_done[i].load();
        return n;
    }

    // The paths not yet taken, by name.
    std::string missing_paths() const {
        std::string out;
        for (std::size_t i : churned) {
            if (plans[i].end == ending::in_field_set && !host.field_set_destroys) continue;
            if (host.plan_done[i].load() == 0) out += std::string(" [") + plans[i].name + "]";
        }
        for (std::size_t k = 0; k < hold_kinds; ++k)
            if (host.holds_done[k].load() == 0) out += std::string(" [") + hold_names[k] + "]";
        if (host.updates.load() == 0) out += " [updates]";
        if (host.session_timeouts.load() == 0) out += " [time-outs]";
        if (host.snapshot_rows.load() == 0 || host.snapshot_texts.load() == 0) out += " [snapshots]";
        if (host.now().logons < 3) out += " [reconnections]";
        return out;
    }

    std::string summary() const {
        std::string out = "checked: " + std::to_string(host.records.load()) + " records (" +
                          std::to_string(host.updates.load()) + " updates), " + std::to_string(host.tables.load()) +
                          " tables, " + std::to_string(host.texts.load()) + " texts, " +
                          std::to_string(host.refusals.load()) + " refusals, " +
                          std::to_string(host.snapshot_rows.load()) + " snapshot rows, " +
                          std::to_string(host.snapshot_texts.load()) + " snapshot texts\n";
        const routing_host::session_state s = host.now();
        out += "requests: " + std::to_string(next_serial.load()) + " made, " + std::to_string(host.executed.load()) +
               " executed, " + std::to_string(host.refused_execute.load()) + " refused by execute, " +
               std::to_string(host.destroyed.load()) + " destroyed by the host (" +
               std::to_string(host.destroyed_dropped.load()) + " dropped before), " +
               std::to_string(host.cached_field_set_destroys.load()) +
               " destroyed inside the cached field set's on_field_set, " +
               std::to_string(host.session_timeouts.load()) + " time-outs\n";
        out += "held at drops:";
        for (std::size_t k = 0; k < hold_kinds; ++k)
            out += std::string(k == 0 ? " " : ", ") + hold_names[k] + " " + std::to_string(host.holds_done[k].load());
        out += "; on the quiet connection, destroys held by the logger as they postponed an unsubscription: " +
               std::to_string(host.postponements_raced.load()) + " while the answer came, " +
               std::to_string(host.postponements_missed.load()) + " for nothing\n";
        out += "time: " + std::to_string(holds_took.count()) + " ms waiting for holds at drops, " +
               std::to_string(quiet_took.count()) + " ms on the quiet connection\n";
        out += "session: " + std::to_string(s.logons) + " log-ons, " + std::to_string(s.disconnects) +
               " disconnections, " + std::to_string(drops) + " drops by the server\nplans (executed/ended so):";
        for (std::size_t i = 0; i < plan_count; ++i)
            out += std::string("\n  ") + plans[i].name + ": " + std::to_string(host.plan_executed[i].load()) + "/" +
                   std::to_string(host.plan_done[i].load());
        return out;
    }

    // The plans of the churn, by index.
    static std::vector<std::size_t> churned_plans() {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < plan_count; ++i)
            if (plans[i].churned) out.push_back(i);
        return out;
    }

    // On the quiet connection at the end, with nothing else under way: the
    // cases whose fault shows only there, then no stream of a subscription
    // the host destroyed may be left on the server.
    void quiet_checks() {
        host.stopping = false;
        host.quiet = true;
        if (!host.wait_for([](const routing_host::session_state& s) { return s.online; }, logon_bound)) {
            host.fail("the session was not logged on for the quiet checks" + host.last_log_lines());
            return;
        }
        const int phase = host.now().phase();
        auto one = [&](const char* name) {
            const std::size_t index = plan_named(name);
            std::shared_ptr<tracker> r = start(index);
            if (r) ++host.plan_executed[index];
            if (r && run(*r) != 0) {
                host.fail("execute of '" + r->query + "' on the quiet connection failed: " +
                          r->request->get_last_error());
                r->destroy_by_host("destroyed by the host after a failed execute", false);
                return std::shared_ptr<tracker>();
            }
            return r;
        };
        // Answered after their time-out, destroyed in between. Once they
        // have timed out, so have the churn's requests that still had a
        // time-out running: nothing more of the strand's reaches the logger.
        const std::uint64_t late_before = service.late_answers_sent();
        std::vector<std::shared_ptr<tracker>> late;
        for (int i = 0; i < 3; ++i)
            if (auto r = one("subscription answered after its time-out")) late.push_back(r);
        host.wait_for(
            [&](const routing_host::session_state&) {
                return std::all_of(late.begin(), late.end(), [](const auto& r) { return r->request->get_failed(); });
            },
            milliseconds(request_timeout * 1000) + logon_bound);
        for (auto& r : late) {
            const bool failed = r->request->get_failed();
            r->destroy_by_host(failed ? "destroyed by the host after its time-out" : "destroyed by the host unanswered",
                               failed);
        }
        // Destroys that postpone the unsubscription, held by the logger
        // while the answer comes; the field set is cached first, so that
        // the answer is the subscription's own.
        if (auto r = one("subscription destroyed as its slow answer arrives")) {
            host.wait_for([&](const routing_host::session_state&) { return r->answered.load(); }, logon_bound);
            r->destroy_by_host("destroyed by the host once answered", false);
        }
        for (int i = 0; i < 3; ++i)
            if (auto r = one("subscription destroyed as its slow answer arrives"))
                r->destroy_by_host("destroyed by the host at once", true);
        for (const char* name : {"subscription executed twice, destroyed at once",
                                 "subscription executed three times, answered ever slower, destroyed at once"})
            if (auto r = one(name)) r->destroy_by_host("destroyed by the host at once", true);
        if (!service.wait_late_answers(late_before + late.size(), late_answer + logon_bound))
            host.fail("the test server did not send the late answers");

        if (!server.wait_until([&] { return service.streams().empty(); }, quiet_streams_bound)) {
            // By plan: the first two of each in full, then how many more.
            std::array<int, plan_count + 1> seen{};
            for (const t::tagged_service::stream& s : service.streams()) {
                const std::size_t plan_index = host.plan_of(s.query);
                if (++seen[plan_index] <= 2)
                    host.fail("stream of destroyed subscription still live: id " + std::to_string(s.id) + " query '" +
                              s.query + "' on connection " + std::to_string(s.connection) + host.whose(s.query));
            }
            for (std::size_t i = 0; i <= plan_count; ++i)
                if (seen[i] > 2)
                    host.fail("streams of destroyed subscriptions still live: " + std::to_string(seen[i] - 2) +
                              " more of " + (i < plan_count ? plans[i].name : "unknown requests"));
        }
        if (host.now().phase() != phase)
            host.fail("the connection was lost during the quiet checks" + host.last_log_lines());
        for (const std::string& query : host.held_subscriptions()) {
            const std::string counts = service.subscribes(query);
            for (std::size_t at = counts.find(':'); at != std::string::npos; at = counts.find(':', at + 1))
                if (std::strtoul(counts.c_str() + at + 1, nullptr, 10) > 1)
                    host.fail("subscription '" + query +
                              "', held in its on_field_set across a reconnection, went out more than once on one "
                              "connection (connection:subscribes " + counts + ")");
        }
    }

    const std::vector<std::size_t> churned = churned_plans();
    routing_host host{env_number("QUIB_ROUTING_FIELD_SET_DESTROYS", 1) != 0};
    t::test_server server;
    t::tagged_service service{server, service_options()};
    static t::tagged_service::options service_options() {
        t::tagged_service::options o;
        o.late_answer = late_answer;
        return o;
    }
    client_factory factory;
    iclient* client = nullptr;
    std::vector<std::thread> workers;
    std::atomic<std::uint64_t> next_serial{1};
    int drops = 0;
    milliseconds holds_took{0}, quiet_took{0};
    std::mutex kept_mutex;
    std::vector<std::shared_ptr<tracker>> kept_to_the_end;
};

TEST_F(routing, every_record_text_and_refusal_reaches_its_own_request_across_destroys_and_drops) {
    const seconds run_for(env_number("QUIB_ROUTING_SECONDS", default_seconds));
    // Past this, a path still not taken fails the run.
    const seconds path_bound = std::max(seconds(120), 6 * run_for);
    server.set_keep_messages(false);
    t::seam_scope hold_sends(session_impl::before_send_for_tests, &hold_before_send);

    client = factory.create_client();
    ASSERT_NE(client, nullptr);
    client->set_logger(&host);
    isession* session = nullptr;
    ASSERT_EQ(client->create_session(&session, &host, server.address().c_str(), "user", "pw", 0, reconnect_interval,
                                     nullptr),
              0);
    host.session = session;
    host.service = &service;
    session->set_connect_timeout(5);
    session->set_request_timeout(request_timeout);
    session->connect();
    ASSERT_TRUE(host.wait_for([](const routing_host::session_state& s) { return s.online; }, logon_bound))
        << "the session did not log on" << host.last_log_lines();

    for (int i = 0; i < host_threads; ++i)
        workers.emplace_back([this, i] { churn(static_cast<std::size_t>(i) * churned.size() / host_threads); });
    workers.emplace_back([this] { snapshots(); });

    const auto started = steady::now();
    for (;;) {
        if (!host.wait_for([](const routing_host::session_state& s) { return s.online; }, logon_bound)) {
            host.fail("the session did not log on again within " + std::to_string(logon_bound.count()) + " ms" +
                      host.last_log_lines());
            break;
        }
        // The load runs on this connection for a while: every other one
        // until an unanswered query has been failed by its time-out on it.
        const std::uint64_t records = host.records.load();
        const std::uint64_t timeouts = timed_out_queries();
        const int phase = host.now().phase();
        const bool long_life = drops % 2 == 1;
        host.wait_for(
            [&](const routing_host::session_state& s) {
                return s.phase() != phase || (long_life ? timed_out_queries() > timeouts
                                                        : host.records.load() >= records + records_per_connection);
            },
            long_life ? long_connection_life : connection_life);
        const auto ran = steady::now() - started;
        const std::string missing = missing_paths();
        if (ran >= run_for && missing.empty()) break;
        if (ran >= path_bound) {
            host.fail("paths not taken in " + std::to_string(path_bound.count()) + " s:" + missing);
            break;
        }
        // Host threads reach the points they are held at across this drop.
        const auto holds_from = steady::now();
        host.open_holds();
        host.close_holds(hold_window);
        holds_took += std::chrono::duration_cast<milliseconds>(steady::now() - holds_from);
        const routing_host::session_state before = host.now();
        if (drops++ % 2 == 0)
            server.reset_all();
        else
            server.close_all();
        if (!host.wait_for([&](const routing_host::session_state& s) { return s.disconnects > before.disconnects; },
                           disconnection_bound)) {
            host.fail("no on_disconnected after the server dropped the connection" + host.last_log_lines());
            break;
        }
    }
    host.stop();
    for (std::thread& worker : workers) worker.join();
    workers.clear();
    const auto quiet_from = steady::now();
    quiet_checks();
    quiet_took = std::chrono::duration_cast<milliseconds>(steady::now() - quiet_from);
    host.stop();
    factory.destroy_client(client);
    client = nullptr;
    std::printf("%s\n", summary().c_str());
    EXPECT_GT(host.records.load(), 0u);
}

}  // namespace
}}}
