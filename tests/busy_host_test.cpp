// A busy host across server drops and restarts. Host threads execute and
// destroy one-off requests and subscriptions and run snapshot queries
// throughout, while the server drops every connection or restarts on its
// port, 20 times. After each drop the session logs on again, every live
// subscription gets its table again and the host hears one on_disconnected;
// host calls made meanwhile fail with 5 "Not logged in" and nothing else; a
// one-off request a drop took is answered when executed again; no request
// hears anything after its destroy; and the memory, threads and descriptors
// of the process stay flat over the cycles.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quib/quib.h"
#include "support/sanitized_allocator.h"
#include "support/server_messages.h"
#include "support/test_server.h"

#ifdef QUIB_TEST_SANITIZED_ALLOCATOR
// The sanitizers' heap statistics; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

constexpr int cycles = 20;
// Growth is measured from here on: the first reconnections warm up pools
// and caches.
constexpr int baseline_cycle = 5;
// Past the 30 requests that are resubscribed at once, so that the queued
// resubscription runs too.
constexpr int live_subscriptions = 32;
constexpr int reconnect_interval = 1;  // seconds, the least there is
constexpr milliseconds reply_bound{5000};
constexpr milliseconds recovery_bound{10000};
constexpr milliseconds disconnection_bound{2000};
constexpr std::chrono::seconds cycles_bound{60};

// Over 15 cycles: a sound session stays well inside these (the destroyed
// requests it keeps for their grace period take about 1 MB), a session that
// keeps 1 MB per reconnection is far outside.
constexpr std::int64_t heap_growth_bound = 4 << 20;
constexpr long thread_slack = 3;      // a reconnection thread or a server connection on its way out
constexpr long descriptor_slack = 6;  // a dropped connection the server has not let go yet

// ---- what the process holds

long entries_of(const char* dir) {
    DIR* d = ::opendir(dir);
    if (d == nullptr) return -1;
    long n = 0;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    ::closedir(d);
    return n;
}

std::int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Bytes the host and the library hold on the heap now; the sanitizers'
// quarantine and shadow are not counted.
std::int64_t heap_bytes() {
#ifdef QUIB_TEST_SANITIZED_ALLOCATOR
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
#endif
}

struct footprint {
    steady::time_point at;
    std::int64_t resident = 0;
    std::int64_t heap = 0;
    long threads = 0;
    long descriptors = 0;
};

footprint measure() {
    return {steady::now(), resident_bytes(), heap_bytes(), entries_of("/proc/self/task"), entries_of("/proc/self/fd")};
}

// ---- the host

// Session events, log lines and the failures the host threads find; every
// wait of the test is on its condition, with a bound.
class busy_host final : public ilogger, public isession_events {
public:
    struct counts {
        int connecting = 0;
        int logons = 0;
        int reconnect_logons = 0;
        int disconnects = 0;
        int session_errors = 0;
        // Between an on_logged_on and the next on_disconnected (a failed
        // reconnection attempt reports one of its own).
        bool online = false;
        bool logged_on() const { return online; }
        // Changes with each log-on and each loss.
        int phase() const { return logons + disconnects; }
    };

    void log(int, const char* text) override {
        std::lock_guard<std::mutex> lock(log_mutex_);
        if (log_.size() == 60) log_.pop_front();
        log_.emplace_back(text);
    }
    bool is_debug_enabled() override { return true; }

