// Proxy negotiation over the freshly connected socket: SOCKS4, SOCKS4A,
// SOCKS5 (no authentication or user name and password) and HTTP CONNECT with
// Basic authorization. Everything the proxy sends is untrusted: replies are
// read to their exact length, never past it, and an HTTP reply's header is
// bounded.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "session/base64.h"
#include "session/session_impl.h"

namespace zorv { namespace quib { namespace client {

namespace {

using boost::asio::ip::tcp;
using steady = std::chrono::steady_clock;

// Longest HTTP reply header taken from a proxy, status line included.
constexpr std::size_t max_http_reply_header = 16384;
// Blocked transfers look at the time-out and at destroying this often.
constexpr std::chrono::milliseconds wait_slice(50);
// Room of the SOCKS4 and SOCKS4A request.
constexpr std::size_t socks4_request_size = 208;

// One send or receive in flight. Its handler owns a share of it, so the
// attempt may stop waiting before a worker has run the handler.
struct transfer_state {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    boost::system::error_code error;
    std::size_t bytes = 0;
    std::vector<std::uint8_t> data;
};

bool given_up(session_impl& session) { return session.destroying || session.connect_timed_out_event.wait(0); }

// The failure that connect_proxy drops: the connect time-out (or the
// session's destruction) ended the exchange.
[[noreturn]] void abandon() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

// One send (out set) or one receive of up to n bytes into in. Returns the
// bytes moved and sets error when the socket failed. Waits in slices, so
// that the connect time-out and the session's destruction end the wait even
// when no worker is free to run the handler or the connect timer: past the
// timer's expiry the attempt counts as timed out by itself.
std::size_t transfer(session_impl& session, const std::uint8_t* out, std::uint8_t* in, std::size_t n,
                     boost::system::error_code& error) {
    std::shared_ptr<transfer_state> state;
    {
        // The connect time-out acts on the socket under write_lock.
        std::lock_guard<std::mutex> guard(session.write_lock);
        if (!out && !session.destroying) {
            // Bytes that have arrived already are taken at once: an HTTP
            // reply comes one byte per receive.
            boost::system::error_code e;
            if (session.socket.available(e) > 0 && !e) {
                const std::size_t received = session.socket.receive(boost::asio::buffer(in, n), 0, e);
                if (!e) return received;
            }
        }
        if (given_up(session)) abandon();
        state = std::make_shared<transfer_state>();
        if (out) {
            state->data.assign(out, out + n);
        } else {
            state->data.resize(n);
        }
        auto handler = [state](const boost::system::error_code& e, std::size_t bytes) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->error = e;
            state->bytes = bytes;
            state->done = true;
            state->done_signal.notify_all();
        };
        if (out) {
            session.socket.async_send(boost::asio::buffer(state->data), handler);
        } else {
            session.socket.async_receive(boost::asio::buffer(state->data), handler);
        }
    }

