// A session through a proxy: SOCKS4, SOCKS4A, SOCKS5 or HTTP CONNECT, with a
// user name and password where the proxy wants them. Everything after the
// tunnel is as on a direct connection; here one snapshot proves it.
//
//   proxy host:port socks4|socks4a|socks5|http proxy-host proxy-port [user password]
//
// By hand, against the test server on port 9000 and a microsocks started as
// "microsocks -i 127.0.0.1 -p 1080 -u me -P secret":
//   proxy 127.0.0.1:9000 socks5 127.0.0.1 1080 me secret
// The guide's Proxies section has the commands, HTTP CONNECT through
// tinyproxy among them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "example_host.h"

namespace qc = zorv::quib::client;

namespace {

bool parse_type(const char* name, std::int32_t& type) {
    const struct {
        const char* name;
        qc::proxy_type type;
    } types[] = {{"socks4", qc::proxy_socks4}, {"socks4a", qc::proxy_socks4a}, {"socks5", qc::proxy_socks5},
                 {"http", qc::proxy_http}};
    for (const auto& t : types) {
        if (std::strcmp(name, t.name) == 0) {
            type = t.type;
            return true;
        }
    }
    return false;
}

// The settings are fixed-size texts: 199 characters of host, 39 of user and
// password.
bool fits(const char* text, std::size_t size) { return std::strlen(text) < size; }

int count_rows(qc::isnapshot_requester* requester) {
    qc::irecordset* rows = nullptr;
    const int rc = requester->query_recordset(&rows, "quotes", 10);
    if (rc != 0) return example::failed("query_recordset", rc, requester->get_last_error());
    std::printf("%llu rows through the proxy\n", static_cast<unsigned long long>(rows->get_num_records()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qc::proxy_settings proxy;  // zero-filled: no user, no password
    if ((argc != 5 && argc != 7) || !parse_type(argv[2], proxy.type) || !fits(argv[3], sizeof proxy.host) ||
        (argc == 7 && (!fits(argv[5], sizeof proxy.user) || !fits(argv[6], sizeof proxy.password)))) {
        std::fprintf(stderr,
                     "usage: proxy host:port socks4|socks4a|socks5|http proxy-host proxy-port [user password]\n");
        return 2;
    }
    std::strcpy(proxy.host, argv[3]);
    proxy.port = std::atoi(argv[4]);
    if (argc == 7) {
        std::strcpy(proxy.user, argv[5]);
        std::strcpy(proxy.password, argv[6]);
    }

    // The session keeps its own copy of proxy.
    const int rc = example::run_host(argv[1], &proxy, [](qc::isession* session) {
        return example::with_requester(session, count_rows);
    });
    return rc == 0 ? 0 : 1;
}
