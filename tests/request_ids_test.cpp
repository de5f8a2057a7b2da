// Ids of requests that are gone, against the protocol test server: a reply
// or an update the server sends for a request reaches that request and no
// other, however soon the id could be used again; a disconnection drops
// every one-off request; a subscription the host subscribes again on a new
// connection goes out once; a time-out during a reconnection; a query whose
// session is destroyed says so.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "request/snapshot_requester_impl.h"
#include "session/session_impl.h"
#include "support/client_fixture.h"
#include "support/server_messages.h"
#include "support/threads.h"

namespace zorv { namespace quib { namespace client {
namespace {

namespace t = zorv::quib::test_support;
using t::latch;
using t::seam_scope;

const std::vector<t::field_desc> named_fields = {{"NAME", t::wire_kind::string, true}, {"PRICE", t::wire_kind::decimal}};

// A row and an update that carry the query they were sent for.
t::table named_table(const std::string& query) {
    t::table table;
    table.rows.push_back({1, {t::wire_value::string(0, query), t::wire_value::decimal(1, 1, 0)}});
    return table;
}
t::message named_update(std::uint64_t id, const std::string& query) {
    t::update_record record;
    record.record_id = 1;
    record.values = {t::wire_value::string(0, query), t::wire_value::decimal(1, 2, 0)};
    return t::update(id, {record});
}

class request_ids_test : public t::client_fixture {
protected:
    // The requests of a kind the server got, with their ids: field-set
    // requests and sync markers left out.
    std::vector<std::pair<std::uint64_t, std::string>> sent(unsigned kind) {
        std::vector<std::pair<std::uint64_t, std::string>> out;
        for (const auto& m : server.messages(kind))
            if (!m.is_field_set_request() && m.request.query.compare(0, 4, "Sync") != 0)
                out.emplace_back(m.request.reqid, m.request.query);
        return out;
    }
    // Every record that reached one of the requests carries its own query,
    // and none of them failed.
    void expect_only_their_own(const std::vector<irequest*>& requests) {
        for (irequest* r : requests) {
            const std::string query = r->get_request();
            for (const auto& e : host.events()) {
                if (e.source != r) continue;
                if (e.name == "on_record") {
                    ASSERT_FALSE(e.fields.empty());
                    EXPECT_EQ(e.fields[0], query) << "a record sent for another request reached id " << r->get_id();
                }
                EXPECT_NE(e.name, "on_error") << query << ": " << e.text;
            }
        }
    }
    void answer_late(bool subscribe);
    void destroy_on_logging_on_again(bool queued);
};

// Requests time out before the server answers them and the host destroys
// them; their grace is over at once. New requests come on the same
// connection; then the server answers the old ones after all (a subscription
// then streams). Nothing sent for an old request may reach a new one.
void request_ids_test::answer_late(bool subscribe) {
    constexpr std::size_t count = 10;
    const unsigned kind = subscribe ? t::client_kind::subscribe : t::client_kind::request;
    server.on_message([kind, subscribe](t::connection& c, const t::client_message& m) {
        if (t::answer_sync(c, m)) return;
        if (m.is_field_set_request()) {
            c.send(t::field_set_reply(m.request.reqid, named_fields));
        } else if (m.kind == kind && m.request.query.compare(0, 3, "New") == 0 && subscribe) {
            c.send(t::table_reply(m.request.reqid, named_table(m.request.query), true));
        }
        // "Old" ones are answered by the test, one-off "New" ones never.
    });
    const stop_at_exit stopper{this};
    host.set_debug(true);
    const seam_scope grace{session_impl::destroyed_request_grace, -1};
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    s->set_request_timeout(1);
    irequest* marker = create(s, "Sync", format_text);

    std::vector<irequest*> old_requests;
    for (std::size_t i = 0; i < count; ++i) {
        old_requests.push_back(create(s, ("Old " + std::to_string(i)).c_str(), format_table, subscribe));
        ASSERT_EQ(old_requests.back()->execute(), 0);
    }
    ASSERT_TRUE(server.wait_until([&] { return sent(kind).size() == count; }));
    ASSERT_TRUE(host.wait_count("on_error", count, t::milliseconds(30000)));
    for (irequest* r : old_requests) ASSERT_EQ(s->destroy_request(r), 0);
    // Past their grace, and out of the strand's index too. A subscription
    // stays registered while its answer may come, to be unsubscribed then.
    sync(marker);
    if (!subscribe) {
        ASSERT_TRUE(host.wait_log_count("Request ~destroyed: Old", count));
    }

    std::vector<irequest*> new_requests;
    for (std::size_t i = 0; i < count; ++i) {
        new_requests.push_back(create(s, ("New " + std::to_string(i)).c_str(), format_table, subscribe));
        ASSERT_EQ(new_requests.back()->execute(), 0);
    }
    ASSERT_TRUE(server.wait_until([&] { return sent(kind).size() == 2 * count; }));
    if (subscribe) {
        for (irequest* r : new_requests) ASSERT_TRUE(wait_event(r, "on_table_end", 1));
    }

    const std::shared_ptr<t::connection> c = server.last_connection();
    for (const auto& [id, query] : sent(kind)) {
        if (query.compare(0, 3, "Old") == 0) c->send(t::table_reply(id, named_table(query), subscribe));
        if (subscribe) c->send(named_update(id, query));
    }
    sync(marker);

    expect_only_their_own(new_requests);
    for (irequest* r : new_requests) {
        EXPECT_EQ(events_of(r, "on_record").size(), subscribe ? 2u : 0u) << r->get_request();
    }
    // Each late answer of an old subscription ended it on the server.
    if (subscribe) {
        EXPECT_TRUE(server.wait_messages(t::client_kind::unsubscribe, count));
    }
    EXPECT_EQ(server.message_count(t::client_kind::unsubscribe), subscribe ? count : 0u);
}

TEST_F(request_ids_test, updates_for_subscriptions_that_failed_reach_no_subscription_that_came_after) {
    answer_late(true);
}

TEST_F(request_ids_test, late_replies_for_requests_that_failed_reach_no_request_that_came_after) {
    answer_late(false);
}

TEST_F(request_ids_test, a_subscription_the_host_executes_again_on_logging_on_again_goes_out_once) {
    server.on_message([](t::connection& c, const t::client_message& m) {
        if (t::answer_sync(c, m)) return;
        if (m.is_field_set_request()) {
            c.send(t::field_set_reply(m.request.reqid, named_fields));
        } else if (m.kind == t::client_kind::subscribe) {
            c.send(t::table_reply(m.request.reqid, named_table(m.request.query), true));
        }
    });
    const stop_at_exit stopper{this};
    std::vector<irequest*> subscriptions;
    std::mutex mutex;
    host.set_hook([&](const t::recorded_event& e) {
        if (e.name != "on_logged_on" || !e.flag) return;
        // Inside on_logged_on of the reconnection, as a host that restores
        // its own subscriptions does.
        std::lock_guard<std::mutex> lock(mutex);
        for (irequest* r : subscriptions) EXPECT_EQ(r->execute(), 0);
    });
    isession* s = open_session(1);
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (int i = 0; i < 8; ++i) {
            subscriptions.push_back(create(s, ("S " + std::to_string(i)).c_str(), format_table, true));
            ASSERT_EQ(subscriptions.back()->execute(), 0);
        }
    }
    for (irequest* r : subscriptions) ASSERT_TRUE(wait_event(r, "on_table_end", 1));
    server.close_all();
    ASSERT_TRUE(host.wait_count("on_logged_on", 2, t::milliseconds(30000)));
    for (irequest* r : subscriptions) ASSERT_TRUE(wait_event(r, "on_table_end", 2));
    // Anything the session would send besides has gone out before this answer.
    irequest* marker = create(s, "Sync", format_text);
    sync(marker);
    std::vector<std::uint64_t> ids;
    for (const auto& m : server.last_connection()->messages(t::client_kind::subscribe)) ids.push_back(m.request.reqid);
    EXPECT_EQ(ids.size(), subscriptions.size()) << "subscribed twice on the new connection";
}

// An execute that found its field set cached is held in the host's
// on_field_set while the connection is lost and the session logs on again,
// to a server whose field set orders the fields the other way. The request
// goes out only on a connection that had its field set: it asks for it
// again there, or follows what the reconnection did with it.
TEST_F(request_ids_test, a_request_goes_out_only_on_a_connection_that_had_its_field_set) {
    const std::vector<t::field_desc> swapped_fields = {{"PRICE", t::wire_kind::decimal},
                                                       {"NAME", t::wire_kind::string, true}};
    const struct {
        const char* what;
        int no_resubscribe;
        bool subscribe;
    } cases[] = {
        {"one-off, no resubscription: its field set is asked again", 1, false},
        {"one-off the reconnection dropped: nothing goes out", 0, false},
        {"subscription the reconnection subscribed again: once", 0, true},
    };
    const stop_at_exit stopper{this};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        t::test_server local;
        // The restarted server's version lists the fields the other way round.
        local.on_message([&](t::connection& conn, const t::client_message& m) {
            if (t::answer_sync(conn, m)) return;
            if (m.kind != t::client_kind::request && m.kind != t::client_kind::subscribe) return;
            const bool swapped = conn.index() > 0;
            if (m.is_field_set_request()) {
                conn.send(t::field_set_reply(m.request.reqid, swapped ? swapped_fields : named_fields));
                return;
            }
            t::table table;
            table.rows.push_back({1, swapped ? std::vector<t::wire_value>{t::wire_value::decimal(0, 1, 0),
                                                                          t::wire_value::string(1, m.request.query)}
                                             : std::vector<t::wire_value>{t::wire_value::string(0, m.request.query),
                                                                          t::wire_value::decimal(1, 1, 0)}});
            conn.send(t::table_reply(m.request.reqid, table, m.kind == t::client_kind::subscribe));
        });
        isession* s = nullptr;
        ASSERT_EQ(client->create_session(&s, &host, local.address().c_str(), "user", "pw", c.no_resubscribe, 1,
                                         nullptr),
                  0);
        sessions.push_back(s);
        s->connect();
        ASSERT_TRUE(wait_event(s, "on_logged_on", 1));
        irequest* warm = create(s, "Q", format_table);
        ASSERT_EQ(warm->execute(), 0);
        ASSERT_TRUE(wait_event(warm, "on_table_end", 1));

        irequest* held = create(s, "Q", format_table, c.subscribe);
        latch entered, release;
        std::atomic<bool> first{true};
        host.set_hook([&](const t::recorded_event& e) {
            if (e.name != "on_field_set" || e.source != held || !first.exchange(false)) return;
            entered.open();
            EXPECT_TRUE(release.wait());
        });
        int rc = -100;
        t::background executing([&] { rc = held->execute(); });
        ASSERT_TRUE(entered.wait());
        local.close_all();
        ASSERT_TRUE(wait_event(s, "on_logged_on", 2, t::milliseconds(30000)));
        release.open();
        ASSERT_TRUE(executing.join());
        host.set_hook(nullptr);
        // Whatever the session sends besides has been answered before this.
        sync(create(s, "Sync", format_text));
        if (c.no_resubscribe != 0 || c.subscribe) {
            ASSERT_TRUE(wait_event(held, "on_table_end", 1));
        }

        std::size_t field_sets = 0;
        std::vector<unsigned> proper;
        for (const auto& m : local.connection_at(1)->messages()) {
            if (m.request.reqid != held->get_id() || m.request.query.compare(0, 4, "Sync") == 0) continue;
            if (m.is_field_set_request()) {
                ++field_sets;
            } else if (m.kind == t::client_kind::request || m.kind == t::client_kind::subscribe) {
                proper.push_back(m.kind);
            }
        }
        if (c.no_resubscribe != 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(field_sets, 1u) << "sent with the field set of a connection that has gone";
            EXPECT_EQ(proper, std::vector<unsigned>{t::client_kind::request});
        } else if (!c.subscribe) {
            EXPECT_EQ(rc, 5) << "a request the reconnection dropped was reported as sent";
            EXPECT_EQ(field_sets, 0u);
            EXPECT_TRUE(proper.empty()) << "sent under an id it no longer holds";
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(proper, std::vector<unsigned>{t::client_kind::subscribe}) << "two streams for one id";
        }
        for (const std::string& record : host.records_of(held))
            EXPECT_NE(record.find("NAME=string:Q"), std::string::npos) << "decoded with another field set: " << record;
        client->destroy_session(s);
        sessions.clear();
        for (const std::string& error : local.errors()) ADD_FAILURE() << error;
        local.on_message(nullptr);
    }
}

// A subscription that timed out is destroyed, and the server accepts it
// late: its answer sends its unsubscription, and while the server has not
// acknowledged it (this one never does), its id stays out of the pool. The
// connection ends, and the next one gives the id back.
TEST_F(request_ids_test, a_new_connection_gives_back_the_ids_held_for_the_connection_that_ended) {
    server.on_message([](t::connection& c, const t::client_message& m) {
        if (t::answer_sync(c, m)) return;
        if (m.is_field_set_request()) c.send(t::field_set_reply(m.request.reqid, named_fields));
        // The subscription is answered by the test, late.
    });
    const stop_at_exit stopper{this};
    host.set_debug(true);
    const seam_scope grace{session_impl::destroyed_request_grace, -1};
    isession* s = open_session(1);
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    s->set_request_timeout(1);
    irequest* marker = create(s, "Sync", format_text);
    irequest* late = create(s, "Late", format_table, true);
    const std::uint64_t id = late->get_id();
    ASSERT_EQ(late->execute(), 0);
    ASSERT_TRUE(server.wait_until([&] { return sent(t::client_kind::subscribe).size() == 1; }));
    ASSERT_TRUE(host.wait_count("on_error", 1, t::milliseconds(30000)));  // its time-out
    ASSERT_EQ(s->destroy_request(late), 0);
    server.last_connection()->send(t::table_reply(id, named_table("Late"), true));
    sync(marker);
    ASSERT_TRUE(server.wait_messages(t::client_kind::unsubscribe, 1));
    irequest* probe = create(s, "Probe", format_text);
    EXPECT_NE(probe->get_id(), id) << "given back while the server streams for it";
    ASSERT_EQ(s->destroy_request(probe), 0);

    // The reconnection lets go of the subscriptions the host destroyed once
    // it has logged on, as it goes through them to subscribe them again.
    static latch* resubscribed_now;
    latch resubscribed;
    resubscribed_now = &resubscribed;
    const seam_scope seam{session_impl::resubscribed_for_tests, +[](session_impl&) { resubscribed_now->open(); }};
    server.close_all();
    ASSERT_TRUE(host.wait_count("on_logged_on", 2, t::milliseconds(30000)));
    ASSERT_TRUE(resubscribed.wait());
    irequest* next = create(s, "Next", format_text);
    EXPECT_EQ(next->get_id(), id) << "still held after its connection ended";
}

// The host subscribes and destroys a subscription as the session logs on
// again: inside on_logged_on, before the session goes through the
// subscriptions to subscribe them again, or (queued: past the number
// subscribed at once) after it has queued them. The server answers it only
// once the session has been through them all. Its unsubscription still goes
// out once the answer comes, and until the server has ended it, nothing the
// server streams for it reaches the requests that come after.
void request_ids_test::destroy_on_logging_on_again(bool queued) {
    // Past the 30 subscribed at once.
    const int live = queued ? 30 : 0;
    std::mutex mutex;
    std::vector<std::uint64_t> unsubscribed;
    server.on_message([&](t::connection& c, const t::client_message& m) {
        if (t::answer_sync(c, m)) return;
        if (m.is_field_set_request()) {
            c.send(t::field_set_reply(m.request.reqid, named_fields));
        } else if (m.kind == t::client_kind::unsubscribe) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                unsubscribed.push_back(m.request.reqid);
            }
            c.send(t::unsubscribed(m.request.reqid));
        } else if ((m.kind == t::client_kind::request || m.kind == t::client_kind::subscribe) &&
                   (m.request.query != "Q?old" || c.index() == 0)) {
            // On the new connection the destroyed subscription's answer waits for the test.
            c.send(t::table_reply(m.request.reqid, named_table(m.request.query), m.kind == t::client_kind::subscribe));
        }
    });
    const stop_at_exit stopper{this};
    static t::latch* looked;
    static std::function<void()> subscribe_and_destroy;
    t::latch resubscribed;
    looked = &resubscribed;
    const seam_scope seam{session_impl::resubscribed_for_tests, +[](session_impl&) {
                              if (subscribe_and_destroy) subscribe_and_destroy();
                              looked->open();
                          }};
    isession* s = open_session(1);
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    irequest* marker = create(s, "Sync", format_text);
    std::vector<irequest*> subscriptions;
    for (int i = 0; i < live; ++i) {
        subscriptions.push_back(create(s, ("Q?live " + std::to_string(i)).c_str(), format_table, true));
        ASSERT_EQ(subscriptions.back()->execute(), 0);
    }
    irequest* old = create(s, "Q?old", format_table, true);
    ASSERT_EQ(old->execute(), 0);
    for (irequest* r : subscriptions) ASSERT_TRUE(wait_event(r, "on_table_end", 1));
    ASSERT_TRUE(wait_event(old, "on_table_end", 1));
    const std::uint64_t old_id = old->get_id();