    const steady::time_point deadline = session.connect_timer.expiry();
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->done) {
        const steady::time_point now = steady::now();
        // A stopped service runs no handler any more: the wait could only
        // end by the deadline.
        if (given_up(session) || now >= deadline || session.io_service.stopped()) {
            if (!session.destroying) session.connect_timed_out_event.set();
            lock.unlock();
            std::lock_guard<std::mutex> guard(session.write_lock);
            boost::system::error_code ignored;
            session.socket.cancel(ignored);
            abandon();
        }
        state->done_signal.wait_until(lock, std::min(now + wait_slice, deadline));
    }
    if (state->error) {
        // A socket that the time-out shut is no failure of the proxy.
        if (given_up(session)) abandon();
        error = state->error;
        return 0;
    }
    if (in) std::memcpy(in, state->data.data(), state->bytes);
    return state->bytes;
}

// A request goes out in one send call, whole.
void send_to_proxy(session_impl& session, const void* data, std::size_t n) {
    boost::system::error_code error;
    const std::size_t sent = transfer(session, static_cast<const std::uint8_t*>(data), nullptr, n, error);
    if (error || sent != n) {
        session.log_line(3, "Proxy write error");
        throw_quib_exception(4, "Error communicating with proxy");
    }
}

// A reply is read until it is complete, however the proxy's bytes are cut
// into segments, and no further; the proxy closing the connection first or
// a socket error fail the exchange with failure. The connect time-out bounds
// the whole.
void receive_from_proxy(session_impl& session, std::uint8_t* data, std::size_t n,
                        const char* failure = "Error logging on to proxy") {
    std::size_t received = 0;
    while (received < n) {
        boost::system::error_code error;
        const std::size_t k = transfer(session, nullptr, data + received, n - received, error);
        if (error || k == 0) {
            session.log_line(3, "Proxy read error");
            throw_quib_exception(4, failure);
        }
        received += k;
    }
}

// The first IPv4 address of the server, for the SOCKS4 and SOCKS5 requests.
boost::asio::ip::address_v4::bytes_type look_up_ipv4(session_impl& session, const server_entry* server) {
    boost::system::error_code error;
    tcp::resolver resolver(session.io_service);
    const tcp::resolver::results_type results =
        resolver.resolve(server->host, std::to_string(server->port), tcp::resolver::address_configured, error);
    if (!error) {
        for (const auto& result : results) {
            const boost::asio::ip::address address = result.endpoint().address();
            if (address.is_v4()) return address.to_v4().to_bytes();
        }
    }
    throw_quib_exception(4, "Error looking up IP address");
}

// A text field of the proxy settings, never read past its array.
template <std::size_t N>
std::string settings_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

void put_port(std::uint8_t* at, int port) {
    at[0] = static_cast<std::uint8_t>((port >> 8) & 0xFF);
    at[1] = static_cast<std::uint8_t>(port & 0xFF);
}

// A host that could change what the CONNECT request says (a line break, a
// blank, any control character) is refused instead of sent.
bool is_plain_host(const std::string& host) {
    return std::none_of(host.begin(), host.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

// A failed exchange leaves the connection to the proxy of no use; the
// session's close does not reach a socket that never carried a tunnel.
void close_proxy_connection(session_impl& session) {
    std::lock_guard<std::mutex> guard(session.write_lock);
    boost::system::error_code ignored;
    session.socket.close(ignored);
}

}  // namespace

void session_impl::connect_proxy(const server_entry* server) {
    if (!proxy) return;
    try {
        log_line(1, format_line("Connected to proxy %1%", settings_text(proxy->host)));
        switch (proxy->type) {
        case proxy_socks4:
            connect_socks4(server);
            break;
        case proxy_socks4a:
            connect_socks4a(server);
            break;
        case proxy_socks5:
            connect_socks5(server);
            break;
        case proxy_http:
            connect_http_proxy(server);
            break;
        default:
            throw_quib_exception(2, "Invalid proxy type");
        }
    } catch (const quib_exception&) {
        close_proxy_connection(*this);
        throw;
    } catch (...) {
        // The caller finds the event set, closes the socket and reports the
        // attempt as timed out.
        if (given_up(*this)) return;
        close_proxy_connection(*this);
        throw;
    }
}

void session_impl::connect_socks4(const server_entry* server) {
    client->log(1, "Proxy type: SOCKS4");
    const auto address = look_up_ipv4(*this, server);
    const std::string user = settings_text(proxy->user);

    std::uint8_t l[socks4_request_size] = {};
    l[0] = 4;
    l[1] = 1;
    put_port(l + 2, server->port);
    std::memcpy(l + 4, address.data(), 4);
    std::memcpy(l + 8, user.data(), user.size());
    send_to_proxy(*this, l, 9 + user.size());

    std::uint8_t r[8];
    receive_from_proxy(*this, r, sizeof(r));
    if (r[1] != 90) {
        log_line(3, format_line("Connection refused by proxy: %1%", static_cast<int>(r[1])));
        throw_quib_exception(4, "Connection refused by proxy");
    }
}

void session_impl::connect_socks4a(const server_entry* server) {
    client->log(1, "Proxy type: SOCKS4A");
    const std::string user = settings_text(proxy->user);
    const std::string host(server->host);
    // The request holds the user name and the host name with their NULs.
    if (10 + user.size() + host.size() > socks4_request_size) {
        log_line(3, "Host name too long for proxy");
        throw_quib_exception(4, "Host name too long for proxy");
    }

    std::uint8_t l[socks4_request_size] = {};
    l[0] = 4;
    l[1] = 1;
    put_port(l + 2, server->port);
    l[7] = 0x10;  // 0.0.0.16: the host name follows
    std::memcpy(l + 8, user.data(), user.size());
    std::memcpy(l + 9 + user.size(), host.data(), host.size());
    send_to_proxy(*this, l, 10 + user.size() + host.size());

    std::uint8_t r[8];
    receive_from_proxy(*this, r, sizeof(r));
    if (r[1] != 90) {
        log_line(3, format_line("Connection refused by proxy: %1%", static_cast<int>(r[1])));
        throw_quib_exception(4, "Connection refused by proxy");
    }
}

void session_impl::connect_socks5(const server_entry* server) {
    client->log(1, "Proxy type: SOCKS5");
    const auto address = look_up_ipv4(*this, server);
    const std::string user = settings_text(proxy->user);

    const std::uint8_t i5[3] = {5, 1, static_cast<std::uint8_t>(user.empty() ? 0 : 2)};
    send_to_proxy(*this, i5, sizeof(i5));
    std::uint8_t r5[2];
    receive_from_proxy(*this, r5, sizeof(r5));
    if (r5[1] == 2) {
        log_line(1, "Logging on to proxy");
        // Without a user name the password stays here too: both go empty.
        const std::string password = user.empty() ? std::string() : settings_text(proxy->password);
        std::uint8_t l5[201] = {};
        std::size_t n = 0;
        l5[n++] = 1;
        l5[n++] = static_cast<std::uint8_t>(user.size());
        std::memcpy(l5 + n, user.data(), user.size());
        n += user.size();
        l5[n++] = static_cast<std::uint8_t>(password.size());
        std::memcpy(l5 + n, password.data(), password.size());
        n += password.size();
        send_to_proxy(*this, l5, n);

        std::uint8_t lr5[2];
        receive_from_proxy(*this, lr5, sizeof(lr5));
        if (lr5[1] != 0) {
            log_line(3, format_line("Proxy logon failed: %1%", static_cast<int>(lr5[1])));
            throw_quib_exception(4, "Proxy logon failed");
        }
    } else if (r5[1] != 0) {
        log_line(3, format_line("Proxy authentication negotiation failed: %1%", static_cast<int>(r5[1])));
        throw_quib_exception(4, "Proxy authentication negotiation failed");
    }

    log_line(1, "Telling proxy to connect");
    std::uint8_t c5[10] = {5, 1, 0, 1};
    std::memcpy(c5 + 4, address.data(), 4);
    put_port(c5 + 8, server->port);
    send_to_proxy(*this, c5, sizeof(c5));

    // The reply's bound address has the length its type gives; it is read
    // whole and no further, so that the service's first bytes stay in the
    // socket: first up to the address's first byte, then the rest.
    const char* failure = "Error connecting through proxy";
    std::uint8_t cr5[4 + 1 + 255 + 2];
    receive_from_proxy(*this, cr5, 5, failure);
    if (cr5[1] != 0) {
        log_line(3, format_line("Connection refused by proxy: %1%", static_cast<int>(cr5[1])));
        throw_quib_exception(4, "Connection refused by proxy");
    }
    std::size_t rest;
    switch (cr5[3]) {
    case 1:
        rest = 4 - 1 + 2;
        break;
    case 3:
        rest = cr5[4] + 2u;
        break;
    case 4:
        rest = 16 - 1 + 2;
        break;
    default:
        log_line(3, format_line("Invalid reply from proxy: address type %1%", static_cast<int>(cr5[3])));
        throw_quib_exception(4, "Invalid reply from proxy");
    }
    receive_from_proxy(*this, cr5 + 5, rest, failure);
}

void session_impl::connect_http_proxy(const server_entry* server) {
    client->log(1, "Proxy type: HTTP");
    send_http_connect(server->host, server->port, settings_text(proxy->user), settings_text(proxy->password));
    read_http_connect_reply();
}

void session_impl::send_http_connect(const std::string& host, int port, const std::string& user,
                                     const std::string& password) {
    if (!is_plain_host(host)) {
        log_line(3, "Invalid host name for proxy");
        throw_quib_exception(4, "Invalid host name for proxy");
    }
    std::string s = "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\n";
    if (!user.empty() || !password.empty()) {
        const std::string a = make_basic_credentials(user, password);
        s += "Authorization: Basic " + a + "\r\n";
        s += "Proxy-Authorization: Basic " + a + "\r\n";
    }
    s += "\r\n";
    send_to_proxy(*this, s.data(), s.size());
}

void session_impl::read_http_connect_reply() {
    std::size_t left = max_http_reply_header;
    const std::string status = read_proxy_line(left);
    std::vector<std::string> tokens;
    boost::split(tokens, status, boost::is_any_of(" "), boost::token_compress_on);
    if (!boost::starts_with(status, "HTTP") || tokens.size() < 2) {
        log_line(3, format_line("Invalid reply from proxy: '%1%'", peer_log_text(status)));
        throw_quib_exception(4, "Invalid reply from proxy");
    }
    if (tokens[1] != "200") {
        log_line(3, format_line("Proxy connect failed: '%1%'", peer_log_text(status)));
        throw_quib_exception(4, "Proxy connect failed");
    }
    // Up to the empty line; one of carriage returns alone counts as empty.
    while (!read_proxy_line(left).empty()) {
    }
}

std::string session_impl::read_proxy_line(std::size_t& left) {
    // One byte per receive: nothing after the reply's empty line leaves the
    // socket. A carriage return is dropped wherever it stands, so none
    // reaches the log either.
    std::string line;
    for (;;) {
        if (left == 0) {
            log_line(3, "Invalid reply from proxy: header too long");
            throw_quib_exception(4, "Invalid reply from proxy");
        }
        --left;
        std::uint8_t c;
        receive_from_proxy(*this, &c, 1);
        if (c == '\n') return line;
        if (c != '\r') line += static_cast<char>(c);
    }
}

std::string session_impl::make_basic_credentials(const std::string& user, const std::string& password) {
    const std::string joined = user + ":" + password;
    // 4 characters per started group of 3 bytes, and the NUL.
    std::vector<char> b64(4 * ((joined.size() + 2) / 3) + 1);
    char* const text = b64.data();
    const char* end =
        base64_encode(reinterpret_cast<const std::uint8_t*>(joined.data()), static_cast<int>(joined.size()), text);
    return std::string(static_cast<const char*>(text), end);
}

}}}