    void on_error(isession*, const server_entry*, int code, const char* text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.session_errors;
        if (errors_.size() == 8) errors_.pop_front();
        errors_.push_back(std::to_string(code) + " " + text);
        changed_.notify_all();
    }
    void on_connecting(isession*, const server_entry*, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.connecting;
        changed_.notify_all();
    }
    void on_logged_on(isession*, const server_entry*, bool reconnect) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reconnect != (counts_.logons > 0))
            fail_locked("on_logged_on " + std::to_string(counts_.logons + 1) + " came with reconnect " +
                        (reconnect ? "true" : "false"));
        ++counts_.logons;
        counts_.online = true;
        if (reconnect) ++counts_.reconnect_logons;
        changed_.notify_all();
    }
    void on_disconnected(isession*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.disconnects;
        counts_.online = false;
        owed_.reset();
        changed_.notify_all();
    }
    void on_terminated(isession*, int code, const char* reason) override {
        fail("on_terminated " + std::to_string(code) + " " + reason);
    }
    void on_ping(isession*, std::int64_t, std::int64_t, std::int64_t) override {}

    counts now() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

    // A call failed as only a lost connection explains: its on_disconnected
    // is owed within the bound, unless it came after `before` already. The
    // earliest call owed stands for those after it.
    void owe_disconnection(const std::string& what, const counts& before, milliseconds bound) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (counts_.disconnects == before.disconnects && !owed_) owed_.emplace(what, steady::now() + bound);
    }
    // Fails a call whose on_disconnected is overdue.
    void settle() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!owed_ || owed_->second > steady::now()) return;
        fail_locked(owed_->first + ", and no on_disconnected followed");
        owed_.reset();
    }

    void fail(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail_locked(what);
    }
    std::vector<std::string> failures() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out = failures_;
        if (failure_count_ > failures_.size())
            out.push_back("... and " + std::to_string(failure_count_ - failures_.size()) + " more");
        return out;
    }

    // A reply reached a request: its waiter looks again.
    void replied() {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }

    // Until pred holds (true), the bound passes or the test stops (false).
    template <class Pred, class Duration>
    bool wait_for(Pred pred, Duration bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return pred(counts_) || stopping; }) && !stopping;
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping = true;
        changed_.notify_all();
    }

    // The state of the session as the host saw it, for a failure's message.
    std::string describe() const {
        std::string out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            out = "on_connecting " + std::to_string(counts_.connecting) + ", on_logged_on " +
                  std::to_string(counts_.logons) + " (" + std::to_string(counts_.reconnect_logons) +
                  " reconnecting), on_disconnected " + std::to_string(counts_.disconnects) + ", session on_error " +
                  std::to_string(counts_.session_errors) + "\nlast session errors:";
            for (const std::string& e : errors_) out += "\n  " + e;
        }
        std::unique_lock<std::mutex> lock(log_mutex_, std::try_to_lock);
        if (lock.owns_lock()) {
            out += "\nlast log lines:";
            for (const std::string& line : log_) out += "\n  " + line;
        }
        return out;
    }

    std::atomic<bool> stopping{false};

private:
    void fail_locked(const std::string& what) {
        if (failures_.size() < 20) failures_.push_back(what);
        ++failure_count_;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    counts counts_;
    std::deque<std::string> errors_;
    std::optional<std::pair<std::string, steady::time_point>> owed_;
    std::vector<std::string> failures_;
    std::size_t failure_count_ = 0;
    mutable std::mutex log_mutex_;
    std::deque<std::string> log_;
};

// The events of one request at a time: the host thread sets owner before it
// executes and clears it once destroy_request has returned, so that a call
// for any other request is one that came too late.
class probe final : public irequest_events {
public:
    probe(busy_host& host, std::string role) : host_(host), role_(std::move(role)) {}

    void on_closed(irequest* r) override { check(r, "on_closed"); }
    void on_error(irequest* r, int status, const char* text) override {
        check(r, "on_error");
        host_.fail(role_ + " refused: " + std::to_string(status) + " " + text);
        ++answers;  // failed already: the waiter need not wait on
        host_.replied();
    }
    void on_table_begin(irequest* r, std::int64_t, bool) override { check(r, "on_table_begin"); }
    void on_table_end(irequest* r) override {
        check(r, "on_table_end");
        ++answers;
        host_.replied();
    }
    void on_subscription_notice(irequest* r) override { check(r, "on_subscription_notice"); }
    void on_field_set(irequest* r, const field_set_definition_impl*) override { check(r, "on_field_set"); }
    void on_record(irequest* r, std::uint64_t, const char*, const field_value*, std::uint64_t numfields,
                   int) override {
        check(r, "on_record");
        if (numfields == 0) host_.fail(role_ + ": a record without values");
    }
    void on_text(irequest* r, const char* text) override {
        check(r, "on_text");
        if (std::strcmp(text, "brief") != 0) host_.fail(role_ + ": text \"" + text + "\"");
        ++answers;
        host_.replied();
    }