    std::atomic<bool> destroyed{false};
    auto act = [&] {
        // The field set is cached first, so that the subscription goes out
        // at once; its answer then comes only after the destroy.
        irequest* warm = create(s, "Q?warm", format_table);
        ASSERT_EQ(warm->execute(), 0);
        ASSERT_TRUE(wait_event(warm, "on_table_end", 1));
        ASSERT_EQ(old->execute(), 0);
        EXPECT_EQ(s->destroy_request(old), 0);
        destroyed = true;
    };
    if (queued) {
        subscribe_and_destroy = act;
    } else {
        host.set_hook([&](const t::recorded_event& e) {
            if (e.name == "on_logged_on" && e.flag) act();
        });
    }
    server.close_all();
    ASSERT_TRUE(host.wait_count("on_logged_on", 2, t::milliseconds(30000)));
    ASSERT_TRUE(resubscribed.wait());
    subscribe_and_destroy = nullptr;
    ASSERT_TRUE(destroyed);
    // The queue has been worked through.
    for (irequest* r : subscriptions) ASSERT_TRUE(wait_event(r, "on_table_end", 2));

    const std::shared_ptr<t::connection> c = server.last_connection();
    ASSERT_TRUE(c->send(t::table_reply(old_id, named_table("Q?old"), true)));
    // The first answer follows the handling of that one, the second
    // whatever the handling sent.
    sync(marker);
    sync(marker);
    bool ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = std::find(unsubscribed.begin(), unsubscribed.end(), old_id) != unsubscribed.end();
    }
    EXPECT_TRUE(ended) << "no unsubscription went out for the destroyed subscription";

    std::vector<irequest*> later;
    for (int i = 0; i < 8; ++i) {
        later.push_back(create(s, ("Q?new " + std::to_string(i)).c_str(), format_table, true));
        ASSERT_EQ(later.back()->execute(), 0);
        ASSERT_TRUE(wait_event(later.back(), "on_table_end", 1));
    }
    // A server that still holds it streams on.
    if (!ended) c->send(named_update(old_id, "Q?old"));
    sync(marker);
    expect_only_their_own(later);
}

