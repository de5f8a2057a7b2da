/*
 * Runs the tagged service on a test server: one handler, installed on the server, answers each
 * request or subscription according to how its query begins and puts the query itself into every
 * row, update, text and refusal. The handler and every posted action share one state object
 * through a shared_ptr, so the state outlives the service object. A single mutex guards the
 * per-connection maps (live subscriptions, connection pointers, pumped set, field orders,
 * subscribe counts), and the send counters are atomics. A subscription's first answer starts one
 * pump per connection that re-posts itself on that connection's thread.
 */
#include "support/tagged_service.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace zorv { namespace quib { namespace test_support {

namespace {

const char tag_open[] = "<tag>";
const char tag_close[] = "</tag>";
const char newsml_body[] = "tagged";

// Compares only the first strlen(prefix) characters, so a string shorter than the prefix does not
// match.
bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The field order of a connection: TAG first, or SEQ first (swapped).
std::vector<field_desc> tagged_fields(bool swapped) {
    // TAG is the key field, which is why every row and update can be traced back to its query.
    const field_desc tag{"TAG", wire_kind::string, true, false, 64};
    const field_desc seq{"SEQ", wire_kind::int32, false, false, 4};
    if (swapped) return {seq, tag};
    return {tag, seq};
}

// The positions follow tagged_fields: when swapped, the query goes to position 1 and SEQ to
// position 0.
std::vector<wire_value> tagged_values(const std::string& query, std::uint64_t seq, bool swapped) {
    return {wire_value::string(swapped ? 1 : 0, query), wire_value::integer(swapped ? 0 : 1, seq)};
}

}  // namespace

std::string tagged_text(std::uint64_t fmt, const std::string& query) {
    // For format::text the query becomes the NewsML headline. Every other format wraps it as
    // "<tag>query</tag>".
    if (fmt == format::text)
        return "<?xml version=\"1.0\"?><NewsML><NewsItem><NewsComponent><NewsLines><HeadLine>" + query +
               "</HeadLine></NewsLines><ContentItem><DataContent><body><body.content>" + newsml_body +
               "</body.content></body></DataContent></ContentItem></NewsComponent></NewsItem></NewsML>";
    return tag_open + query + tag_close;
}

std::string tag_of_text(std::uint64_t fmt, const std::string& text) {
    if (fmt == format::text) {
        // Expects the host's form of a NewsML text: the headline, then two CRLFs, then the body.
        // Removing that tail leaves the query, so "ok a\r\n\r\ntagged" gives "ok a".
        const std::string tail = std::string("\r\n\r\n") + newsml_body;
        if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            return text.substr(0, text.size() - tail.size());
        return text;
    }
    const std::size_t open = std::strlen(tag_open), close = std::strlen(tag_close);
    // Unwraps only when both the opening and the closing tag are present. "<tag>ok</tag>" gives
    // "ok", and "<tag>ok" comes back unchanged.
    if (text.size() >= open + close && starts_with(text, tag_open) &&
        text.compare(text.size() - close, close, tag_close) == 0)
        return text.substr(open, text.size() - open - close);
    return text;
}

std::string refusal_text(const std::string& query) { return "refused " + query; }

struct tagged_service::state {
    explicit state(options o) : settings(o) {}

    const options settings;
    std::atomic<std::uint64_t> rows{0}, updates{0}, texts{0}, refusals{0}, late_answers{0};
    std::condition_variable late_answered;

    // The live subscriptions of each connection (by its index): their ids
    // and queries. Each connection's handler and pump run on its thread.
    std::mutex mutex;
    std::map<std::size_t, std::map<std::uint64_t, std::string>> live;
    std::map<std::size_t, const connection*> connections;
    // The connections whose pump runs.
    std::set<std::size_t> pumped;
    // Each connection's field order, and how many connections have asked.
    std::map<std::size_t, bool> swapped;
    std::size_t orders = 0;
    // The subscribes of each query, by connection.
    std::map<std::string, std::map<std::size_t, int>> subscribes;