    std::atomic<irequest*> owner{nullptr};
    std::atomic<int> answers{0};

private:
    void check(irequest* r, const char* event) {
        if (r != owner.load()) host_.fail(std::string(event) + " reached " + role_ + " after its destroy_request");
    }

    busy_host& host_;
    const std::string role_;
};

// Ends the process with a message once the test outlives its bound: a
// library call that never returns must not hold CI.
class watchdog {
public:
    explicit watchdog(std::function<std::string()> describe) : describe_(std::move(describe)) {}
    ~watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    void arm(std::chrono::seconds bound, const std::string& phase) {
        std::lock_guard<std::mutex> lock(mutex_);
        deadline_ = steady::now() + bound;
        phase_ = phase;
        changed_.notify_all();
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            if (steady::now() >= deadline_) {
                std::fprintf(stderr, "busy host: %s did not end in its bound; ending the process\n%s\n",
                             phase_.c_str(), describe_().c_str());
                std::fflush(stderr);
                std::abort();
            }
            changed_.wait_until(lock, deadline_);
        }
    }

    std::function<std::string()> describe_;
    std::mutex mutex_;
    std::condition_variable changed_;
    steady::time_point deadline_;
    std::string phase_;
    bool done_ = false;
    std::thread thread_;
};

// ---- the server's side

const std::vector<t::field_desc> quote_fields = {
    {"SYM", t::wire_kind::string, true, false, 12},
    {"PX", t::wire_kind::decimal, false, false, 8},
};

t::table two_quotes() {
    using v = t::wire_value;
    t::table table;
    table.rows = {{1, {v::string(0, "A"), v::decimal(1, 105, -1)}}, {2, {v::string(0, "B"), v::decimal(1, 20, 0)}}};
    return table;
}

// Answers everything at once: field sets, tables (subscriptions with one
// update after theirs), texts, and the end of subscriptions.
void serve(t::connection& c, const t::client_message& m) {
    using v = t::wire_value;
    switch (m.kind) {
    case t::client_kind::request:
        if (m.is_field_set_request()) {
            c.send(t::field_set_reply(m.request.reqid, quote_fields));
        } else if (m.request.format == t::format::table) {
            c.send(t::table_reply(m.request.reqid, two_quotes()));
        } else {
            c.send(t::text_reply(m.request.reqid, "brief"));
        }
        break;
    case t::client_kind::subscribe:
        c.send(t::table_reply(m.request.reqid, two_quotes(), true));
        c.send(t::update(m.request.reqid, {{1, 1, {v::decimal(1, 106, -1)}}}));
        break;
    case t::client_kind::unsubscribe: c.send(t::unsubscribed(m.request.reqid)); break;
    default: break;
    }
}

// A server on port (0: a new one) that keeps counts only: what the host
// sends over the cycles must not grow the process.
std::unique_ptr<t::test_server> start_server(std::uint16_t port) {
    auto server = std::make_unique<t::test_server>(port, serve);
    server->set_keep_messages(false);
    return server;
}

// ---- the host threads

// Transient requests a host thread may make in one phase of the session
// (logged on over one connection, or down between two). The library keeps a
// destroyed request for a grace period; bounding how many each phase makes
// keeps that apart from what reconnections leave behind.
class phase_budget {
public:
    explicit phase_budget(int per_phase) : per_phase_(per_phase) {}
    bool take(const busy_host::counts& c) {
        if (c.phase() != phase_) {
            phase_ = c.phase();
            left_ = per_phase_;
        }
        if (left_ == 0) return false;
        --left_;
        return true;
    }

private:
    const int per_phase_;
    int phase_ = -1;
    int left_ = 0;
};

