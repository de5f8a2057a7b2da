#ifndef QUIB_INTERFACES_H
#define QUIB_INTERFACES_H

// The client, session, request and snapshot interfaces, and the three that a
// host implements (ilogger, isession_events, irequest_events).
//
// Ownership: the host owns the client_factory, its ilogger and its event
// objects; the library never copies or deletes them, so each must stay alive
// until the destroy of the object that calls it has returned. Everything else
// is created and destroyed through the object that made it: clients through
// client_factory, sessions through iclient, requests and snapshot requesters
// through isession.
//
// Status codes: operations returning int give 0 on success or a status_code
// (status.h), and keep the failure's text for that object's get_last_error
// (but for isession::destroy_request's 8, which leaves it as it was).
//
// Threads: the library runs a pool of worker threads per client (two at
// first, growing with the number of sessions up to one more than the number
// of processors), a thread per reconnection and one per connection loop
// that connect() starts from a host thread or from one of the session's own
// network events (when no thread can be started, a worker runs the loop).
// Event calls arrive on those threads or, where noted, on the host thread
// that made the call. For one session:
//   - its network events (replies and updates, request time-outs, on_ping,
//     on_terminated, the -1 errors, and on_disconnected when reading or the
//     inactivity time-out finds the connection lost) come one at a time;
//   - a connection attempt's events (on_connecting, on_logged_on, its
//     on_error, the on_disconnected that follows a failed reconnection's
//     on_error, and the on_disconnected of a connection lost while
//     on_logged_on runs, which comes once on_logged_on has returned) come
//     on the connection loop's thread (one of its own when connect() was
//     called from a host thread or from the session's network events, else
//     the worker that called it; a worker when no thread could be started)
//     or the reconnection's thread, one attempt after the other, and may
//     run while network events are delivered: an on_ping just after
//     on_logged_on, an on_terminated during a log-on. After such a loss,
//     execute gives 5 "Not logged in" at once, before that on_disconnected
//     comes;
//   - calls made on a host thread are serialised with neither.
//
// Inside an event call (of isession_events or irequest_events) a host may
// create, execute and destroy requests, destroy the session, log and use the
// get_ calls. A destroy made there waits for the calls of what it destroys
// that are under way on other threads: a request's own calls, or for a
// session every call of it and of its requests (never the call it is made
// from). The library holds nothing across an event call that such a call
// could be waiting for, so that wait ends when those calls return. The host
// must not:
//   - run a snapshot query on that session (refused with 1, see
//     isnapshot_requester), nor call client_factory::destroy_client;
//   - let two calls under way at once on different threads each destroy
//     what the other belongs to: request A's on_field_set destroying B while
//     B's on_record destroys A (or the session), or two calls destroying the
//     session, never return, since each destroy waits for the other call;
//   - wait in a call, by its own means, for a call on another thread that
//     destroys what the waiting call belongs to.
// ilogger's calls are not event calls: see ilogger::log.
//
// Shutdown order: destroy requests and snapshot requesters, then sessions,
// then the client. Skipping a step is safe: destroy_session takes the
// session's requests and requesters with it, destroy_client what is left of
// its sessions; only the on_closed calls of those requests are not made
// (but for requests with auto-destroy).

#include <cstdint>

#include "quib/export.h"
#include "quib/values.h"