    bool swapped_on(const connection& c) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = swapped.find(c.index());
        // Each connection's order is fixed on its first ask. The first connection to ask gets
        // orders 0, and 0 % 2 == 1 is false, so TAG comes first; the second gets 1 and is swapped;
        // the third goes back to TAG first.
        if (found == swapped.end()) found = swapped.emplace(c.index(), orders++ % 2 == 1).first;
        return found->second;
    }

    table rows_of(const std::string& query, bool swap) {
        table t;
        // Row ids run from 1 to settings.rows, and SEQ runs from 0 to rows-1. With rows = 2 this
        // gives (1, SEQ 0) and (2, SEQ 1).
        for (std::size_t i = 0; i < settings.rows; ++i)
            t.rows.push_back({std::int64_t(i + 1), tagged_values(query, i, swap)});
        return t;
    }

    // One update for every live subscription of the connection, then again
    // after update_every while the connection lasts.
    static void pump(const std::shared_ptr<state>& self, connection& c) {
        std::map<std::uint64_t, std::string> subscriptions;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            // Copies the subscriptions under the lock so the sends below happen without holding
            // the mutex. An unsubscribe that arrives meanwhile takes effect on the next round.
            subscriptions = self->live[c.index()];
        }
        const bool swap = self->swapped_on(c);
        for (const auto& s : subscriptions) {
            // The global update counter is shared by all connections. It picks the row: with rows
            // = 2 and seq = 5, the update targets row 1 + 5 % 2 = 2.
            const std::uint64_t seq = self->updates.fetch_add(1);
            if (!c.send(update(s.first, {{std::uint64_t(1 + seq % self->settings.rows), 1,
                                          tagged_values(s.second, seq, swap), false}})))
                return;
        }
        // Re-posting itself keeps the pump on this connection's reader thread. A failed send
        // returns above and never reaches this line, which ends the pump.
        c.post([self](connection& next) { pump(self, next); }, self->settings.update_every);
    }

    // The answer of an "ok" request or subscription (also a slow or late one).
    void answer(const std::shared_ptr<state>& self, connection& c, std::uint64_t kind, const request_fields& r) {
        const bool swap = swapped_on(c);
        // Its destructor runs on every exit from answer, after the reply was sent. It increments
        // and notifies under the mutex so that wait_late_answers, which waits on that same mutex,
        // cannot miss the change.
        struct count_late {
            state& self;
            bool late;
            ~count_late() {
                if (!late) return;
                std::lock_guard<std::mutex> lock(self.mutex);
                ++self.late_answers;
                self.late_answered.notify_all();
            }
        } counted{*this, starts_with(r.query, "late")};
        if (kind == client_kind::subscribe) {
            rows += settings.rows;
            c.send(table_reply(r.reqid, rows_of(r.query, swap), true));
            bool start_pump;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The subscription becomes live only after its table was sent, so the pump's first
                // update never goes out ahead of the table.
                live[c.index()][r.reqid] = r.query;
                connections[c.index()] = &c;
                // insert returns true only the first time for this connection index, so later
                // subscriptions join the pump that is already running instead of starting a second
                // one.
                start_pump = pumped.insert(c.index()).second;
            }
            if (start_pump) c.post([self](connection& next) { pump(self, next); }, settings.update_every);
        } else if (r.format == format::table) {
            rows += settings.rows;
            c.send(table_reply(r.reqid, rows_of(r.query, swap)));
        } else {
            ++texts;
            c.send(text_reply(r.reqid, tagged_text(r.format, r.query)));
        }
    }

    void serve(const std::shared_ptr<state>& self, connection& c, const client_message& m) {
        const request_fields& r = m.request;
        // Any kind other than request, subscribe or unsubscribe is dropped without a reply.
        if (m.kind != client_kind::request && m.kind != client_kind::subscribe) {
            if (m.kind == client_kind::unsubscribe) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // Erasing an id that is not live does nothing, but the unsubscription is still
                    // acknowledged.
                    live[c.index()].erase(r.reqid);
                    connections[c.index()] = &c;
                }
                c.send(unsubscribed(r.reqid));
            }
            return;
        }
        const bool subscribe = m.kind == client_kind::subscribe;
        int times = 1;  // subscribes of the query on this connection
        if (subscribe) {
            std::lock_guard<std::mutex> lock(mutex);
            // Counts every subscribe, including those for "no" and "mute" queries. The result
            // includes this one, so the first subscribe gets 1.
            times = ++subscribes[r.query][c.index()];
        }
        // A field-set request is checked before the query prefixes, so a "mute" or "no" query
        // still gets its field set.
        if (!subscribe && m.is_field_set_request()) {
            c.send(field_set_reply(r.reqid, tagged_fields(swapped_on(c))));
        } else if (starts_with(r.query, "no")) {
            ++refusals;
            c.send(error_status(r.reqid, refusal_status, refusal_text(r.query), subscribe));
        } else if (starts_with(r.query, "ok")) {
            answer(self, c, m.kind, r);
        } else if (starts_with(r.query, "slow") || starts_with(r.query, "late")) {
            // A copy is made because r belongs to m, which does not outlive this call. A "slow"
            // delay grows with times: at 20 ms, the third subscribe of a query waits 60 ms.
            const request_fields later = r;
            const unsigned kind = m.kind;
            c.post([self, kind, later](connection& next) { self->answer(self, next, kind, later); },
                   starts_with(r.query, "slow") ? settings.slow_answer * times : settings.late_answer);
        }
        // Anything else is never answered.
    }
};