constexpr int transients_per_phase = 8;

class busy_host_test : public ::testing::Test {
protected:
    void TearDown() override {
        dog.arm(std::chrono::seconds(30), "the teardown (host threads, requests, session, client)");
        host.stop();
        for (std::thread& worker : workers) worker.join();
        workers.clear();
        host.settle();
        for (auto& live : live_probes) {
            irequest* r = live->owner.load();
            if (r == nullptr || session == nullptr) continue;
            const int rc = session->destroy_request(r);
            if (rc != 0) host.fail("destroy_request of a live subscription returned " + std::to_string(rc));
            live->owner = nullptr;
        }
        if (client != nullptr) factory.destroy_client(client);
        client = nullptr;
        collect_server_errors();
        server.reset();
        for (const std::string& f : host.failures()) ADD_FAILURE() << f;
    }

    void collect_server_errors() {
        if (server)
            for (const std::string& e : server->errors()) host.fail("test server: " + e);
    }

    // 5 while the host knows the session is down is the answer; any other
    // failure (5 too while it was logged on) must be the first sign of a
    // lost connection, whose on_disconnected follows.
    void expect_call(const char* what, int rc, const char* text, const busy_host::counts& before) {
        host.settle();
        if (rc == 0) return;
        const std::string call = std::string(what) + " returned " + std::to_string(rc) + " \"" + text + "\"";
        if (rc == 5 && std::strcmp(text, "Not logged in") != 0) host.fail(call);
        if (rc == 5 && !before.logged_on()) return;
        if (rc == 5 || rc == 1 || rc == 6 || rc == 7) {
            const char* state = before.logged_on() ? " on a logged-on session" : " while the session was down";
            host.owe_disconnection(call + state, before, disconnection_bound);
        } else {
            host.fail(call);
        }
    }

    // Waits for a reply of p, or for the loss of the connection it went on;
    // true when the reply came.
    bool expect_reply(const char* what, probe& p, int answered, const busy_host::counts& before) {
        host.wait_for(
            [&](const busy_host::counts& c) {
                return p.answers.load() > answered || c.disconnects > before.disconnects;
            },
            reply_bound);
        if (p.answers.load() > answered) return true;
        if (host.now().disconnects == before.disconnects && !host.stopping)
            host.fail(std::string(what) + " got no reply in 5 s on a live connection");
        return false;
    }

    // After a call that failed: a short breath, cut short by a log-on.
    void breathe(const busy_host::counts& before) {
        host.wait_for([&](const busy_host::counts& c) { return c.logons != before.logons; },
                      std::chrono::microseconds(200));
    }

    void mark_served(std::atomic<int>& served, const busy_host::counts& before) {
        served = before.phase();
        host.replied();
    }

    // step(round, counts before it) until the test stops or step gives
    // false, as often in each phase of the session as its budget allows;
    // with the budget spent, it rests until the next phase.
    template <class Step>
    void run_budgeted(Step step) {
        phase_budget budget(transients_per_phase);
        for (unsigned round = 0; !host.stopping; ++round) {
            const busy_host::counts before = host.now();
            if (!budget.take(before)) {
                host.wait_for([&](const busy_host::counts& c) { return c.phase() != before.phase(); },
                              milliseconds(100));
                continue;
            }
            if (!step(round, before)) return;
        }
    }

