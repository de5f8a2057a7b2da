/*
 * Exercises client_impl without a network: test_client swaps real sessions for fake_session
 * objects whose close time the test picks, and housekeeping is usually called by hand with chosen
 * times. Tests cover how the worker pool sizes itself by session and processor count, how
 * create_session parses and refuses addresses, and how destroy_session parks a session until a
 * later housekeeping tick deletes it. Other tests cover the buffer pool purge cadence, and logger
 * handling under reentry, replacement mid-call and concurrent threads. The rest check log text
 * escaping, address formatting and traffic counters under concurrency. recording_logger is shared
 * by most tests and collects lines under a mutex, because worker threads log too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "client/traffic_statistics.h"
#include "platform/platform.h"
#include "support/session_fixture.h"

namespace zorv { namespace quib { namespace client {
namespace {

// Records every line it receives.
class recording_logger : public ilogger {
public:
    // Takes the lock because client worker threads and the test thread may log at the same time.
    void log(int level, const char* text) override {
        std::lock_guard<std::mutex> guard(mutex);
        lines.emplace_back(level, text);
    }
    // Counts each question so tests can prove only debug-level lines make the client ask; the
    // counter is atomic because the question can come from any thread.
    bool is_debug_enabled() override {
        ++debug_questions;
        return debug;
    }
    // Returns a copy made under the lock, so a test can inspect lines while other threads keep
    // logging.
    std::vector<std::pair<int, std::string>> taken() {
        std::lock_guard<std::mutex> guard(mutex);
        return lines;
    }

    // Atomic because a test flips it while the client may be asking from another thread.
    std::atomic<bool> debug{true};
    std::atomic<int> debug_questions{0};

private:
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
};

// A session that only knows what the client asks of it.
class fake_session : public session_base {
public:
    // With an owner, the destructor calls back into that client; with a deleted counter, it counts
    // its own deletion.
    explicit fake_session(std::time_t close_time, std::atomic<int>* deleted = nullptr,
                          client_impl* owner = nullptr)
        : close_time(close_time), deleted(deleted), owner(owner) {}
    ~fake_session() override {
        // Logging and a buffer round trip through the owner show that the client's logger and
        // buffer pool are still usable while the client deletes its sessions; the lifecycle test
        // expects one such line per session.
        if (owner) {
            // Real sessions log and give buffers back as they go.
            owner->log(log_level_info, "fake session gone");
            pooled_buffer* buffer = owner->get_buffer_pool().acquire(this, 16);
            owner->get_buffer_pool().release(this, buffer);
        }
        if (deleted) ++*deleted;
    }

    // Recorded so a test can check destroy_session marked the session before closing it.
    void mark_destroying() override { destroying = true; }
    bool close() override {
        ++closes;
        return true;
    }
    // Housekeeping compares this time plus the destroy delay with the current time to decide when
    // the session may be deleted.
    std::time_t get_close_time() const override { return close_time; }

    void connect() override {}
    int create_request(irequest**, const char*, int, bool, irequest_events*) override { return 0; }
    int destroy_request(irequest*) override { return 0; }
    int create_snapshot_requester(isnapshot_requester**) override { return 0; }
    int destroy_snapshot_requester(isnapshot_requester*) override { return 0; }
    void set_connect_timeout(int) override {}
    void set_request_timeout(int) override {}
    const char* get_last_error() override { return ""; }
    iclient* get_client() override { return nullptr; }
    void log(int, const char*) override {}

    std::time_t close_time;
    std::atomic<int>* deleted;
    client_impl* owner;
    bool destroying = false;
    std::atomic<int> closes{0};
};

// What a test client records; a base of its own so that it outlives the
// client's destructor, which deletes the sessions.
struct test_client_state {
    // Read by construct_session at each creation, so a test can give successive sessions different
    // close times.
    std::time_t next_close_time = 1000;
    std::atomic<int> deleted{0};
    // One "host:port:user:password" entry per parsed server, so a test sees how the address text
    // was split.
    std::vector<std::string> servers_seen;
};

// A client whose sessions are fakes, closed at a time the test chooses.
class test_client : public test_client_state, public client_impl {
public:
    // Housekeeping is off by default so tests drive it with explicit times; passing true starts
    // the running tick.
    explicit test_client(bool start_housekeeping = false) : client_impl(nullptr, start_housekeeping) {}

protected:
    // Records every server the client parsed and hands back a fake with the current close time and
    // the shared deletion counter, but no owner.
    std::shared_ptr<session_base> construct_session(isession_events*, const proxy_settings*, int, int,
                                                    std::vector<server_entry>& servers) override {
        for (auto& s : servers) servers_seen.push_back(std::string(s.host) + ":" + std::to_string(s.port) + ":" +
                                                      s.user + ":" + s.password);
        return std::make_shared<fake_session>(next_close_time, &deleted);
    }
};

// Sets the processor count the client sees and puts it back to 0 at scope end, so one test's count
// does not carry into the next.
struct processor_count_scope {
    explicit processor_count_scope(int count) { platform::set_processor_count_for_tests(count); }
    ~processor_count_scope() { platform::set_processor_count_for_tests(0); }
};

// Expected worker_pool_target per session count: with 16 processors, sessions 1 to 12 give
// 2,3,3,4,4,4,4,5,5,6,6,6 and the 13th gives 17, one more than the processors. With 8 processors
// the 13th gives 9. With 4 processors the cap of 5 is reached at the 8th session, and with 1
// processor the count stays at 2 throughout.
TEST(worker_pool, target_follows_sessions_bounded_by_processors) {
    struct row {
        int cpus;
        std::vector<int> threads;  // after the 1st, 2nd, ... 14th session
    };
    const row rows[] = {
        {1, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
        {4, {2, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5}},
        {8, {2, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6, 6, 9, 9}},
        {16, {2, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6, 6, 17, 17}},
    };
    for (const row& r : rows) {
        for (std::size_t i = 0; i < r.threads.size(); ++i) {
            EXPECT_EQ(worker_pool_target(static_cast<int>(i) + 1, r.cpus), r.threads[i])
                << r.cpus << " processors, session " << i + 1;
        }
    }
}

TEST(worker_pool, grows_with_sessions_and_never_shrinks) {
    processor_count_scope cpus(16);
    test_client client;
    // Two workers exist before any session is created.
    EXPECT_EQ(client.worker_count(), 2u);
    std::vector<isession*> sessions;
    for (int i = 0; i < 13; ++i) {
        isession* s = nullptr;
        ASSERT_EQ(client.create_session(&s, nullptr, "h:1", "u", "p", nullptr), 0);
        sessions.push_back(s);
    }
    // 17 is worker_pool_target(13, 16): the thirteenth session lifts the pool to processors plus
    // one.
    EXPECT_EQ(client.worker_count(), 17u);
    for (isession* s : sessions) EXPECT_EQ(client.destroy_session(s), 0);
    isession* again = nullptr;
    ASSERT_EQ(client.create_session(&again, nullptr, "h:1", "u", "p", nullptr), 0);
    // With one active session the target would be 2, yet the pool keeps its 17 workers.
    EXPECT_EQ(client.worker_count(), 17u);
}

TEST(worker_pool, the_pool_is_bounded_by_the_platform_processor_count) {
    // The count itself is checked against the affinity mask with the
    // platform code; here, that the pool sizes itself by it: from the
    // thirteenth session on, one worker more than the processors.
    for (int cpus : {1, 3, 7}) {
        SCOPED_TRACE(std::to_string(cpus) + " processors");
        processor_count_scope scope(cpus);
        test_client client;
        for (int i = 0; i < 14; ++i) {
            isession* s = nullptr;
            ASSERT_EQ(client.create_session(&s, nullptr, "h:1", "u", "p", nullptr), 0);
        }
        EXPECT_EQ(client.worker_count(), static_cast<std::size_t>(cpus + 1));
    }
}

// The static flag makes the next worker start throw boost::thread_resource_error. The flag is
// cleared right after, so later creations succeed. The second session's target of 3 needs one new
// worker; the failed start must roll the session count back to 1 and leave 2 workers.
TEST(worker_pool, a_worker_that_cannot_start_leaves_the_session_count_as_it_was) {
    processor_count_scope cpus(16);
    test_client client;
    isession* first = nullptr;
    ASSERT_EQ(client.create_session(&first, nullptr, "h:1", "u", "p", nullptr), 0);
    ASSERT_EQ(client.get_active_sessions(), 1);
    client_impl::fail_worker_start_for_tests = true;
    isession* second = nullptr;
    EXPECT_THROW(client.create_session(&second, nullptr, "h:1", "u", "p", nullptr), boost::thread_resource_error);
    client_impl::fail_worker_start_for_tests = false;
    EXPECT_EQ(client.get_active_sessions(), 1);
    EXPECT_EQ(client.worker_count(), 2u);
    // The pool grows as if the failed creation had never been.
    ASSERT_EQ(client.create_session(&second, nullptr, "h:1", "u", "p", nullptr), 0);
    EXPECT_EQ(client.get_active_sessions(), 2);
    EXPECT_EQ(client.worker_count(), 3u);
}

TEST(worker_pool, a_failing_handler_is_logged_and_the_worker_serves_on) {
    recording_logger logger;
    // A plain client_impl with housekeeping off; it starts with the two workers the posted
    // handlers run on.
    client_impl client(nullptr, false);
    client.set_logger(&logger);
    // The worker logs at level 3: "#", the client's 16-digit address, then the exception's what()
    // text after the fixed prefix.
    const std::string expected =
        "#" + format_address(&client) + " Worker thread: handler failed: broken handler";
    auto logged = [&] {
        for (const auto& line : logger.taken())
            if (line.first == 3 && line.second == expected) return true;
        return false;
    };
    // Both workers meet a failing handler; both log it and go on serving.
    for (int i = 0; i < 2; ++i)
        boost::asio::post(client.get_io_service(), [] { throw std::runtime_error("broken handler"); });
    // Workers log asynchronously, so the test polls for up to 10 s instead of checking once.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!logged() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(logged());
    // Each of two fresh handlers must still run within 10 s after the failures, showing no worker
    // stopped serving.
    for (int i = 0; i < 2; ++i) {
        std::promise<void> served;
        boost::asio::post(client.get_io_service(), [&] { served.set_value(); });
        ASSERT_EQ(served.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
}

TEST(client_sessions, create_parses_registers_and_destroy_deregisters) {
    recording_logger logger;
    test_client client;
    client.set_logger(&logger);

    isession* session = nullptr;
    // "svc@a:1;b:2" yields two servers, a:1 and b:2, each carrying the session's user and
    // password; the part before "@" is not in either entry.
    ASSERT_EQ(client.create_session(&session, nullptr, "svc@a:1;b:2", "user", "secret", nullptr), 0);
    ASSERT_NE(session, nullptr);
    EXPECT_STREQ(client.get_last_error(), "");
    EXPECT_THAT(client.servers_seen, testing::ElementsAre("a:1:user:secret", "b:2:user:secret"));
    EXPECT_TRUE(client.is_session_active(session));
    EXPECT_FALSE(client.is_session_active(nullptr));

    // destroy_session only marks, closes and parks the session; deletion waits for housekeeping,
    // so the fake is still readable after the call.
    auto* fake = static_cast<fake_session*>(session);
    EXPECT_EQ(client.destroy_session(session), 0);
    EXPECT_FALSE(client.is_session_active(session));
    EXPECT_TRUE(fake->destroying);
    EXPECT_EQ(fake->closes, 1);
    // A second destroy finds nothing to move and still succeeds.
    EXPECT_EQ(client.destroy_session(session), 0);

    auto lines = logger.taken();
    // The short overload logs its two extra numbers as 0 and -1; the test at 248 passes 1 and 5
    // explicitly and sees them logged.
    EXPECT_THAT(lines, testing::Contains(std::make_pair(1, std::string("Create session svc@a:1;b:2 user 0 -1"))));
    EXPECT_THAT(lines, testing::Contains(std::make_pair(0, std::string("destroy_session: destroy"))));
    EXPECT_THAT(lines, testing::Contains(std::make_pair(0, std::string("destroy_session: close"))));
    EXPECT_THAT(lines, testing::Contains(std::make_pair(0, std::string("destroy_session: delete"))));
    // The password must appear in no logged line.
    for (auto& line : lines) EXPECT_EQ(line.second.find("secret"), std::string::npos) << line.second;
}

TEST(client_sessions, bad_address_is_refused_with_its_text_and_leaves_out_untouched) {
    recording_logger logger;
    test_client client;
    client.set_logger(&logger);
    // A non-null sentinel shows that a refused creation leaves the out parameter untouched.
    isession* session = reinterpret_cast<isession*>(0x1);
    // An empty address is refused with code 2 and the reason kept as the last error.
    EXPECT_EQ(client.create_session(&session, nullptr, "", "u", "p", 1, 5, nullptr), 2);
    EXPECT_EQ(session, reinterpret_cast<isession*>(0x1));
    EXPECT_STREQ(client.get_last_error(), "Invalid address");
    // A port of 0 is refused the same way, with a different text.
    EXPECT_EQ(client.create_session(&session, nullptr, "host:0", "u", "p", nullptr), 2);
    EXPECT_STREQ(client.get_last_error(), "Invalid port");
    // The refused text is logged too, before the check.
    EXPECT_THAT(logger.taken(), testing::Contains(std::make_pair(1, std::string("Create session  u 1 5"))));

    ASSERT_EQ(client.create_session(&session, nullptr, "h:1", "u", "p", nullptr), 0);
    // A successful creation clears the previous error text.
    EXPECT_STREQ(client.get_last_error(), "");
}

// Close time 1000 with the default delay: the session is still there at 1045 and gone at 1046, so
// deletion needs a time strictly past close time plus 45.
TEST(client_housekeeping, destroyed_session_is_deleted_after_the_delay) {
    test_client client;
    client.next_close_time = 1000;
    isession* session = nullptr;
    ASSERT_EQ(client.create_session(&session, nullptr, "h:1", "u", "p", nullptr), 0);
    ASSERT_EQ(client.destroy_session(session), 0);
    client.housekeeping(1045);
    EXPECT_EQ(client.deleted, 0);
    client.housekeeping(1046);
    EXPECT_EQ(client.deleted, 1);
}

TEST(client_housekeeping, request_timeout_extends_the_delay_which_never_decreases) {
    test_client client;
    // The delay becomes the request time-out plus 15: 100 gives 115. A smaller time-out, 30 giving
    // 45, leaves 115 in place.
    client.extend_destroy_delay(100);
    EXPECT_EQ(client.get_destroy_delay(), 115);
    client.extend_destroy_delay(30);
    EXPECT_EQ(client.get_destroy_delay(), 115);

    isession* session = nullptr;
    ASSERT_EQ(client.create_session(&session, nullptr, "h:1", "u", "p", nullptr), 0);
    ASSERT_EQ(client.destroy_session(session), 0);
    // Close time 1000 (the default next_close_time) plus 115: kept at 1115, deleted at 1116.
    client.housekeeping(1115);
    EXPECT_EQ(client.deleted, 0);
    client.housekeeping(1116);
    EXPECT_EQ(client.deleted, 1);
}

// Sessions wait in destroy order: "later" (closing at 1010) is destroyed first, then "older"
// (1000). At 1050 older is due, since 1000 + 45 < 1050, yet it stays behind later, which is due
// only after 1055. At 1056 both go, so the scan stops at the first session not yet due.
TEST(client_housekeeping, a_session_waits_behind_one_that_is_not_due) {
    test_client client;
    isession* later = nullptr;
    isession* older = nullptr;
    client.next_close_time = 1010;
    ASSERT_EQ(client.create_session(&later, nullptr, "h:1", "u", "p", nullptr), 0);
    client.next_close_time = 1000;
    ASSERT_EQ(client.create_session(&older, nullptr, "h:1", "u", "p", nullptr), 0);
    ASSERT_EQ(client.destroy_session(later), 0);
    ASSERT_EQ(client.destroy_session(older), 0);
    client.housekeeping(1050);
    EXPECT_EQ(client.deleted, 0);
    client.housekeeping(1056);
    EXPECT_EQ(client.deleted, 2);
}

TEST(client_housekeeping, every_sixtieth_tick_purges_the_buffer_pool) {
    test_client client;
    buffer_pool& pool = client.get_buffer_pool();
    const void* owner = &client;
    // Marks a 100-byte buffer so a later acquire can tell a reused buffer from a newly made one.
    auto park_marked_buffer = [&] {
        pooled_buffer* buffer = pool.acquire(owner, 100);
        buffer->used = 4242;  // a reused buffer keeps it; a new one starts at 0
        pool.release(owner, buffer);
    };
    park_marked_buffer();
    // Ticks 1 to 59 leave the parked buffer in the pool.
    for (int i = 0; i < 59; ++i) client.housekeeping(0);
    pooled_buffer* kept = pool.acquire(owner, 100);
    EXPECT_EQ(kept->used, 4242u);
    pool.release(owner, kept);
    // The 60th tick purges the pool, so the next acquire gets a new buffer with used at 0.
    client.housekeeping(0);
    pooled_buffer* fresh = pool.acquire(owner, 100);
    EXPECT_EQ(fresh->used, 0u);
    pool.release(owner, fresh);
    // The count starts again: 59 more ticks leave the pool alone.
    park_marked_buffer();
    // Ticks 61 to 119 again leave the pool alone, showing the count restarted at the purge.
    for (int i = 0; i < 59; ++i) client.housekeeping(0);
    pooled_buffer* again = pool.acquire(owner, 100);
    EXPECT_EQ(again->used, 4242u);
    pool.release(owner, again);
}

TEST(client_housekeeping, the_running_tick_deletes_due_sessions) {
    // Fixes the wall clock at 1000 for the client's own housekeeping thread. A close time of 900
    // plus the 45 s delay is already past, so the first running tick deletes the session.
    test_support::fake_clock_scope clock(1000);
    {
        // The inner scope destroys the client before the clock scope ends.
        test_client client(true);
        client.next_close_time = 900;
        isession* session = nullptr;
        ASSERT_EQ(client.create_session(&session, nullptr, "h:1", "u", "p", nullptr), 0);
        ASSERT_EQ(client.destroy_session(session), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls up to 10 s because the deletion happens on the housekeeping thread.
        while (client.deleted == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(client.deleted, 1);
    }
}

TEST(client_lifecycle, destroying_the_client_deletes_waiting_and_registered_sessions) {
    std::atomic<int> deleted{0};
    recording_logger logger;
    {
        auto* client = new client_impl(nullptr, true);
        client->set_logger(&logger);
        for (int i = 0; i < 2; ++i) {
            // Closing at the current wall clock, these two stay in the waiting list, not yet due,
            // after remove_session; the third stays registered.
            auto waiting = std::make_shared<fake_session>(platform::wall_clock(), &deleted, client);
            isession* key = waiting.get();
            client->add_session(std::move(waiting));
            client->remove_session(key);
        }
        client->add_session(std::make_shared<fake_session>(0, &deleted, client));
        client_factory factory;
        // Destroying the client must delete all three. Each fake's destructor logs and uses the
        // buffer pool through its owner, giving the three lines counted below.
        factory.destroy_client(client);
    }
    EXPECT_EQ(deleted, 3);
    int gone_lines = 0;
    for (auto& line : logger.taken()) gone_lines += line.second == "fake session gone";
    EXPECT_EQ(gone_lines, 3);
}

TEST(client_lifecycle, factory_creates_and_destroys_clients) {
    client_factory factory;
    // A null client is accepted without effect.
    factory.destroy_client(nullptr);
    iclient* client = factory.create_client();
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(client->get_last_error(), "");
    factory.destroy_client(client);
    client_factory other;
    // Copy and move assignment both return the assigned-to factory.
    EXPECT_EQ(&(other = factory), &other);
    EXPECT_EQ(&(other = std::move(factory)), &other);
}

TEST(client_logging, lines_are_filtered_and_the_version_is_logged_once) {
    recording_logger logger;
    test_client client;
    // Dropped: no logger is set yet.
    client.log(log_level_info, "dropped: no logger yet");
    client.set_logger(&logger);
    // Setting the same logger again does not repeat the one-time version line.
    client.set_logger(&logger);
    logger.debug = false;
    client.log(log_level_debug, "debug off");
    client.log(log_level_info, "info");
    client.log(log_level_error, "error");
    // Only the debug line asked the logger; info and error lines passed without a question.
    EXPECT_EQ(logger.debug_questions, 1);
    logger.debug = true;
    client.log(log_level_debug, "debug on");
    EXPECT_THAT(logger.taken(), testing::ElementsAre(std::make_pair(1, std::string("API version: 1.2.5044.0 64b Debug Windows")),
                                                     std::make_pair(1, std::string("info")),
                                                     std::make_pair(3, std::string("error")),
                                                     std::make_pair(0, std::string("debug on"))));

    recording_logger late;
    test_client quiet;
    // The one-time version line is spent on the first set_logger call even with a null logger, so
    // the later logger receives none.
    quiet.set_logger(nullptr);
    quiet.set_logger(&late);
    EXPECT_TRUE(late.taken().empty());
}

TEST(client_logging, a_logger_may_log_again_from_inside_its_call) {
    struct reentrant_logger : ilogger {
        client_impl* client = nullptr;
        int depth = 0;
        std::vector<std::string> lines;
        void log(int, const char* text) override {
            lines.push_back(text);
            // depth stops the recursion after one nested line. Two lines, the version line and
            // "nested", show the client can be called back from inside its own call to log.
            if (depth++ == 0) client->log(log_level_info, "nested");
        }
        bool is_debug_enabled() override { return true; }
    } logger;
    test_client client;
    logger.client = &client;
    client.set_logger(&logger);
    EXPECT_EQ(logger.lines.size(), 2u);
    EXPECT_EQ(logger.lines.back(), "nested");
}

TEST(client_logging, the_logger_that_is_asked_for_debug_lines_is_the_one_that_gets_them) {
    recording_logger replacement;
    struct swapping_logger : recording_logger {
        client_impl* client = nullptr;
        ilogger* next = nullptr;
        bool is_debug_enabled() override {
            // Replaced while it is being asked.
            client->set_logger(next);
            return recording_logger::is_debug_enabled();
        }
    } first;
    test_client client;
    client.set_logger(&first);
    first.client = &client;
    first.next = &replacement;
    client.log(log_level_debug, "debug line");
    // The first logger keeps only the version line; the debug line went to the replacement, which
    // was asked once.
    EXPECT_EQ(first.taken().size(), 1u);  // the version line only
    EXPECT_EQ(replacement.debug_questions, 1);
    ASSERT_EQ(replacement.taken().size(), 1u);
    EXPECT_EQ(replacement.taken()[0].second, "debug line");
}

TEST(client_logging, the_debug_question_is_asked_outside_the_logger_lock) {
    // While it is asked, another thread's line gets through: the lock is
    // free. Held, the other thread would wait until the question is answered.
    struct lock_probe : recording_logger {
        client_impl* client = nullptr;
        std::promise<void> logged;
        std::thread other;
        std::atomic<bool> probed{false};
        bool blocked = false;
        bool is_debug_enabled() override {
            // Only the first question starts the probe; later ones answer at once.
            if (probed.exchange(true)) return recording_logger::is_debug_enabled();
            std::future<void> done = logged.get_future();
            other = std::thread([this] {
                client->log(log_level_info, "from another thread");
                logged.set_value();
            });
            // Waits up to 5 s for the other thread's line. If it arrives while this question is
            // still pending, the client held no lock across the question.
            blocked = done.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
            return recording_logger::is_debug_enabled();
        }
    } logger;
    test_client client;
    logger.client = &client;
    client.set_logger(&logger);
    client.log(log_level_debug, "debug line");
    // A blocked line goes through once the lock is free again.
    logger.other.join();
    EXPECT_FALSE(logger.blocked);
    const auto lines = logger.taken();
    // Expected order: the version line, the other thread's info line, then the debug line once its
    // question is answered.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].second, "from another thread");
    EXPECT_EQ(lines[2].second, "debug line");
}

TEST(client_logging, set_logger_returns_once_the_replaced_logger_is_asked_no_more) {
    // The host may release a replaced logger at once, so set_logger waits
    // for a question under way on another thread; the line then goes to the
    // new logger.
    struct slow_logger : recording_logger {
        std::promise<void> entered;
        std::shared_future<void> release;
        std::atomic<bool> probed{false};
        bool is_debug_enabled() override {
            // Only the first question blocks, until the test releases it, standing for a question
            // still under way on another thread.
            if (!probed.exchange(true)) {
                entered.set_value();
                release.wait_for(std::chrono::seconds(10));
            }
            return recording_logger::is_debug_enabled();
        }
    } first;
    recording_logger second;
    std::promise<void> release;
    first.release = release.get_future().share();
    test_client client;
    client.set_logger(&first);
    std::thread asking([&] { client.log(log_level_debug, "asked"); });
    ASSERT_EQ(first.entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    static std::promise<void>* waits = nullptr;
    std::promise<void> waiting;
    waits = &waiting;
    // Signals once that set_logger has begun waiting; exchange clears the pointer so later calls
    // do nothing, and the hook is cleared before the promise goes out of scope.
    client_impl::set_logger_waits_for_tests = [] {
        if (waits != nullptr) std::exchange(waits, nullptr)->set_value();
    };
    std::future<void> replaced = std::async(std::launch::async, [&] { client.set_logger(&second); });
    const bool waited = waiting.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    client_impl::set_logger_waits_for_tests = nullptr;
    EXPECT_TRUE(waited) << "set_logger did not wait for the question under way";
    // set_logger must still be blocked while the old logger's question is pending.
    EXPECT_EQ(replaced.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(replaced.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    asking.join();
    EXPECT_EQ(first.taken().size(), 1u);  // the version line
    // After release the line goes to the new logger, which is asked once; the old one keeps only
    // the version line.
    EXPECT_EQ(second.debug_questions, 1);
    ASSERT_EQ(second.taken().size(), 1u);
    EXPECT_EQ(second.taken()[0].second, "asked");
}

TEST(client_logging, peer_texts_are_escaped_with_their_secrets_masked) {
    struct case_ {
        std::string text;
        std::vector<std::string> secrets;
        std::string logged;
    };
    // Empty secrets mask nothing: in the second case each "pw" becomes "***" and the empty secret
    // is ignored. In the third, the overlapping appearances of "abc" and "ca" across "abcabc"
    // become a single "***", while "/ab" stays because "ab" is not a secret.
    const case_ cases[] = {
        {"refused\r\nforged\x1b[2J\\", {}, "refused\\r\\nforged\\x1B[2J\\\\"},
        {"user pw: pw!", {"pw", ""}, "user ***: ***!"},
        // Neighbouring and overlapping appearances make one mask.
        {"Basic abcabc/ab", {"abc", "ca"}, "Basic ***/ab"},
        // A secret with a control character or a backslash, as the log shows it.
        {"x\ty a\\b", {"\t", "a\\b"}, "x***y ***"},
        // Escaping makes no new appearance of a secret either.
        {"line\nend", {"\\n"}, "line***end"},
        // C1 controls as code points (an 8-bit CSI, NEL), and bytes that are
        // not UTF-8: a proxy's Latin-1 status, overlong forms, surrogates,
        // a sequence cut short. Other characters pass as they came.
        {"refused \xC2\x9B" "2J caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", {},
         "refused \\u009B2J caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"HTTP/1.1 403 \x85\xC2\x85\xC2\x9F\xC2\xA0", {}, "HTTP/1.1 403 \\x85\\u0085\\u009F\xC2\xA0"},
        // Line and paragraph separators and the bidirectional controls, which
        // break or reorder a line in a viewer, as code points; their
        // neighbours pass.
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9", {},
         "a\\u2028b\\u2029c\\u202A\\u202E\\u2066\\u2069"},
        {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", {}, "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        {"\xC0\xAF \xE0\x80\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xFF \xE2\x82", {},
         "\\xC0\\xAF \\xE0\\x80\\xAF \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80 \\xFF \\xE2\\x82"},
    };
    // The raw text is printed with a failure so the failing case can be told apart.
    for (const case_& c : cases) EXPECT_EQ(escape_log_text(c.text, c.secrets), c.logged) << c.text;
}

