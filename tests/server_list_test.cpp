/*
 * Checks parse_server_list against a table of list strings: each case either yields entries with a
 * service, host, port and address text, or throws a quib_exception with code 2 and a given
 * message. The entries expose C-string views (host, service, address, user, password) beside their
 * std::string texts, and every check confirms each view points into that same entry's text. Two
 * further tests show that parsing appends to the caller's vector instead of replacing it, and that
 * copy construction and assignment re-point the views at the copy's own strings.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/server_list.h"
#include "client/status.h"

namespace zorv { namespace quib { namespace client {
namespace {

// Address is the entry as written, with only its surrounding whitespace trimmed: " host :8000 "
// keeps its inner space as "host :8000".
struct expected_entry {
    std::string service, host;
    int port;
    std::string address;
};

struct parse_case {
    std::string list;
    // A non-empty error means the parse must throw, and entries is then never read.
    std::vector<expected_entry> entries;  // empty: the parse fails with error
    std::string error;
};

// Probes the service-name limit: 30 characters parse, 31 throw "Too long service name".
std::string service_of(std::size_t n) {
    return std::string(n, 's');
}

TEST(server_list, parses_entries_and_refuses_bad_ones) {
    const std::string s30 = service_of(30), s31 = service_of(31);
    // Empty entries inside the list are skipped, but a leading or trailing separator fails. Ports
    // are not capped at 65535; an overlong number saturates to 2147483647. Only a zero port is
    // refused. s31@host:0 reports the name length, so the length is checked before the port.
    const parse_case cases[] = {
        {"svc@host:8000", {{"svc", "host", 8000, "svc@host:8000"}}, ""},
        {" host :8000 ", {{"", "host", 8000, "host :8000"}}, ""},
        {"host: 8000", {}, "Invalid address"},
        {"host:12a", {}, "Invalid address"},
        {"host", {}, "Invalid address"},
        {"a:1;;b:2", {{"", "a", 1, "a:1"}, {"", "b", 2, "b:2"}}, ""},
        {"a:1\t;\r\n b:2 ;\fc:3\v",
         {{"", "a", 1, "a:1"}, {"", "b", 2, "b:2"}, {"", "c", 3, "c:3"}},
         ""},
        {"a:1;", {}, "Invalid address"},
        {";a:1", {}, "Invalid address"},
        {"", {}, "Invalid address"},
        {"   ", {}, "Invalid address"},
        {"[::1]:443", {{"", "::1", 443, "[::1]:443"}}, ""},
        {"svc@[ fe80::1 ]:8000", {{"svc", "fe80::1", 8000, "svc@[ fe80::1 ]:8000"}}, ""},
        {"::1:443", {}, "Invalid address"},
        {"[::1] :443", {}, "Invalid address"},
        {":443", {{"", "", 443, ":443"}}, ""},
        {"host:", {}, "Invalid port"},
        {"host:0", {}, "Invalid port"},
        {"host:000", {}, "Invalid port"},
        {"host:0080", {{"", "host", 80, "host:0080"}}, ""},
        {"host:70000", {{"", "host", 70000, "host:70000"}}, ""},
        {"host:99999999999999999999", {{"", "host", 2147483647, "host:99999999999999999999"}}, ""},
        {"a@b@host:1", {}, "Invalid address"},
        {"a@@host:1", {{"a", "host", 1, "a@@host:1"}}, ""},
        {"@host:1", {{"", "host", 1, "@host:1"}}, ""},
        {" svc  @ host:1", {{"svc", "host", 1, "svc  @ host:1"}}, ""},
        {"svc@", {}, "Invalid address"},
        {s30 + "@host:1", {{s30, "host", 1, s30 + "@host:1"}}, ""},
        {s31 + "@host:1", {}, "Too long service name"},
        {s31 + "@host:0", {}, "Too long service name"},
        {"a:1;b:0", {}, "Invalid port"},
    };
    for (const parse_case& c : cases) {
        // Tags any failure inside this iteration with the input list, since all cases share one
        // test.
        SCOPED_TRACE("list \"" + c.list + "\"");
        std::vector<server_entry> out;
        // Error cases must throw; continue skips the entry checks, because out holds nothing to
        // compare.
        if (!c.error.empty()) {
            try {
                parse_server_list(c.list, out);
                ADD_FAILURE() << "no exception";
            } catch (const quib_exception& e) {
                EXPECT_EQ(e.get_code(), 2);
                EXPECT_EQ(std::string(e.get_message()), c.error);
            }
            continue;
        }
        ASSERT_NO_THROW(parse_server_list(c.list, out));
        ASSERT_EQ(out.size(), c.entries.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            const server_entry& e = out[i];
            EXPECT_EQ(e.service_text, c.entries[i].service);
            EXPECT_EQ(e.host_text, c.entries[i].host);
            EXPECT_EQ(e.port, c.entries[i].port);
            EXPECT_EQ(e.address_text, c.entries[i].address);
            // The list syntax carries no credentials, so both texts stay empty.
            EXPECT_EQ(e.user_text, "");
            EXPECT_EQ(e.password_text, "");
            // The views point into this entry's own strings.
            EXPECT_EQ(e.host, e.host_text.c_str());
            EXPECT_EQ(e.service, e.service_text.c_str());
            EXPECT_EQ(e.address, e.address_text.c_str());
            EXPECT_EQ(e.user, e.user_text.c_str());
            EXPECT_EQ(e.password, e.password_text.c_str());
        }
    }
}

// out starts with one default entry, so the parsed "a" must land at index 1 behind it.
TEST(server_list, appends_to_the_given_list) {
    std::vector<server_entry> out(1);
    parse_server_list("a:1", out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_STREQ(out[1].host, "a");
}

// The user and password are made long enough to need heap storage. Reading them after
// parsed.reset() therefore shows that the copy's views refer to its own strings, not to the freed
// original.
TEST(server_list, a_copy_keeps_its_texts_after_the_original_is_gone) {
    auto parsed = std::make_unique<std::vector<server_entry>>();
    parse_server_list("a-service-name@some.host.example:8000", *parsed);
    (*parsed)[0].user_text = "someone with a long user name";
    (*parsed)[0].password_text = "a password long enough for the heap";
    (*parsed)[0].update_pointers();
    server_entry copy((*parsed)[0]);
    server_entry assigned;
    assigned = (*parsed)[0];
    // Destroys the original vector and its entries before any check reads the copies.
    parsed.reset();
    for (const server_entry* e : {&copy, &assigned}) {
        EXPECT_STREQ(e->service, "a-service-name");
        EXPECT_STREQ(e->host, "some.host.example");
        EXPECT_EQ(e->port, 8000);
        EXPECT_STREQ(e->address, "a-service-name@some.host.example:8000");
        EXPECT_STREQ(e->user, "someone with a long user name");
        EXPECT_STREQ(e->password, "a password long enough for the heap");
    }
}

}
}}}