    // Executes one request of its own again and again, also after a drop
    // took it, which must then be answered all the same; and creates,
    // executes and destroys one-off requests, some before their reply.
    void one_off_worker(std::atomic<int>& served, int index) {
        probe passing(host, "a one-off request"), standing(host, "a one-off request executed again");
        irequest* again = nullptr;
        const std::string quote = "Quote." + std::to_string(index);
        if (session->create_request(&again, quote.c_str(), format_table, false, &standing) != 0) {
            host.fail("create_request of a one-off request failed");
            return;
        }
        standing.owner = again;
        bool standing_dropped = false;
        phase_budget budget(transients_per_phase);
        for (unsigned round = 0; !host.stopping; ++round) {
            busy_host::counts before = host.now();
            int answered = standing.answers;
            int rc = again->execute();
            expect_call("execute of a one-off request executed again", rc, again->get_last_error(), before);
            if (rc == 0) {
                standing_dropped = !expect_reply("a one-off request executed again", standing, answered, before);
                if (!standing_dropped) mark_served(served, before);
            } else {
                breathe(before);
            }

            before = host.now();
            if (!budget.take(before)) continue;
            irequest* r = nullptr;
            const std::string news = "News." + std::to_string(round % 7);
            if (session->create_request(&r, news.c_str(), round % 3 == 0 ? format_xml : format_table, false,
                                        &passing) != 0) {
                host.fail(std::string("create_request of a one-off request: ") + session->get_last_error());
                break;
            }
            passing.owner = r;
            answered = passing.answers;
            rc = r->execute();
            expect_call("execute of a one-off request", rc, r->get_last_error(), before);
            if (rc == 0 && round % 2 == 0 && expect_reply("a one-off request", passing, answered, before))
                mark_served(served, before);
            rc = session->destroy_request(r);
            passing.owner = nullptr;
            // A request a drop took is no longer the session's. A loss while
            // on_logged_on runs is told once it has returned, so the drop may
            // come first: its on_disconnected is then owed.
            const bool droppable = !before.logged_on() || host.now().disconnects > before.disconnects;
            if (rc == 8 && !droppable) {
                host.owe_disconnection("destroy_request of a one-off request returned 8", before,
                                       disconnection_bound);
            } else if (rc != 0 && rc != 8) {
                host.fail("destroy_request of a one-off request returned " + std::to_string(rc));
            }
        }
        const int rc = session->destroy_request(again);
        if (rc != 0 && !(rc == 8 && standing_dropped))
            host.fail("destroy_request of a one-off request executed again returned " + std::to_string(rc));
        standing.owner = nullptr;
    }

    // Subscribes and ends the subscription, before and after its table, and
    // while the session is down.
    void subscription_worker(std::atomic<int>& served) {
        probe passing(host, "a subscription");
        run_budgeted([&](unsigned round, const busy_host::counts& before) {
            irequest* r = nullptr;
            const std::string depth = "Depth." + std::to_string(round % 5);
            if (session->create_request(&r, depth.c_str(), format_table, true, &passing) != 0) {
                host.fail(std::string("create_request of a subscription: ") + session->get_last_error());
                return false;
            }
            passing.owner = r;
            const int answered = passing.answers;
            const int executed = r->execute();
            expect_call("execute of a subscription", executed, r->get_last_error(), before);
            if (executed == 0 && round % 2 == 0 && expect_reply("a subscription", passing, answered, before))
                mark_served(served, before);
            const int rc = session->destroy_request(r);
            passing.owner = nullptr;
            if (rc != 0)
                host.fail("destroy_request of a subscription returned " + std::to_string(rc) + " \"" +
                          session->get_last_error() + "\"");
            if (executed != 0) breathe(before);
            return true;
        });
    }

    // Table and text queries through a requester that is replaced now and then.
    void snapshot_worker(std::atomic<int>& served) {
        isnapshot_requester* requester = nullptr;
        run_budgeted([&](unsigned round, const busy_host::counts& before) {
            if (requester == nullptr && session->create_snapshot_requester(&requester) != 0) {
                host.fail(std::string("create_snapshot_requester: ") + session->get_last_error());
                return false;
            }
            int rc;
            if (round % 4 == 3) {
                const char* text = nullptr;
                rc = requester->query_text(&text, "Brief", 5, format_xml);
                if (rc == 0 && std::strcmp(text, "brief") != 0) host.fail(std::string("query_text gave ") + text);
            } else {
                irecordset* rows = nullptr;
                const std::string snap = "Snap." + std::to_string(round % 3);
                rc = requester->query_recordset(&rows, snap.c_str(), 5);
                if (rc == 0) {
                    const quib_variant* sym = rows->get_value("SYM");
                    if (rows->get_num_records() != 2 || sym == nullptr || sym->is_null ||
                        std::strcmp(sym->value.s, "A") != 0)
                        host.fail("query_recordset gave other rows than the server's");
                }
            }
            if (rc == 0) mark_served(served, before);
            expect_call("a snapshot query", rc, requester->get_last_error(), before);
            if (rc != 0) breathe(before);
            if (round % 16 == 15) {
                if (session->destroy_snapshot_requester(requester) != 0)
                    host.fail(std::string("destroy_snapshot_requester: ") + session->get_last_error());
                requester = nullptr;
            }
            return true;
        });
        if (requester != nullptr && session->destroy_snapshot_requester(requester) != 0)
            host.fail(std::string("destroy_snapshot_requester: ") + session->get_last_error());
    }