TEST_F(request_ids_test, a_subscription_destroyed_on_logging_on_again_is_unsubscribed_before_its_id_goes_back) {
    destroy_on_logging_on_again(false);
}

TEST_F(request_ids_test, a_queued_subscription_destroyed_on_logging_on_again_is_unsubscribed_before_its_id_goes_back) {
    destroy_on_logging_on_again(true);
}

// Answered, in flight or never executed, every one-off request is dropped
// by a disconnection: destroyed afterwards it gives 8 and no on_closed;
// executed again, it is answered.
TEST_F(request_ids_test, a_disconnection_drops_every_one_off_request) {
    server.on_message([](t::connection& c, const t::client_message& m) {
        if (t::answer_sync(c, m) || m.kind != t::client_kind::request) return;
        if (m.request.query == "Answered" || c.index() > 0) c.send(t::text_reply(m.request.reqid, m.request.query));
    });
    const stop_at_exit stopper{this};
    isession* s = open_session(1);
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    irequest* answered = create(s, "Answered", format_text);
    irequest* in_flight = create(s, "In flight", format_text);
    irequest* idle = create(s, "Idle", format_text);
    irequest* again = create(s, "Again", format_text);
    ASSERT_EQ(answered->execute(), 0);
    ASSERT_EQ(in_flight->execute(), 0);
    ASSERT_TRUE(wait_event(answered, "on_text", 1));
    ASSERT_TRUE(server.wait_messages(t::client_kind::request, 2));
    server.close_all();
    ASSERT_TRUE(host.wait_count("on_logged_on", 2, t::milliseconds(30000)));

    for (irequest* r : {answered, in_flight, idle}) EXPECT_EQ(s->destroy_request(r), 8) << r->get_request();
    ASSERT_EQ(again->execute(), 0);
    ASSERT_TRUE(wait_event(again, "on_text", 1));
    EXPECT_EQ(s->destroy_request(again), 0);
    EXPECT_EQ(names_of(answered), std::vector<std::string>{"on_text"});
    EXPECT_TRUE(names_of(in_flight).empty());
    EXPECT_TRUE(names_of(idle).empty());
    EXPECT_EQ(names_of(again), (std::vector<std::string>{"on_text", "on_closed"}));
}

