// Runs server bytes through the real read path of a logged-on session: the
// frame parser with its reassembly, dispatch, every control handler and the
// data handlers, with a log-on under way, a table request, a table request
// awaiting its field set, a subscription, an XML and a NewsML request
// registered. The host reads every value it is given and checks the order
// of each request's events. Writes (pongs, requests after a field set,
// unsubscriptions) go to a socket pair that is drained after every chunk.
//
// Input: byte 0: bits 0-4 the size of the list field as a power of two
// (so lists run past 64 KiB), bit 5: the subscription's end was asked for,
// bit 6: the table request destroys itself, bit 7: the subscription's end is
// postponed. Byte 1: bits 0-3 the number of chunk sizes less one. Then the
// chunk sizes, one byte each: b + 1 below 0xF0, else (b - 0xEF) * 512. The
// rest is the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "request/request_impl.h"
#include "session/limits.h"
#include "support.h"

using namespace zorv::quib::client;
using namespace zorv::quib::fuzz_support;

namespace {

enum request_ids : std::uint64_t {
    logon_id = 1,
    table_id = 2,
    field_set_id = 3,
    subscription_id = 4,
    xml_id = 5,
    news_id = 6,
};

// Every event of every request, checked for its order.
struct ordered_events : reading_events {
    struct state {
        bool open = false;     // between on_table_begin and on_table_end
        bool failed = false;   // on_error told: nothing more but notices
        bool closed = false;   // on_closed told: only its on_error may follow
        bool subscription = false;
    };

    state& of(irequest* r) {
        check(r != nullptr);
        return states[r];
    }
    void on_closed(irequest* r) override {
        state& s = of(r);
        check(!s.closed && !s.failed);
        s.closed = true;
    }
    void on_error(irequest* r, int code, const char* text) override {
        state& s = of(r);
        check(!s.failed);
        sum += std::strlen(text);
        s.failed = true;
        s.open = false;
        reading_events::on_error(r, code, text);
    }
    void on_table_begin(irequest* r, std::int64_t, bool) override {
        state& s = of(r);
        check(!s.open && !s.failed && !s.closed);
        s.open = true;
    }
    void on_table_end(irequest* r) override {
        state& s = of(r);
        check(s.open && !s.failed && !s.closed);
        s.open = false;
    }
    void on_field_set(irequest* r, const field_set_definition_impl* set) override {
        state& s = of(r);
        check(!s.failed && !s.closed && set != nullptr);
        for (std::uint64_t i = 0; i < set->count; ++i) sum += std::strlen(set->fields[i].name);
    }
    void on_record(irequest* r, std::uint64_t recid, const char* key, const field_value* values,
                   std::uint64_t count, int action) override {
        state& s = of(r);
        check(!s.failed && !s.closed);
        // Table rows come inside a table; a subscription's updates also outside.
        check(s.open || s.subscription);
        reading_events::on_record(r, recid, key, values, count, action);
    }
    void on_text(irequest* r, const char* text) override {
        state& s = of(r);
        check(!s.failed && !s.closed);
        sum += std::strlen(text);
    }
    void on_subscription_notice(irequest* r) override { of(r); }