TEST(client_logging, addresses_render_as_sixteen_uppercase_digits) {
    // Addresses are zero-padded to 16 uppercase hexadecimal digits whatever their width.
    EXPECT_EQ(format_address(reinterpret_cast<void*>(0xabcdef12)), "00000000ABCDEF12");
    EXPECT_EQ(format_address(reinterpret_cast<void*>(0x7f12345678a)), "000007F12345678A");
    EXPECT_EQ(format_line("#%1% Session closed", format_address(reinterpret_cast<void*>(0x10))),
              "#0000000000000010 Session closed");
    // Arguments are substituted by position; true renders as "1".
    EXPECT_EQ(format_line("%1% %2% %3%", true, -1, "text"), "1 -1 text");
}

TEST(traffic_statistics, average_update_size_truncates_and_starts_at_zero) {
    traffic_statistics local;
    // With no updates the average is 0, with no division by the zero count.
    EXPECT_EQ(average_update_size(local), 0u);
    for (std::uint64_t size : {10, 11, 12}) add_update_statistics(size, local);
    // 10 + 11 + 12 = 33 over 3 gives 11; 10 + 11 = 21 over 2 gives 10.5, truncated to 10.
    EXPECT_EQ(average_update_size(local), 11u);
    traffic_statistics two;
    add_update_statistics(10, two);
    add_update_statistics(11, two);
    EXPECT_EQ(average_update_size(two), 10u);
}

TEST(traffic_statistics, concurrent_additions_are_not_lost) {
    test_client client;
    // The record count is read before and after, because add_traffic_statistics feeds totals the
    // client reads and other tests may already have added to them.
    std::uint64_t before = client.get_record_count();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            // The second argument is the record count: 4 threads × 50000 ones must add exactly
            // 200000.
            for (int i = 0; i < 50000; ++i) add_traffic_statistics(0, 1, 0, 0, 0);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(client.get_record_count() - before, 200000u);

    // Update counts from more threads than there are slots: some share one.
    traffic_statistics local;
    threads.clear();
    // More threads than update slots, so some threads share a slot and its counters must still not
    // lose additions.
    const int thread_count = static_cast<int>(traffic_statistics::update_slot_count) + 8;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&local, t] {
            for (int i = 0; i < 2000; ++i) add_update_statistics(t % 2 == 0 ? 10 : 13, local);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(local.updates(), std::uint64_t(thread_count) * 2000u);
    EXPECT_EQ(local.update_bytes(), std::uint64_t(thread_count / 2) * 2000u * 23u);
    // Even threads add 10, odd ones 13: the mean 11.5 truncates to 11.
    EXPECT_EQ(average_update_size(local), 11u);
}

}  // namespace
}}}