    busy_host host;
    watchdog dog{[this] { return host.describe(); }};
    std::unique_ptr<t::test_server> server = start_server(0);
    client_factory factory;
    iclient* client = nullptr;
    isession* session = nullptr;
    std::vector<std::unique_ptr<probe>> live_probes;
    // Per host thread: the phase of the session in which it last had a reply.
    std::atomic<int> served[4] = {-1, -1, -1, -1};
    std::vector<std::thread> workers;
};

TEST_F(busy_host_test, the_session_comes_back_whole_after_every_drop_and_restart_and_the_process_stays_flat) {
    dog.arm(std::chrono::seconds(120), "the busy host's cycles");
    const std::uint16_t port = server->port();
    client = factory.create_client();
    ASSERT_NE(client, nullptr);
    client->set_logger(&host);
    ASSERT_EQ(client->create_session(&session, &host, server->address().c_str(), "user", "pw", 0, reconnect_interval,
                                     nullptr),
              0);
    session->set_connect_timeout(3);
    session->set_request_timeout(5);
    session->connect();
    ASSERT_TRUE(host.wait_for([](const busy_host::counts& c) { return c.logons == 1; }, recovery_bound))
        << host.describe();

    for (int i = 0; i < live_subscriptions; ++i) {
        live_probes.push_back(std::make_unique<probe>(host, "live subscription " + std::to_string(i)));
        irequest* r = nullptr;
        const std::string text = "Live." + std::to_string(i);
        ASSERT_EQ(session->create_request(&r, text.c_str(), format_table, true, live_probes.back().get()), 0);
        live_probes.back()->owner = r;
        ASSERT_EQ(r->execute(), 0) << r->get_last_error();
    }
    auto tables = [&] {
        std::vector<int> out;
        for (const auto& p : live_probes) out.push_back(p->answers);
        return out;
    };
    // The live subscriptions without a table since `since`.
    auto missing_tables = [&](const std::vector<int>& since) {
        std::string out;
        for (std::size_t i = 0; i < live_probes.size(); ++i)
            if (live_probes[i]->answers.load() <= since[i]) out += " " + std::to_string(i);
        return out;
    };
    const std::vector<int> none(live_subscriptions, 0);
    ASSERT_TRUE(host.wait_for([&](const busy_host::counts&) { return missing_tables(none).empty(); }, recovery_bound))
        << "live subscriptions without their first table:" << missing_tables(none);

    workers.emplace_back([this] { one_off_worker(served[0], 0); });
    workers.emplace_back([this] { one_off_worker(served[1], 1); });
    workers.emplace_back([this] { subscription_worker(served[2]); });
    workers.emplace_back([this] { snapshot_worker(served[3]); });
    // Every host thread has had a reply over the connection of the moment.
    auto worked = [&](const busy_host::counts& c) {
        for (const auto& phase : served)
            if (phase.load() != c.phase()) return false;
        return true;
    };
    auto unserved = [&] {
        const int phase = host.now().phase();
        std::string out;
        const char* names[] = {" one-off 0", " one-off 1", " subscription", " snapshot"};
        for (std::size_t i = 0; i < 4; ++i)
            if (served[i].load() != phase) out += names[i];
        return out;
    };

    // samples[k]: after k reconnections and the load that followed them.
    std::vector<footprint> samples;
    const auto started = steady::now();
    std::printf("after reconnection k: seconds, resident KiB, heap KiB, threads, descriptors\n");
    busy_host::counts before;
    for (int cycle = 1; cycle <= cycles + 1; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const bool served_all = host.wait_for(worked, reply_bound);
        if (cycle > 1) {
            const busy_host::counts after = host.now();
            // One on_disconnected for the loss, and one more for each
            // reconnection attempt that failed (the restarted server not yet
            // listening on a busy machine): one per attempt.
            const int attempts = after.connecting - before.connecting;
            if (after.disconnects - before.disconnects != attempts || after.logons != before.logons + 1)
                host.fail("cycle " + std::to_string(cycle - 1) + ": " +
                          std::to_string(after.disconnects - before.disconnects) + " on_disconnected and " +
                          std::to_string(after.logons - before.logons) + " on_logged_on for one lost connection and " +
                          std::to_string(attempts) + " attempts");
        }
        ASSERT_TRUE(served_all) << "host threads without a reply in 5 s on the logged-on session:" << unserved()
                                << "\n"
                                << host.describe();
        samples.push_back(measure());
        const footprint& f = samples.back();
        std::printf("  %2zu: %5.1f %7lld %7lld %3ld %3ld\n", samples.size() - 1,
                    std::chrono::duration<double>(f.at - started).count(), static_cast<long long>(f.resident >> 10),
                    static_cast<long long>(f.heap >> 10), f.threads, f.descriptors);
        if (cycle > cycles) break;
        ASSERT_LT(std::chrono::duration<double>(steady::now() - started).count(), cycles_bound.count())
            << "seconds the cycles took so far\n" << host.describe();

        before = host.now();
        const std::vector<int> tables_before = tables();
        if (cycle % 2 == 1) {
            server->reset_all();  // a drop: the server stays
        } else {
            // A restart on the same port: every connection ends, the server's
            // state with it.
            collect_server_errors();
            server.reset();
            try {
                server = start_server(port);
            } catch (const std::exception& e) {
                FAIL() << "the test server did not come back on its port: " << e.what();
            }
        }
        ASSERT_TRUE(host.wait_for([&](const busy_host::counts& c) { return c.disconnects > before.disconnects; },
                                  reply_bound))
            << "no on_disconnected after the server dropped the connection\n"
            << host.describe();
        ASSERT_TRUE(host.wait_for(
            [&](const busy_host::counts& c) { return c.reconnect_logons > before.reconnect_logons; }, recovery_bound))
            << "the session did not log on again within " << recovery_bound.count() << " ms of the drop\n"
            << host.describe();
        ASSERT_TRUE(host.wait_for([&](const busy_host::counts&) { return missing_tables(tables_before).empty(); },
                                  recovery_bound))
            << "live subscriptions without a table since the drop:" << missing_tables(tables_before) << "\n"
            << host.describe();
    }

    const footprint& base = samples[baseline_cycle];
    const footprint& last = samples.back();
    EXPECT_LE(last.heap - base.heap, heap_growth_bound)
        << "heap bytes grew from reconnection " << baseline_cycle << " to " << cycles;
#ifndef QUIB_TEST_SANITIZED_ALLOCATOR
    // Under the sanitizers, shadow and quarantine grow it whatever the library holds.
    constexpr std::int64_t resident_growth_bound = 6 << 20;
    EXPECT_LE(last.resident - base.resident, resident_growth_bound)
        << "resident bytes grew from reconnection " << baseline_cycle << " to " << cycles;
#endif
    for (std::size_t k = baseline_cycle; k < samples.size(); ++k) {
        EXPECT_LE(samples[k].threads, base.threads + thread_slack) << "threads after reconnection " << k;
        EXPECT_LE(samples[k].descriptors, base.descriptors + descriptor_slack)
            << "descriptors after reconnection " << k;
    }
}

}  // namespace
}}}