// A request time-out after a reconnection names the server in use, which
// the reconnection moved on a thread of its own.
TEST_F(request_ids_test, a_time_out_after_a_reconnection_names_the_server) {
    server.on_message([](t::connection& c, const t::client_message& m) { t::answer_sync(c, m); });
    const stop_at_exit stopper{this};
    isession* s = open_session(1);
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    s->set_request_timeout(1);
    irequest* never = create(s, "Never answered", format_text);
    server.close_all();
    ASSERT_TRUE(host.wait_count("on_logged_on", 2, t::milliseconds(30000)));
    ASSERT_EQ(never->execute(), 0);
    ASSERT_TRUE(host.wait_count("on_error", 1, t::milliseconds(30000)));
    const auto errors = host.events("on_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 7);
    EXPECT_EQ(errors[0].server, server.address());
}

// A query that is about to execute its request as its session is destroyed
// (the session already down) ends with 1, not with 5, which would tell the
// host to try again later.
TEST_F(request_ids_test, a_query_whose_session_is_destroyed_fails_with_1) {
    server.on_message([](t::connection& c, const t::client_message& m) { t::answer_sync(c, m); });
    const stop_at_exit stopper{this};
    isession* s = open_session();
    ASSERT_TRUE(host.wait_count("on_logged_on", 1));
    isnapshot_requester* requester = nullptr;
    ASSERT_EQ(s->create_snapshot_requester(&requester), 0);
    static session_impl* target;
    static std::unique_ptr<t::background> destroyer;
    static iclient* owner;
    target = dynamic_cast<session_impl*>(s);
    owner = client;
    const seam_scope seam{snapshot_requester_impl::before_execute_for_tests, +[](snapshot_requester_impl&) {
                              destroyer = std::make_unique<t::background>([] { owner->destroy_session(target); });
                              // The destroy has begun and the session is down; it waits for this query.
                              const auto limit = std::chrono::steady_clock::now() + t::bound;
                              while ((!target->destroying || target->online) &&
                                     std::chrono::steady_clock::now() < limit)
                                  std::this_thread::yield();
                          }};
    const char* text = nullptr;
    EXPECT_EQ(requester->query_text(&text, "Never answered", 5, format_text), 1);
    EXPECT_STREQ(requester->get_last_error(), "Session no longer active");
    ASSERT_TRUE(destroyer->join());
    destroyer.reset();
    sessions.clear();
}

}  // namespace
}}}