    std::map<irequest*, state> states;
};

// Session events that read what they are given.
struct session_events : isession_events {
    void on_error(isession*, const server_entry*, int, const char* text) override { sum += std::strlen(text); }
    void on_connecting(isession*, const server_entry*, bool) override {}
    void on_logged_on(isession*, const server_entry*, bool) override {}
    void on_disconnected(isession*) override { ++disconnected; }
    void on_terminated(isession*, int, const char* reason) override { sum += std::strlen(reason); }
    void on_ping(isession*, std::int64_t a, std::int64_t b, std::int64_t c) override {
        sum += static_cast<std::size_t>(a ^ b ^ c) & 1;
    }
    std::size_t sum = 0;
    unsigned disconnected = 0;
};

// One field of every wire kind, two of them keys, and kinds without a decoder.
std::shared_ptr<field_set_definition_impl> every_kind(std::int64_t list_size) {
    auto set = std::make_shared<field_set_definition_impl>();
    field_set_filler filler(*set);
    const std::int32_t kinds[] = {7, 13, 6, 3, 2, 0, 9, 14, 8, 12, 11, 10, 1, 200};
    for (std::size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i) {
        field_info& field = filler.add_field();
        field.wire_kind = kinds[i];
        field.type = static_cast<field_info::field_type>(kinds[i] == 9 || kinds[i] == 13 || kinds[i] == 14 ? 7 : kinds[i]);
        field.size = kinds[i] == 9 ? list_size : 40;
        std::snprintf(field.name, sizeof field.name, "F%zu", i);
        if (i < 2) {
            field.flags = field_info::flag_key;
            filler.add_key(field);
        }
    }
    filler.finish();
    return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t control = data[0];
    const std::size_t sizes_count = (data[1] & 0x0F) + 1u;
    if (size < 2 + sizes_count) return 0;
    const std::uint8_t* sizes = data + 2;
    const std::uint8_t* stream = data + 2 + sizes_count;
    const std::size_t stream_size = size - 2 - sizes_count;

    client_impl& client = shared_client();
    int pair[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    {
        session_events host;
        ordered_events events;
        auto session = std::make_unique<fuzz_session>(client, &host);
        session->socket.assign(boost::asio::ip::tcp::v4(), pair[0]);
        session->logged_on = true;
        session->online = true;

        auto field_set = every_kind(std::int64_t(1) << (control & 0x1F));
        auto make = [&](std::uint64_t id, int format, bool subscribe) {
            auto r = std::make_shared<request_impl>(session->get_io_service(), session.get(), id, "q", format, 0,
                                                    id == logon_id ? nullptr : &events, subscribe);
            if (format == format_table && id != field_set_id && id != logon_id) {
                r->field_set_owner = field_set;
                r->field_set = field_set.get();
            }
            r->awaiting_response = true;
            critical_section::scoped_lock guard(session->requests_lock);
            session->requests[id] = r;
            return r;
        };
        auto logon = make(logon_id, format_table, false);
        {
            critical_section::scoped_lock guard(session->requests_lock);
            session->logon_request = logon;
        }
        session->begin_sync_wait();
        auto table = make(table_id, format_table, false);
        table->auto_destroy = (control & 0x40) != 0;
        auto awaiting = make(field_set_id, format_table, false);
        awaiting->awaiting_field_set = true;
        awaiting->field_set_key = "q#fs";
        auto subscription = make(subscription_id, format_table, true);
        subscription->unsubscribe_sent = (control & 0x20) != 0;
        subscription->postponed_unsubscribe = (control & 0x80) != 0;
        events.states[subscription.get()].subscription = true;
        make(xml_id, format_xml, false);
        make(news_id, format_text, false);
        // Sizes the subscription's record storage, as its table reply would.
        {
            std::uint8_t empty_table[] = {0x00, 0x80, 0x80};
            session->reply_status.request = subscription;
            message_buffer msg(empty_table, sizeof empty_table, sizeof empty_table);
            check(session->on_table_data(session->reply_status, msg));
            session->reply_status.request.reset();
        }

        feed_chunks(
            *session, stream, stream_size, sizes, sizes_count,
            [](std::uint8_t b) { return b < 0xF0 ? b + std::size_t(1) : (b - std::size_t(0xEF)) * 512; },
            [&](std::size_t) {
                std::uint64_t held = 0;
                for (const auto& part : session->message_parts) held += part.second->used;
                check(held <= limits::reassembly_bytes);
                session->terminations = 0;
                // What the session wrote is read off, so that no write blocks.
                std::uint8_t sink[65536];
                while (::recv(pair[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
            });
        check(host.disconnected == 0);  // every write went out

        {
            critical_section::scoped_lock guard(session->requests_lock);
            session->requests.clear();
            session->logon_request.reset();
        }
        session->resubscribe_queue.clear();
        session->destroyed_requests.clear();
        session->dropped_requests.clear();
        session->field_set_cache.clear();
        session->reply_status.request.reset();
    }
    ::close(pair[1]);
    client.get_buffer_pool().purge();
    return 0;
}
