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
// shows whose it is.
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
#include <vector>

#include "quib/quib.h"
#include "support/sanitized_allocator.h"
#include "support/server_messages.h"
#include "support/tagged_service.h"
#include "support/test_server.h"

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

// How a request ends.
enum class ending {
    later,         // destroyed by its host thread once answered (or pushed out)
    at_once,       // destroyed by its host thread right after execute
    in_record,     // destroys itself in on_record (a subscription: its first update)
    in_field_set,  // destroys itself inside its on_field_set
    automatic,     // auto-destroy
    timed_out,     // destroyed by its host thread once its time-out failed it
};

struct plan {
    const char* name;
    const char* prefix;  // what the server does with it: see tagged_service
    int format;
    bool subscribe;
    ending end;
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
};
constexpr std::size_t plan_count = sizeof plans / sizeof plans[0];

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The request a host thread is executing on this thread: an on_field_set
// that arrives inside that execute came from the cached field set.
thread_local const void* executing = nullptr;

class tracker;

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

    // ilogger: the last lines, for a failure's message.
    void log(int, const char* text) override {
        std::lock_guard<std::mutex> lock(log_mutex_);
        if (log_.size() == 40) log_.pop_front();
        log_.emplace_back(text);
    }
    bool is_debug_enabled() override { return false; }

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

    const bool field_set_destroys;
    std::atomic<bool> stopping{false};
    isession* session = nullptr;
    const t::tagged_service* service = nullptr;

    // What was checked and done.
    std::atomic<std::uint64_t> records{0}, updates{0}, texts{0}, refusals{0}, tables{0}, session_timeouts{0};
    std::atomic<std::uint64_t> executed{0}, refused_execute{0}, destroyed{0}, destroyed_dropped{0};
    std::atomic<std::uint64_t> cached_field_set_destroys{0}, snapshot_rows{0}, snapshot_texts{0},
        snapshot_failures{0}, field_sets_after_close{0};
    // Per plan: executed, and ended the way it was meant to.
    std::array<std::atomic<std::uint64_t>, plan_count> plan_executed{}, plan_done{};

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    session_state state_;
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
                host.fail("on_error " + std::to_string(status) + " \"" + got + "\" reached request '" + query +
                          "' (id " + std::to_string(id) + ")" + host.streamed_under(id));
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
        if (how.end != ending::in_field_set || !host.field_set_destroys) return;
        const bool cached = executing == this;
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
            host.fail("a record without its tag reached request '" + query + "' (id " + std::to_string(id) + ")");
        } else if (query != tag) {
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
        const int rc = host.session->destroy_request(request);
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
    int disconnects_at_execute = 0;

private:
    std::shared_ptr<tracker> enter(irequest* r, const char* event) {
        if (r != request)
            host.fail(std::string(event) + " of another irequest reached request '" + query + "' (id " +
                      std::to_string(id) + ")");
        if (gone) {
            // The session's close destroys an automatic request that the host
            // is executing on this thread: its cached field set may still be
            // announced. Not a reply or update gone astray: counted, shown,
            // not failed.
            if (std::strcmp(event, "on_field_set") == 0 && executing == this && closed_with_session)
                ++host.field_sets_after_close;
            else
                host.fail(std::string(event) + " reached request '" + query + "' (id " + std::to_string(id) +
                          ") after its destroy" + host.whose(query));
        }
        return shared_from_this();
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

class routing : public ::testing::Test {
protected:
    void TearDown() override {
        host.stop();
        for (std::thread& worker : workers) worker.join();
        workers.clear();
        if (client != nullptr) factory.destroy_client(client);
        client = nullptr;
        for (const std::string& e : server.errors()) host.fail("test server: " + e);
        for (const std::string& f : host.failures()) ADD_FAILURE() << f;
    }

    std::shared_ptr<tracker> start(std::size_t plan_index) {
        const std::uint64_t serial = next_serial.fetch_add(1);
        auto made = std::make_shared<tracker>(host, plan_index, serial);
        const plan& how = made->how;
        if (host.session->create_request(&made->request, made->query.c_str(), how.format, how.subscribe, made.get()) !=
            0) {
            host.fail(std::string("create_request: ") + host.session->get_last_error());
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

            const std::size_t plan_index = round % plan_count;
            std::shared_ptr<tracker> r = start(plan_index);
            if (!r) return;
            const routing_host::session_state before = host.now();
            executing = r.get();
            const int rc = r->request->execute();
            executing = nullptr;
            if (rc == 0) {
                ++host.executed;
                ++host.plan_executed[plan_index];
            } else if (rc == 5 || rc == 1) {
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
        for (std::size_t i = 0; i < plan_count; ++i) {
            if (plans[i].end == ending::in_field_set && !host.field_set_destroys) continue;
            if (host.plan_done[i].load() == 0) out += std::string(" [") + plans[i].name + "]";
        }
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
        if (host.field_sets_after_close.load() != 0)
            out += "on_field_set after on_closed, of an automatic request that the session's close destroyed as "
                   "the host executed it: " +
                   std::to_string(host.field_sets_after_close.load()) + "\n";
        out += "session: " + std::to_string(s.logons) + " log-ons, " + std::to_string(s.disconnects) +
               " disconnections, " + std::to_string(drops) + " drops by the server\nplans (executed/ended so):";
        for (std::size_t i = 0; i < plan_count; ++i)
            out += std::string("\n  ") + plans[i].name + ": " + std::to_string(host.plan_executed[i].load()) + "/" +
                   std::to_string(host.plan_done[i].load());
        return out;
    }

    routing_host host{env_number("QUIB_ROUTING_FIELD_SET_DESTROYS", 1) != 0};
    t::test_server server;
    t::tagged_service service{server};
    client_factory factory;
    iclient* client = nullptr;
    std::vector<std::thread> workers;
    std::atomic<std::uint64_t> next_serial{1};
    int drops = 0;
    std::mutex kept_mutex;
    std::vector<std::shared_ptr<tracker>> kept_to_the_end;
};

TEST_F(routing, every_record_text_and_refusal_reaches_its_own_request_across_destroys_and_drops) {
    const seconds run_for(env_number("QUIB_ROUTING_SECONDS", default_seconds));
    // Past this, a path still not taken fails the run.
    const seconds path_bound = std::max(seconds(120), 6 * run_for);
    server.set_keep_messages(false);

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
        workers.emplace_back([this, i] { churn(static_cast<std::size_t>(i) * plan_count / host_threads); });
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
    factory.destroy_client(client);
    client = nullptr;
    std::printf("%s\n", summary().c_str());
    EXPECT_GT(host.records.load(), 0u);
}

}  // namespace
}}}