namespace zorv { namespace quib { namespace client {

enum log_level { log_level_debug = 0, log_level_info = 1, log_level_error = 3 };

// Result of a request: records of a field set (table) or one text. Any value
// other than text, xml and json is sent and delivered as a table.
enum request_format {
    format_table = 1,
    format_text = 2,  // headline and body of the news document, as one text
    format_xml = 4,   // the server's text as it came
    format_json = 8   // the server's text as it came
};

// Action of a record delivered through irequest_events::on_record. Table
// rows always carry action_table_row. Updates carry the server's action, 0
// to 3, unchanged: the library gives 0 to 2 no meaning of its own (the
// service defines them), and an update may carry 3 too, so a host tells table
// rows from updates by on_table_begin and on_table_end, not by the action.
enum record_action { action_table_row = 3 };

class iclient;
class isession;
class irequest;
class isnapshot_requester;

// Implemented by the host: receives finished log lines of one client. Set it
// with iclient::set_logger.
class ilogger {
public:
    // One line without a line break; text is valid during the call only.
    // Called on whatever thread logs (worker, reconnect or host thread), one
    // line at a time per client under the client's lock, which a call back
    // into the library from here on the same thread does not block on. A
    // line may be written while the library holds locks of its own: from
    // here call no more than isession::log; create, execute, query or
    // destroy nothing.
    // level: log_level (the library's own lines use 0, 1 and 3; a host line
    // passed through isession::log keeps its level). An exception thrown
    // here reaches the library call that logged: do not throw.
    virtual void log(int level, const char* text) = 0;
    // Asked once per debug line, on any thread and outside the lock (so at
    // the same time as log() on another thread); false drops the line.
    virtual bool is_debug_enabled() = 0;

protected:
    ~ilogger() = default;
};

// Implemented by the host: the connection events of a session. Calls arrive
// on a worker thread, on the thread of a connection loop or a reconnection,
// or on a host thread whose write failed (on_disconnected then comes from
// inside that host call). server points to the entry of the address list
// concerned (null where none is); it and text are valid during the call
// only. Once iclient::destroy_session returns, no call of these is made
// again.
class isession_events {
public:
    // A failed connection attempt: 1 its hello or log-on could not be
    // written, 2 "Login message too long" or "Invalid proxy type", 3 connect
    // or log-on (the server's refusal text, "Login failed", "no response
    // (login N)", ...), 4 proxy, 7 "Timeout", 9999 "Unhandled exception".
    // The final failure of a connection loop: 3 "Connect failed to any of
    // the servers". A request's time-out: 7 "Timeout". A failed write, one
    // that passed its deadline included, gives no call here: on_disconnected
    // only, and 1 to the call that wrote ("Write failed" when the deadline
    // passed). But a request's time-out, armed by execute before its write
    // and no longer than the write's deadline, runs out no later than that
    // deadline: a request whose write passes it normally gets its 7
    // "Timeout" here as well (unless the connection's end cancels the
    // time-out first). -1: a server hello of another protocol ("Unknown server
    // protocol", "Unsupported server protocol version"), a broken frame
    // stream ("Protocol error: ..."), no data for 20 s ("Inactivity
    // timeout").
    virtual void on_error(isession* session, const server_entry* server, int code, const char* text) = 0;
    // Before each connection attempt; reconnect is false until the first
    // log-on after isession::connect, true for the reconnections after it.
    virtual void on_connecting(isession* session, const server_entry* server, bool reconnect) = 0;
    // After each successful log-on; requests may be executed from now on.
    // With reconnect true, on a session created with no_resubscribe 0, the
    // subscriptions the host has executed are being resubscribed by the
    // library, but for one the host executes again here (or before the
    // library reaches it), which goes out once; every one-off request was
    // dropped by the disconnection without a call, and the library runs none
    // of them again: the host executes it again from here on (its reply then
    // reaches it), or destroys it (8). With no_resubscribe non-zero nothing
    // was dropped and nothing is resubscribed: every request got on_closed at
    // the disconnection and stays until the host executes it again or
    // destroys it (which calls on_closed once more).
    virtual void on_logged_on(isession* session, const server_entry* server, bool reconnect) = 0;
    // Once per lost connection (read failure, peer close, inactivity, failed
    // or timed-out write), however many of these notice the loss; and once
    // after the on_error of each reconnection attempt that fails, which ends
    // in a disconnection of its own. The attempts of the loop that connect()
    // starts report on_error only, but a connection such an attempt made and
    // lost during its log-on wait (closed by the server, or ended by the
    // connect or inactivity time-out) is reported with on_disconnected before
    // the attempt's on_error (the first such loss until the next log-on); a
    // connection lost as its log-on is accepted fails its attempt so (3 "no
    // response (login N)"), without on_logged_on. A loss while on_logged_on
    // runs is reported once it has returned. Never for a session being
    // destroyed. From this call until the next on_logged_on, execute and
    // snapshot queries fail at once with 5 "Not logged in" and write
    // nothing; destroying a subscription meanwhile removes it at once (the
    // server holds none for it).
    virtual void on_disconnected(isession* session) = 0;
    // The server ended the session (its code, and "Session terminated,
    // reason: " with its text) or logged it off (0 and ""). A termination
    // ends the connection with the next data the server sends or when it
    // closes it (at the latest by the inactivity time-out): on_disconnected
    // follows, then a reconnection when the session has a reconnect
    // interval. A log-off leaves the connection as it is; during a log-on it
    // fails the log-on with 3 "Login failed".
    virtual void on_terminated(isession* session, int code, const char* reason) = 0;
    // Each ping of the server, after the library answered it. The three
    // numbers are the server's, passed on unchanged (0 where the ping has
    // none); the library gives them no unit of its own: the service's
    // documentation gives theirs.
    virtual void on_ping(isession* session, std::int64_t ping_turnaround_time,
                         std::int64_t estimated_delay_time, std::int64_t queue_size) = 0;

protected:
    ~isession_events() = default;
};

// Implemented by the host: the results of one request. Replies and updates
// arrive on worker threads, serialised per session; on_field_set of a cached
// field set arrives on the thread that calls irequest::execute (before it
// returns) or on a reconnection's thread, so it may overlap an update of the
// same request. A destroy calls on_closed on its own thread (for
// auto-destroy: the one that handles the reply, or closes the session) once
// every call of the request's under way on another thread has returned, and
// after it no call of these is made again from any thread, but the one
// on_error that a refused auto-destroy request still gets (below); from
// inside this request's own call, the destroy does not wait for itself, and
// a session's close does not wait for a call that destroys the session
// meanwhile (that call runs on past on_closed).
// Pointers passed in are valid only during the call.
//
// Order for one execution: table formats get on_field_set, then
// on_table_begin, on_record per row (action_table_row), on_table_end; other
// formats one on_text. A subscription then gets on_record per updated record
// (action 0 to 3 from the server) and on_subscription_notice, until it is
// destroyed. A server error gives on_error in place of the data; the request
// time-out gives no call here but isession_events::on_error with 7 (also for
// a request destroyed before its reply came; none once its reply or error
// status has come).
//
// When the host may free an events object (or stop serving it):
// - a request the host destroys: once isession::destroy_request has
//   returned (also when it returned 8 for a request a disconnection dropped);
// - a request with auto-destroy (irequest::set_auto_destroy): after its
//   last event, which is on_closed when the request was answered with data,
//   or when it is closed with its session; when the server refused it or
//   its reply could not be read, on_closed comes first and one on_error
//   follows it as the last event. Inside on_closed, get_failed() is true in
//   that case (and also for a request whose time-out ran out before its
//   session closed, which gets no on_error: keep such an object until the
//   session is destroyed);
// - in every case, once the session has been destroyed.
class irequest_events {
public:
    // The request is being destroyed (first thing in destroy_request), or a
    // disconnection closed it: a request with auto-destroy always (it goes),
    // and every request of a session that reconnects without resubscribing
    // (no_resubscribe non-zero; it stays, see isession_events::on_logged_on).
    virtual void on_closed(irequest* request) = 0;
    // The server refused the request: its status value (not a status_code)
    // and its text ("" when it sent none). Or its reply could not be read, or
    // passed one of the bounds of the README's Limits table: -1 and
    // "Protocol error: ..." (the connection stays). Or a table request
    // whose field set has come could not be sent, being over 1000 bytes
    // while no id of the multi-part form was free: 1 "No message id free
    // for a multi-part message" (see irequest::execute). The request is
    // marked failed and gets nothing more until executed again.
    virtual void on_error(irequest* request, int status, const char* text) = 0;
    // A table starts: the record count it announces and its table flag. The
    // count is the low 32 bits of the server's, read as signed: a count over
    // 2^31 - 1 arrives cut, and may be negative.
    virtual void on_table_begin(irequest* request, std::int64_t num_rec, bool table_flag) = 0;
    virtual void on_table_end(irequest* request) = 0;
    virtual void on_subscription_notice(irequest* request) = 0;
    // The fields of the records to come, just before the request is sent.
    // The definition stays valid while the request exists.
    virtual void on_field_set(irequest* request, const field_set_definition_impl* field_set) = 0;
    // One record: numfields values, each with its field (values[i].field),
    // in the order the server sent them: a row or update may carry only some
    // fields. key is the record's key fields joined by "/", kept per recid.
    // values and key are overwritten by the next record: copy what you keep
    // (quib_variant copies deeply).
    virtual void on_record(irequest* request, std::uint64_t recid, const char* key,
                           const field_value* values, std::uint64_t numfields, int action) = 0;
    // The text of a text, XML or JSON request.
    virtual void on_text(irequest* request, const char* text) = 0;

protected:
    ~irequest_events() = default;
};

// One named query or subscription of a session, from isession::create_request
// until isession::destroy_request; the pointer is not used after that.
class irequest {
public:
    virtual ~irequest() {}  // the library's: use isession::destroy_request
    // Sends the request (a table format fetches its field set first unless the
    // session has it), arms the session's request time-out and returns; the
    // results come through irequest_events. Does not wait for the reply, but
    // writes on the calling thread (bounded by the request time-out). May be
    // called again to re-run the request, also while an earlier reply is
    // still on its way: each execution's reply is read as its own. 5 "Not
    // logged in" (before the first log-on, and from on_disconnected until the
    // next on_logged_on; nothing is sent), 2 "Too long query" (over 61440
    // characters), 1 on a write failure, which loses the connection, 1 "No
    // message id free for a multi-part message" (a request of over 1000
    // bytes while every id of the multi-part form, 0 to 16383, is taken by
    // the session's requests and held ids; the connection stays). After
    // "No message id free" nothing was sent and no time-out follows. After
    // 2 nothing was sent either, but the request's time-out is armed: unless
    // the request is executed again or its connection ends first, it fails
    // the request (get_failed true) and gives isession_events::on_error 7
    // "Timeout" once the request time-out has passed. A request destroyed
    // on another thread while it executes, or inside its own on_field_set,
    // sends nothing more, but for a subscription: its sending under way
    // still goes out while an earlier sending of it on this connection is
    // unanswered, and its unsubscription follows once the server has
    // answered what of it went out (see get_id). A request goes out only
    // with the field set of the connection it goes out on: when the
    // connection is lost and the session logs on again while the host is in
    // its on_field_set, it asks the new connection for its field set (one
    // more on_field_set), unless the reconnection dropped it (5 "Not logged
    // in", nothing sent) or subscribed it again (nothing more sent). The
    // library never runs a one-off
    // request again by itself: one that a disconnection dropped (with a
    // reconnect interval and no_resubscribe 0, every one-off request,
    // answered or not) runs again only when the host calls this after
    // on_logged_on(reconnect true); its reply then reaches it.
    virtual int execute() = 0;
    // Request id on the wire, unique among the session's live requests.
    // Ids are used again, but a reply or an update reaches only the request
    // it was sent for: the id of a destroyed request goes back to the pool
    // only once nothing more can come for it on the connection it was used
    // on: every answer it is owed there has come (for a subscription, the
    // answers to its subscriptions and the acknowledgement of its
    // unsubscription), or that connection has ended. A reply that comes
    // after its request was destroyed, or after its time-out failed it,
    // reaches no request. A destroyed subscription is unsubscribed once the
    // server has answered it (at once when it has, also after its
    // time-out), and the updates the server sends until it acknowledges
    // reach no request either. So do not match events to requests by id
    // across a destroy: use the irequest pointer.
    virtual std::uint64_t get_id() = 0;
    // The field set of the last sending; null before one. Valid while the
    // request exists.
    virtual const field_set_definition_impl* get_field_set() = 0;
    // The text; after execute, without its "quib:" prefix and format suffix.
    // Valid until the next execute or the destroy.
    virtual const char* get_request() = 0;
    virtual int get_format() = 0;
    virtual int get_conflation() = 0;  // always 0
    // The last execution failed: a server error or the request time-out.
    virtual bool get_failed() = 0;
    virtual bool get_subscribe() = 0;
    // Table flag of the last table reply; false before one.
    virtual bool get_table_flag() = 0;
    // Destroy the request by itself once its reply is handled (and when the
    // session closes), with on_closed; the host must then not destroy it or
    // use it after its on_closed. See irequest_events for when its events
    // object may go. Throws quib_exception_invalid_parameter (2) for a
    // subscription.
    virtual void set_auto_destroy(bool on) = 0;
    // Text of the last failed execute, "" after a success; valid until the
    // next execute.
    virtual const char* get_last_error() = 0;
};

// Rows of the last table query of a snapshot requester: the requester itself
// seen as rows. A cursor walks them: rewind, then get_eof / get_value /
// move_next. Valid until the next query_recordset of the same requester or
// its destroy; the host never deletes it. Read it on one thread at a time.
class irecordset {
public:
    // Valid as long as the recordset.
    virtual const field_set_definition_impl* get_field_set() = 0;
    virtual void rewind() = 0;
    // Advances the cursor; gives the new row number.
    virtual std::uint64_t move_next() = 0;
    virtual bool get_eof() = 0;
    // Rows announced by the table (rows that no record reached hold nulls).
    virtual std::uint64_t get_num_records() = 0;
    // The cell of the current row by exact field name (the first field of
    // that name), or by column (the field's index). Null for an unknown name,
    // a column out of range or a cursor at the end. Valid as long as the
    // recordset.
    virtual const quib_variant* get_value(const char* field_name) = 0;
    virtual const quib_variant* get_value(int column) = 0;
    virtual bool get_table_flag() = 0;

protected:
    ~irecordset() = default;
};

// Blocking queries: each runs one request on the session, waits for its reply
// on the calling thread, destroys the request and hands out the result.
// Queries through one requester run one after the other; through different
// requesters side by side.
//
// A query returns 0 only when its reply arrived whole. Otherwise, with the
// text in get_last_error:
//   7 "Timeout"        its own time-out passed first, or the session's
//                      request time-out fired for its request;
//   the server's error status and text, at once (a status of 0 gives 1);
//   6 "Disconnected: <reason>" the connection was lost, at once;
//   -1 and a "Protocol error: ..." text when its reply could not be read;
//   the code and text of the request's creation or execution, at once (for
//                      example 5 "Not logged in"; after 2 "Too long query"
//                      the request's time-out still runs, and
//                      isession_events::on_error gets its 7 "Timeout");
//   2                  a negative time-out or a null request text;
//   1 "Snapshot requester call from callback not allowed"
//                      called from inside an event call of this session on
//                      the same thread;
//   1 "Session no longer active" the session or the client was destroyed
//                      meanwhile (at once);
//   1 "Snapshot requester destroyed" the requester was destroyed meanwhile.
// It blocks at most the smaller of its time-out (seconds) and the session's
// request time-out, plus the time to send its request (itself bounded by
// the request time-out). After a failure *out is not written and the
// recordset is empty.
class isnapshot_requester {
public:
    virtual ~isnapshot_requester() {}  // the library's: use isession::destroy_snapshot_requester
    // A table query; *out receives this requester's irecordset, rewound. The
    // values and texts of its rows are bounded at 128 MiB: past it the query
    // fails with -1 "Protocol error: too much data for a recordset".
    virtual int query_recordset(irecordset** out, const char* request, int timeout) = 0;
    // A text query in format (format_text, format_xml or format_json); *out
    // receives the text, valid until the next query_text of this requester or
    // its destroy.
    virtual int query_text(const char** out, const char* request, int timeout, int format) = 0;
    // Text of the last failed query, "" after a success.
    virtual const char* get_last_error() = 0;
};

// One logical connection to the service over a list of servers, from
// iclient::create_session until iclient::destroy_session. The session tries
// the servers in order, logs on, keeps the connection alive with the
// server's pings (no data for 20 s is a disconnection), and reconnects when
// given a reconnect interval.
class isession {
public:
    virtual ~isession() {}  // the library's: use iclient::destroy_session
    // Starts connecting: tries each server of the list in turn (resolve, TCP
    // connect, proxy, hello, log-on) until one logs on. Called from a host
    // thread it returns at once and the attempt runs on a library thread;
    // results come as on_connecting, on_logged_on or on_error. Ignored while
    // the session is connected or logging on, and while a connection loop or
    // a reconnection is under way, also when called from inside their event
    // calls. A loop is under way until it has closed its last attempt, after
    // that attempt's on_error has returned. After a loop that failed on every
    // server (no reconnect interval), calling it again from a host thread
    // starts a new loop: the host's retry. A call that comes while the loop
    // is still ending is ignored: no on_connecting follows it.
    virtual void connect() = 0;
    // Creates a request without sending it; no connection is needed yet.
    // request: the request name, optionally with a "quib:" prefix,
    // "?options", and a ";text", ";xml" or ";json" suffix (the format is this
    // argument, not the suffix). format: request_format. subscribe: keep
    // receiving updates until destroyed. events: the host's, must outlive
    // the request.
    virtual int create_request(irequest** out, const char* request, int format, bool subscribe,
                               irequest_events* events) = 0;
    // Calls on_closed on this thread, as the request's last event (a call of
    // its events under way on another thread has returned first), then
    // removes a one-off request or unsubscribes a subscription; a subscription while the session is not
    // logged on (before the first log-on, or between on_disconnected and the
    // next on_logged_on) is removed at once without an unsubscription. 8
    // when the request is not this session's, was destroyed already, or was
    // dropped by a disconnection and not executed again (no on_closed then);
    // this 8 leaves get_last_error as it was. See irequest_events for what it
    // waits for.
    virtual int destroy_request(irequest* request) = 0;
    // A requester for blocking queries on this session; the session's
    // destroy takes it along if the host does not destroy it first. 0; with
    // out null the requester is made and kept by the session only.
    virtual int create_snapshot_requester(isnapshot_requester** out) = 0;
    // Destroys a requester (null: nothing, 0), with the same guarantee as
    // destroy_request. A query of it under way on another thread ends with 1
    // "Snapshot requester destroyed"; the destroy returns once it has left.
    // 0, or 8 "Snapshot requester not found" for a requester that is not
    // this session's or was destroyed already.
    virtual int destroy_snapshot_requester(isnapshot_requester* requester) = 0;
    // Whole connection attempt per server: resolve, connect, proxy, hello and
    // log-on. Seconds, default 30; applies from the next attempt.
    virtual void set_connect_timeout(int seconds) = 0;
    // Time for a reply to each request and to the log-on, and the deadline of
    // every socket write (a write that cannot finish in it is a
    // disconnection). Seconds, default 60; applies to requests executed
    // afterwards. Destroyed sessions are kept this long plus 15 s (at least
    // 45 s) before they are freed.
    virtual void set_request_timeout(int seconds) = 0;
    // Text of the last failed create_*/destroy_*, "" after a success (a
    // destroy_request that returns 8 leaves it as it was); valid until the
    // next of those calls.
    virtual const char* get_last_error() = 0;
    // The client that created the session.
    virtual iclient* get_client() = 0;
    // Passes a host line to the client's logger unchanged, at the given level.
    virtual void log(int level, const char* text) = 0;
};

class iclient {
public:
    virtual ~iclient() {}  // the library's: use client_factory::destroy_client
    // Parses address (see the address list syntax in the guide: entries
    // "[service@]host:port" joined by ";", IPv6 literals in brackets) and
    // creates a session without connecting it. user and password go to
    // every server of the list; the password leaves the process only as the
    // log-on digest. no_resubscribe: non-zero keeps subscriptions down after
    // a reconnection, and every request stays through it, told by on_closed
    // (see isession_events::on_logged_on). reconnect_interval: seconds
    // between reconnection attempts, below 1 for none. proxy: null for a
    // direct connection; it is copied. events: the host's, must outlive the
    // session. 2 "Invalid address", "Too long service name" or "Invalid
    // port" for a bad list.
    virtual int create_session(isession** out, isession_events* events, const char* address,
                               const char* user, const char* password, int no_resubscribe,
                               int reconnect_interval, const proxy_settings* proxy) = 0;
    // The same with resubscription on and no reconnection.
    virtual int create_session(isession** out, isession_events* events, const char* address,
                               const char* user, const char* password,
                               const proxy_settings* proxy) = 0;
    // Detaches the session's events and closes its connection; its requests
    // and requesters go with it. Once it returns no isession_events or
    // irequest_events call of that session is made again (a call under way on
    // another thread is waited for; from inside the session's own call it
    // does not wait for itself). The object is freed later by the client: do
    // not use the pointer again. Returns 0 (also for null).
    virtual int destroy_session(isession* session) = 0;
    // The sink of this client's log lines; null switches logging off. The
    // first call logs "API version: ...". Once it returns, no call into the
    // previous logger is under way (it waits for an is_debug_enabled() call
    // on another thread to return; one on the calling thread is its own).
    virtual void set_logger(ilogger* logger) = 0;
    // Process-wide counters of every client, never reset: data messages
    // (table replies and updates), records and fields received, connections
    // made, requests executed. Connections and requests count at once; what
    // a session receives is added when the session next reads from the
    // server after one of its one-second ticks, so a finished reply shows
    // only once more data (another reply, an update or a ping) has come a
    // tick or more after it, and never when the session is destroyed first.
    virtual std::uint64_t get_message_count() = 0;
    virtual std::uint64_t get_record_count() = 0;
    virtual std::uint64_t get_field_count() = 0;
    virtual std::uint64_t get_connect_count() = 0;
    virtual std::uint64_t get_request_count() = 0;
    // Average payload bytes of the update messages received, 0 before one.
    virtual std::uint64_t get_average_update_size() = 0;
    // Text of the last failed create_session/destroy_session, "" after a
    // success; valid until the next of those calls.
    virtual const char* get_last_error() = 0;
    // Date-time and time values decoded from now on count milliseconds, not
    // seconds, since 1970 (and quib_variant::to_string shows them).
    virtual void set_use_milliseconds(bool on) = 0;
    // True while the session is this client's and not destroyed; the pointer
    // is only compared.
    virtual bool is_session_active(isession* session) = 0;
};

// The host's entry point: creates and destroys clients. It has no state: any
// factory object serves, copies included.
class QUIB_API client_factory {
public:
    client_factory() = default;
    client_factory(const client_factory&) = default;
    // A new client with two worker threads and its one-second tick; no
    // connection yet.
    iclient* create_client();
    // Closes every session's connection, stops timers and connection
    // attempts, makes snapshot queries under way return with a failure, then
    // waits for the client's threads and frees the client and what is left
    // of its sessions. A worker inside a host callback is waited for until
    // the callback returns (with a level-3 log line if that takes longer
    // than 10 s). Never call it from inside a callback. Null is ignored.
    void destroy_client(iclient* client);
    // The version text, truncated to len - 1 characters and terminated.
    void get_version(char* buf, int len);
    client_factory& operator=(const client_factory& other);
    client_factory& operator=(client_factory&& other);
};

}}}

#endif