// The lambda holds its own copy of the shared_ptr, which keeps the state alive in the server's
// handler after this object is destroyed.
tagged_service::tagged_service(test_server& server, options o) : state_(std::make_shared<state>(o)) {
    std::shared_ptr<state> self = state_;
    server.on_message([self](connection& c, const client_message& m) { self->serve(self, c, m); });
}

// These counters are atomic loads and take no lock, so their values may be a moment behind the
// replies in flight.
std::uint64_t tagged_service::rows_sent() const { return state_->rows.load(); }
std::uint64_t tagged_service::updates_sent() const { return state_->updates.load(); }
std::uint64_t tagged_service::texts_sent() const { return state_->texts.load(); }
std::uint64_t tagged_service::refusals_sent() const { return state_->refusals.load(); }
std::uint64_t tagged_service::late_answers_sent() const { return state_->late_answers.load(); }

bool tagged_service::wait_late_answers(std::uint64_t n, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Returns false if n late answers have not been sent within bound.
    return state_->late_answered.wait_for(lock, bound, [&] { return state_->late_answers.load() >= n; });
}

std::string tagged_service::streaming(std::uint64_t id) const {
    std::string out;
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& c : state_->live) {
        // Subscriptions on closed connections are skipped. Their live entries are never erased on
        // close.
        if (!state_->connections[c.first]->is_open()) continue;
        auto found = c.second.find(id);
        // Queries are joined by spaces in order of connection index: id 7 on connection 0 for "ok
        // a" and on connection 2 for "ok b" gives "ok a ok b".
        if (found != c.second.end()) out += (out.empty() ? "" : " ") + found->second;
    }
    return out;
}

std::vector<tagged_service::stream> tagged_service::streams() const {
    std::vector<stream> out;
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& c : state_->live) {
        if (!state_->connections[c.first]->is_open()) continue;
        for (const auto& s : c.second) out.push_back({c.first, s.first, s.second});
    }
    return out;
}

// Returns an empty string for a query that was never subscribed. Otherwise connections come in
// index order, for example "0:2 1:1".
std::string tagged_service::subscribes(const std::string& query) const {
    std::string out;
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto found = state_->subscribes.find(query);
    if (found == state_->subscribes.end()) return out;
    for (const auto& c : found->second)
        out += (out.empty() ? "" : " ") + std::to_string(c.first) + ":" + std::to_string(c.second);
    return out;
}

}}}
