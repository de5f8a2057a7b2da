#ifndef QUIB_TESTS_SUPPORT_TAGGED_SERVICE_H
#define QUIB_TESTS_SUPPORT_TAGGED_SERVICE_H

// The test server as a service whose every answer names the request it
// answers: each table row and update carries the request's query in its
// TAG field, each text reply and each refusal carries it in its text. A
// host that compares what reaches a request with that request's own query
// sees at once a record, text or refusal that reached another request.
//
//   test_server server;
//   tagged_service service(server);   // installs its handler on server
//
// The query's beginning says what it gets:
//   "ok"    a table of rows (fields TAG and SEQ) or a text; a subscription
//           then gets an update every update_every until it is unsubscribed
//           or its connection ends
//   "slow"  the same, slow_answer after the request came (the n-th subscribe
//           of a query on a connection n times that: an unsubscription
//           that follows is acknowledged before them)
//   "late"  the same, late_answer after the request came
//   "no"    an error status: refusal_status, "refused <query>"
//   "mute"  nothing at all (its field set does come)
// Every field-set request is answered, with TAG (the key) and SEQ, in an
// order that alternates from one connection to the next (TAG first on the
// first connection that asks): a row read with another connection's field
// set shows a TAG that is not its query.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace zorv { namespace quib { namespace test_support {

constexpr std::uint64_t refusal_status = 3;

// The text a query's reply carries in each text format (format::text is a
// NewsML document; the library hands its headline and body on).
std::string tagged_text(std::uint64_t fmt, const std::string& query);
// The query a text names, as the host receives it in that format; the text
// itself when it follows none of the forms.
std::string tag_of_text(std::uint64_t fmt, const std::string& text);
std::string refusal_text(const std::string& query);

class tagged_service {
public:
    struct options {
        std::chrono::milliseconds update_every{1};
        std::size_t rows = 2;
        std::chrono::milliseconds slow_answer{20};
        std::chrono::milliseconds late_answer{2500};
    };

    // Lives on in the server's handler and posted actions after this
    // object goes.
    struct state;

    explicit tagged_service(test_server& server) : tagged_service(server, options()) {}
    tagged_service(test_server& server, options o);

    // What went out: rows of tables, updates, texts, refusals.
    std::uint64_t rows_sent() const;
    std::uint64_t updates_sent() const;
    std::uint64_t texts_sent() const;
    std::uint64_t refusals_sent() const;
    // The queries of the subscriptions it streams under id now, on any
    // connection: whose updates those are.
    std::string streaming(std::uint64_t id) const;
    // Every subscription streamed on an open connection now.
    struct stream {
        std::size_t connection;
        std::uint64_t id;
        std::string query;
    };
    std::vector<stream> streams() const;
    // How many subscribes of query came on each connection that had one,
    // as "connection:count" joined by spaces.
    std::string subscribes(const std::string& query) const;
    // Answers of "late" queries sent so far; the wait is bounded.
    std::uint64_t late_answers_sent() const;
    bool wait_late_answers(std::uint64_t n, std::chrono::milliseconds bound) const;

private:
    std::shared_ptr<state> state_;
};

}}}

#endif
