#ifndef QUIB_INTERFACES_H
#define QUIB_INTERFACES_H

#include <cstdint>

#include "quib/export.h"
#include "quib/values.h"

namespace zorv { namespace quib { namespace client {

enum log_level { log_level_debug = 0, log_level_info = 1, log_level_error = 3 };

enum request_format { format_table = 1, format_text = 2, format_xml = 4, format_json = 8 };

// Action of a record delivered through irequest_events::on_record; updates
// carry 0 to 3 from the server, table rows always action_table_row.
enum record_action { action_table_row = 3 };

class iclient;
class isession;
class irequest;
class isnapshot_requester;

// Implemented by the host: receives finished log lines.
class ilogger {
public:
    virtual void log(int level, const char* text) = 0;
    virtual bool is_debug_enabled() = 0;

protected:
    ~ilogger() = default;
};

// Implemented by the host: the session's connection events.
class isession_events {
public:
    virtual void on_error(isession* session, const server_entry* server, int code, const char* text) = 0;
    virtual void on_connecting(isession* session, const server_entry* server, bool reconnect) = 0;
    virtual void on_logged_on(isession* session, const server_entry* server, bool reconnect) = 0;
    virtual void on_disconnected(isession* session) = 0;
    virtual void on_terminated(isession* session, int code, const char* reason) = 0;
    virtual void on_ping(isession* session, std::int64_t ping_turnaround_time,
                         std::int64_t estimated_delay_time, std::int64_t queue_size) = 0;

protected:
    ~isession_events() = default;
};

// Implemented by the host: the results of one request. Pointers passed in
// are valid only during the call.
class irequest_events {
public:
    virtual void on_closed(irequest* request) = 0;
    virtual void on_error(irequest* request, int status, const char* text) = 0;
    virtual void on_table_begin(irequest* request, std::int64_t num_rec, bool table_flag) = 0;
    virtual void on_table_end(irequest* request) = 0;
    virtual void on_subscription_notice(irequest* request) = 0;
    virtual void on_field_set(irequest* request, const field_set_definition_impl* field_set) = 0;
    virtual void on_record(irequest* request, std::uint64_t recid, const char* key,
                           const field_value* values, std::uint64_t numfields, int action) = 0;
    virtual void on_text(irequest* request, const char* text) = 0;

protected:
    ~irequest_events() = default;
};

class irequest {
public:
    virtual ~irequest() {}
    virtual int execute() = 0;
    virtual std::uint64_t get_id() = 0;
    virtual const field_set_definition_impl* get_field_set() = 0;
    virtual const char* get_request() = 0;
    virtual int get_format() = 0;
    virtual int get_conflation() = 0;
    virtual bool get_failed() = 0;
    virtual bool get_subscribe() = 0;
    virtual bool get_table_flag() = 0;
    virtual void set_auto_destroy(bool on) = 0;
    virtual const char* get_last_error() = 0;
};

// Rows of a snapshot table query.
class irecordset {
public:
    virtual const field_set_definition_impl* get_field_set() = 0;
    virtual void rewind() = 0;
    virtual std::uint64_t move_next() = 0;
    virtual bool get_eof() = 0;
    virtual std::uint64_t get_num_records() = 0;
    virtual const quib_variant* get_value(const char* field_name) = 0;
    virtual const quib_variant* get_value(int column) = 0;
    virtual bool get_table_flag() = 0;

protected:
    ~irecordset() = default;
};

// Blocking queries: one request, executed and awaited.
class isnapshot_requester {
public:
    virtual ~isnapshot_requester() {}
    virtual int query_recordset(irecordset** out, const char* request, int timeout) = 0;
    virtual int query_text(const char** out, const char* request, int timeout, int format) = 0;
    virtual const char* get_last_error() = 0;
};

class isession {
public:
    virtual ~isession() {}
    virtual void connect() = 0;
    virtual int create_request(irequest** out, const char* request, int format, bool subscribe,
                               irequest_events* events) = 0;
    virtual int destroy_request(irequest* request) = 0;
    virtual int create_snapshot_requester(isnapshot_requester** out) = 0;
    virtual int destroy_snapshot_requester(isnapshot_requester* requester) = 0;
    virtual void set_connect_timeout(int seconds) = 0;
    virtual void set_request_timeout(int seconds) = 0;
    virtual const char* get_last_error() = 0;
    virtual iclient* get_client() = 0;
    virtual void log(int level, const char* text) = 0;
};

class iclient {
public:
    virtual ~iclient() {}
    virtual int create_session(isession** out, isession_events* events, const char* address,
                               const char* user, const char* password, int no_resubscribe,
                               int reconnect_interval, const proxy_settings* proxy) = 0;
    virtual int create_session(isession** out, isession_events* events, const char* address,
                               const char* user, const char* password,
                               const proxy_settings* proxy) = 0;
    virtual int destroy_session(isession* session) = 0;
    virtual void set_logger(ilogger* logger) = 0;
    virtual std::uint64_t get_message_count() = 0;
    virtual std::uint64_t get_record_count() = 0;
    virtual std::uint64_t get_field_count() = 0;
    virtual std::uint64_t get_connect_count() = 0;
    virtual std::uint64_t get_request_count() = 0;
    virtual std::uint64_t get_average_update_size() = 0;
    virtual const char* get_last_error() = 0;
    virtual void set_use_milliseconds(bool on) = 0;
    virtual bool is_session_active(isession* session) = 0;
};

// The host's entry point: creates and destroys clients.
class QUIB_API client_factory {
public:
    iclient* create_client();
    void destroy_client(iclient* client);
    void get_version(char* buf, int len);
    client_factory& operator=(const client_factory& other);
    client_factory& operator=(client_factory&& other);
};

}}}

#endif
