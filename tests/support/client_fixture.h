#ifndef QUIB_TESTS_SUPPORT_CLIENT_FIXTURE_H
#define QUIB_TESTS_SUPPORT_CLIENT_FIXTURE_H

// A host that drives a client from the factory through real sockets to the
// protocol test server: the fixture of the end-to-end tests.
//
//   TEST_F(client_fixture, ...) {
//       const stop_at_exit stopper{this};
//       server.on_message(...);
//       isession* s = open_session();
//       irequest* r = create(s, "Quotes", format_table);
//   }

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quib/quib.h"
#include "support/recording_host.h"
#include "support/server_messages.h"
#include "support/test_server.h"

namespace zorv { namespace quib { namespace test_support {

using client::client_factory;
using client::field_info;
using client::field_value;
using client::iclient;
using client::irequest;
using client::isession;
using client::quib_variant;
namespace t = zorv::quib::test_support;

// A value as the host sees it, independent of the local time zone.
inline std::string describe(const field_value& v) {
    std::string out = std::string(v.field != nullptr ? v.field->name : "?") + "=";
    const quib_variant& q = v.value;
    if (q.is_null) return out + "null";
    auto stamp = [&](const char* type) {
        return out + type + ":" + std::to_string(q.value.i64) + (q.milliseconds ? "ms" : "s");
    };
    switch (q.type) {
    case field_info::type_bool: return out + "bool:" + (q.value.b ? "true" : "false");
    case field_info::type_int16: return out + "int16:" + std::to_string(q.value.u16);
    case field_info::type_int32: return out + "int32:" + std::to_string(q.value.i32);
    case field_info::type_double: {
        char text[64];
        std::snprintf(text, sizeof text, "%.10g", q.value.d);
        return out + "double:" + text;
    }
    case field_info::type_string: return out + "string:" + (q.value.s != nullptr ? q.value.s : "");
    case field_info::type_datetime: return stamp("datetime");
    case field_info::type_time: return stamp("time");
    case field_info::type_date: return stamp("date");
    default: return out + "type " + std::to_string(static_cast<int>(q.type));
    }
}

// Records every record with its typed values, besides what the recording
// host keeps, as "recid key aACTION {NAME=type:value; ...}".
class typed_host : public t::recording_host {
public:
    void on_record(irequest* request, std::uint64_t recid, const char* key, const field_value* values,
                   std::uint64_t numfields, int action) override {
        std::string line = std::to_string(recid) + " " + (key != nullptr ? key : "") + " a" + std::to_string(action) +
                           " {";
        for (std::uint64_t i = 0; i < numfields; ++i) line += (i != 0 ? "; " : "") + describe(values[i]);
        line += "}";
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.emplace_back(request, std::move(line));
        }
        t::recording_host::on_record(request, recid, key, values, numfields, action);
    }

    std::vector<std::string> records_of(const void* source) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_)
            if (r.first == source) out.push_back(r.second);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<const void*, std::string>> records_;
};

// Answers "Sync..." requests with their query as an XML text. A host that
// has its on_text knows that everything the server sent before has been
// handled: one connection, handled in order.
inline bool answer_sync(t::connection& c, const t::client_message& m) {
    if (m.kind != t::client_kind::request || m.request.query.compare(0, 4, "Sync") != 0) return false;
    c.send(t::text_reply(m.request.reqid, m.request.query));
    return true;
}

class client_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        client = factory.create_client();
        ASSERT_NE(client, nullptr);
        client->set_logger(&host);
    }

    void TearDown() override {
        stop();
        for (const std::string& error : server.errors()) ADD_FAILURE() << error;
    }

    // Ends the client and the server's connections: after it no handler or
    // hook runs, so what a test's handler uses may go.
    void stop() {
        if (client == nullptr) return;
        for (isession* s : sessions) client->destroy_session(s);
        sessions.clear();
        factory.destroy_client(client);
        client = nullptr;
        host.set_hook(nullptr);
        server.on_message(nullptr);
        server.close_all();
    }

    // Declared after the state of a test's handler, so that however the test
    // ends, the handler has stopped before that state goes.
    struct stop_at_exit {
        client_fixture* fixture;
        ~stop_at_exit() { fixture->stop(); }
    };

    isession* open_session(int reconnect_interval = -1) {
        isession* s = nullptr;
        EXPECT_EQ(client->create_session(&s, &host, server.address().c_str(), "user", session_password.c_str(), 0,
                                         reconnect_interval, nullptr),
                  0);
        if (s == nullptr) return nullptr;
        sessions.push_back(s);
        s->connect();
        return s;
    }

    irequest* create(isession* s, const char* text, int format, bool subscribe = false) {
        irequest* out = nullptr;
        EXPECT_EQ(s->create_request(&out, text, format, subscribe, &host), 0);
        return out;
    }

    std::vector<std::string> names_of(const void* source) const {
        std::vector<std::string> out;
        for (const auto& e : host.events())
            if (e.source == source) out.push_back(e.name);
        return out;
    }

    std::vector<t::recorded_event> events_of(const void* source, const std::string& name) const {
        std::vector<t::recorded_event> out;
        for (const auto& e : host.events(name))
            if (e.source == source) out.push_back(e);
        return out;
    }

    bool wait_event(const void* source, const std::string& name, std::size_t n,
                    milliseconds timeout = milliseconds(10000)) const {
        return host.wait_until(
            [&](const std::vector<t::recorded_event>& events) {
                std::size_t seen = 0;
                for (const auto& e : events)
                    if (e.source == source && e.name == name) ++seen;
                return seen >= n;
            },
            timeout);
    }

    // Executes a "Sync" text request and waits for its answer.
    void sync(irequest* request) {
        const std::size_t before = events_of(request, "on_text").size();
        ASSERT_EQ(request->execute(), 0);
        ASSERT_TRUE(wait_event(request, "on_text", before + 1));
    }

    std::string session_password = "pw";
    t::test_server server;
    typed_host host;
    client_factory factory;
    iclient* client = nullptr;
    std::vector<isession*> sessions;
};

}}}

#endif
