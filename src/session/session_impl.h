#ifndef QUIB_SESSION_SESSION_IMPL_H
#define QUIB_SESSION_SESSION_IMPL_H

// One logical connection to the service. The class is declared here once;
// its member functions are defined in one file per stage:
//   session_impl.cpp     construction, destruction, the isession slots, events
//   frames.cpp           frame parser, reassembly, writing
//   connection.cpp       connection loop, hello and log-on
//   proxy.cpp            proxy negotiation
//   dispatch.cpp         message dispatch and control messages
//   replies.cpp          replies, error statuses and notices of requests
//   requests.cpp         request execution and bookkeeping
//   fields.cpp           field sets, field decoding, record keys
//   data.cpp             table replies, updates, text replies
//   life.cpp             read loop, tick, disconnect, close, reconnect
//   snapshots.cpp        snapshot requesters

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/thread.hpp>

#include "client/buffer_pool.h"
#include "client/callback_gate.h"
#include "client/critical_section.h"
#include "client/session_base.h"
#include "client/status.h"
#include "client/win32_event.h"
#include "quib/quib.h"
#include "session/id_pool.h"
#include "session/id_table.h"
#include "session/message_buffer.h"
#include "session/string_dictionary.h"

namespace zorv { namespace quib { namespace client {

class client_impl;
class request_impl;
class snapshot_requester_impl;

// Message kinds the client sends.
enum client_message_kind : std::uint8_t {
    kind_logon = 0,
    kind_request = 2,
    kind_subscribe = 3,
    kind_unsubscribe = 4,
    kind_hello = 5,
    kind_pong = 6
};

// Message kinds the server sends.
enum server_message_kind : unsigned {
    kind_logon_response = 0,
    kind_logged_off = 1,
    kind_response = 2,
    kind_subscribe_response = 3,
    kind_unsubscribed = 4,
    kind_session_terminated = 5,
    kind_reset = 6,
    kind_update = 7,
    kind_subscription_notice = 8,
    kind_ping = 9,
    kind_noop = 10,
    kind_server_hello = 11
};

// Frame header bits.
enum frame_bits : std::uint8_t {
    frame_kind_mask = 0x0F,
    frame_long_length = 0x20,
    frame_last_part = 0x40,
    frame_first_part = 0x80,
    frame_filler = 0xFF
};

constexpr std::size_t max_part_size = 1000;
constexpr std::size_t frame_buffer_size = 4096;

// Result slot of the synchronous log-on wait.
struct reply_status;
struct sync_reply {
    bool received = false;
    std::int64_t code = 0;
    std::string text;
    void assign(const reply_status& status);
};

// Status of the reply being dispatched.
struct reply_status {
    std::uint64_t code = 0;
    std::string text;
    std::shared_ptr<request_impl> request;
};

// Builds the frame header of a message from its current size.
void set_frame_header(message_buffer& message, std::uint8_t part_flags, std::uint8_t kind, std::int64_t message_id);

// Texts of the log-on message (connection.cpp): this machine's name, and a
// host text in the process locale's character set converted to UTF-8 (up
// to its first NUL; "" when empty).
std::string get_computer_name();
std::string ansi_to_utf8(const std::string& text);

// Seam for tests: the endpoints a connection attempt tries, in place of
// the resolver's answer for host and port (null: the resolver's).
using endpoint_list = std::vector<boost::asio::ip::tcp::endpoint>;
using resolve_function = endpoint_list (*)(const std::string& host, int port);
void set_resolver_for_tests(resolve_function resolve);

class session_impl : public session_base {
public:
    session_impl(client_impl* client, boost::asio::io_context& io, isession_events* events,
                 const proxy_settings* proxy, int no_resubscribe, int reconnect_interval,
                 const std::vector<server_entry>& servers);
    ~session_impl() override;
    session_impl(const session_impl&) = delete;
    session_impl& operator=(const session_impl&) = delete;

    // isession
    void connect() override;
    int create_request(irequest** out, const char* request, int format, bool subscribe,
                       irequest_events* events) override;
    int destroy_request(irequest* request) override;
    int create_snapshot_requester(isnapshot_requester** out) override;
    int destroy_snapshot_requester(isnapshot_requester* requester) override;
    void set_connect_timeout(int seconds) override;
    void set_request_timeout(int seconds) override;
    const char* get_last_error() override;
    iclient* get_client() override;
    void log(int level, const char* text) override;

    // What the client calls.
    void mark_destroying() override;
    bool close() override;
    std::time_t get_close_time() const override { return close_time.load(std::memory_order_relaxed); }
    void stop_events() override;
    // Shuts a gate of this session's events, with a level-3 line when a host
    // callback keeps it waiting long. in_close: for the close, under
    // close_lock, which stops waiting once another thread waits for that
    // lock: it may be the callback waited for (destroy_session made there),
    // which then runs on past on_closed, though no call starts after it.
    void close_events_gate(callback_gate& gate, bool in_close = false);

    client_impl* get_client_impl() const { return client; }
    // True while the calling thread is inside one of this session's calls
    // into the host's events: a blocking query made there would wait for a
    // reply that this very thread has to deliver. Other threads' callbacks
    // do not count.
    bool is_in_callback() const;
    boost::asio::io_context& get_io_service() { return io_service; }

    // Calls into the host's events under the in-callback rule: skipped while
    // the pointer is null, in_callback raised around the call and lowered
    // also when the host throws.
    template <class Call>
    void call_session_events(Call&& call);
    template <class Call>
    void call_request_events(request_impl& request, Call&& call);
    // The same through a gate that the caller has shut: what a destroy
    // still owes the host.
    template <class Call>
    void call_closed_request_events(request_impl& request, Call&& call);
    // The rule itself, for an events pointer read once by the caller.
    template <class Sink, class Call>
    void call_host(Sink* sink, Call&& call);

    // Log lines of this session: "#<session> " and the formatted text.
    void log_line(int level, const std::string& text);
    // A text that a server or a proxy sent (or that may carry one), as a log
    // line may show it: escaped, with the session's and the proxy's
    // credentials masked. Events still get the text as it came.
    std::string peer_log_text(const std::string& text);

    // ---- Session core (session_impl.cpp; delete_snapshot_requesters: snapshots.cpp) ----
    // Stores the outcome of a status-returning slot as the last error.
    void store_last_error(last_error_slot&& outcome);
    // Deletes the snapshot requesters still registered (the destructor),
    // once their queries have left.
    void delete_snapshot_requesters();
    // Ends the snapshot queries under way with "Session no longer active"
    // and refuses later ones; waits for nothing (mark_destroying, and the
    // client when it goes).
    void stop_queries() override;
    // A failure of a snapshot query's request that reaches no request event:
    // the session's request time-out, a lost connection (request null: every
    // query under way).
    void fail_snapshot_queries(const irequest* request, int code, const std::string& text);

    // ---- Frames (frames.cpp) ----
    void parse_frames(const std::uint8_t* data, std::size_t n);
    // Ask the processor to fetch the request state of the update frames
    // that lie whole in the chunk being parsed before they are handled, a
    // batch of up to prefetch_batch frames at a time, a batch ahead. Called
    // with the frame that comes next once the frames reach prefetch_mark.
    void prefetch_updates(const std::uint8_t* next, const std::uint8_t* end);
    // Warms the state of the batch that starts at from; returns where the
    // frames it looked at end.
    const std::uint8_t* warm_batch(const std::uint8_t* from, const std::uint8_t* end);
    static constexpr std::size_t prefetch_batch = 8;
    void on_frame(const std::uint8_t* payload, std::size_t n);
    // Called each time a message under reassembly gets a new or a larger block.
    static inline std::atomic<void (*)()> reassembly_block_allocated_for_tests{nullptr};
    // Who writes: the requests of a logged-on session, or the connection
    // itself (the attempt's hello and log-on, the answer to a ping).
    enum class write_origin { logged_on, connection };
    // What a request's message is to the server's answers that it owes.
    enum class message_role { request_proper, field_set, unsubscription };
    // What became of a write that did not fail.
    enum class write_result {
        sent,
        skipped,  // its request has left the map or is being unsubscribed
        stale,    // not the connection it was meant for (only_on)
    };
    // Throws 5 "Not logged in" for a request while the current connection
    // has not logged on, without touching the socket; throws 1 when the
    // write fails, which loses the connection. request: the message is
    // that request's, in role, counted as owing an answer on the
    // connection it goes out on. disconnect_owed: for a writer under a lock
    // that no host call may run under; the failure's on_disconnected is then
    // left to it (set true), made once it has let go (tell_disconnected).
    // only_on: when not 0, the message goes out only on the connection of
    // that generation, and nothing goes out on another one.
    write_result write(message_buffer& message, write_origin origin = write_origin::logged_on,
                       request_impl* request = nullptr, message_role role = message_role::request_proper,
                       bool* disconnect_owed = nullptr, std::uint32_t only_on = 0);
    // on_disconnected for a failed write that claimed the report.
    void tell_disconnected();
    void reset_frame_parser();
    // Called after each message that went out whole, on the writer's thread
    // outside the write lock, so that tests can hold a writer there.
    static inline std::atomic<void (*)(session_impl&, std::uint8_t kind)> after_write_for_tests{nullptr};
    // Called as a write begins, before it takes the write lock.
    static inline std::atomic<void (*)(session_impl&, std::uint8_t kind)> before_write_for_tests{nullptr};
    // Called on the writer's thread when a write has failed, outside the
    // write lock, before it throws.
    static inline std::atomic<void (*)(session_impl&)> write_failed_for_tests{nullptr};
    // Called each time a write waits for room in the socket.
    static inline std::atomic<void (*)()> write_blocked_for_tests{nullptr};

    // ---- Connection and log-on (connection.cpp) ----
    void connect_loop();
    // The loop itself; its caller counts it in active_work.
    void run_connect_loop();
    // Called as each loop starts, before it tries attempt_lock.
    static inline std::atomic<void (*)(session_impl&)> connect_loop_starts_for_tests{nullptr};
    // Called on the attempt's thread once an endpoint's TCP connect is under
    // way, before the attempt first looks at it; done() tells whether it
    // has completed.
    static inline std::atomic<void (*)(session_impl&, const std::function<bool()>& done)> connect_issued_for_tests{
        nullptr};
    // Marks this thread in attempt_holder until it ends or clear(); made
    // right after attempt_lock is taken, so that it ends before the lock.
    struct attempt_holder_scope {
        std::atomic<std::thread::id>& holder;
        explicit attempt_holder_scope(std::atomic<std::thread::id>& marked) : holder(marked) {
            holder = std::this_thread::get_id();
        }
        ~attempt_holder_scope() { clear(); }
        void clear() { holder = std::thread::id(); }
    };
    bool connect_server();
    void on_connect_timeout(const boost::system::error_code& error);
    void send_and_wait(message_buffer& message);
    // The two halves of send_and_wait: the log-on clears the result before
    // its hello goes out, so that a server hello answered early still counts.
    void begin_sync_wait();
    void wait_sync_reply();
    // Wakes the log-on wait with a reply (the reply handlers): under
    // sync_reply_lock, sync_reply takes code and text, received is set,
    // then reply_event. keep_failure: a failure already handed to this
    // wait is not replaced.
    void wake_sync_reply(std::int64_t code, const std::string& text, bool keep_failure = false);
    // Called by each wake just before reply_event is set, so that tests can
    // look at the session as the waiter will find it.
    static inline std::atomic<void (*)(session_impl&)> sync_reply_woken_for_tests{nullptr};
    // Called on the attempt's thread once its log-on has been accepted,
    // before the connection is taken as logged on.
    static inline std::atomic<void (*)(session_impl&)> logon_accepted_for_tests{nullptr};
    // For the destructor, before it joins reconnect_threads: raises
    // destroying, wakes the waits of a connection attempt and waits (at
    // most 10 s) until no connection loop or reconnection runs here.
    void stop_connection_work();

    // ---- Proxies (proxy.cpp) ----
    void connect_proxy(const server_entry* server);
    std::string make_basic_credentials(const std::string& user, const std::string& password);
    void connect_socks4(const server_entry* server);
    void connect_socks4a(const server_entry* server);
    void connect_socks5(const server_entry* server);
    void connect_http_proxy(const server_entry* server);
    void send_http_connect(const std::string& host, int port, const std::string& user, const std::string& password);
    void read_http_connect_reply();
    // One line of the proxy's reply, without its line feed and without any
    // carriage return; left is what remains of the bound on the reply's
    // header size.
    std::string read_proxy_line(std::size_t& left);

    // ---- Dispatch and control messages (dispatch.cpp) ----
    // Virtual only so that tests of the frame layer can watch what it delivers.
    virtual void dispatch_message(unsigned kind, message_buffer& message);
    void on_logon_response(message_buffer& message);
    void on_logged_off(message_buffer& message);
    void on_unsubscribed(message_buffer& message);
    void on_session_terminated(message_buffer& message);
    void on_reset(message_buffer& message);
    void on_ping(message_buffer& message);
    void on_noop(message_buffer& message);
    void on_server_hello(message_buffer& message);

    // ---- Replies to requests (replies.cpp) ----
    void on_response(message_buffer& message);
    void on_subscribe_response(message_buffer& message);
    void on_request_error(struct reply_status& status, message_buffer& message);
    void on_subscription_notice(message_buffer& message);
    // Ends a request with an error: no longer awaited, failed, timer
    // cancelled, closed first when it destroys itself, then on_error.
    void fail_request(const std::shared_ptr<request_impl>& request, int code, const std::string& text);
    // A data reply that cannot be taken: level-3 line, and its request fails
    // with -1 "Protocol error: " what. The connection stays up.
    void refuse_data(const std::shared_ptr<request_impl>& request, const char* what);

    // ---- Request bookkeeping (requests.cpp) ----
    // resubscription: the session's own execution after a reconnection,
    // which does nothing for a request executed on this connection already.
    void execute_request(request_impl* request, bool resubscription = false);
    // Sends the request proper with the field set that the connection of
    // generation field_set_connection gave (0 for none); stale when that
    // connection has gone meanwhile (the host's on_field_set may take long),
    // and then nothing went out.
    write_result send_request(request_impl* request, std::shared_ptr<field_set_definition_impl> field_set,
                              std::uint32_t field_set_connection);
    // After a stale send: whether the request asks for its field set on the
    // connection now logged on. Throws 5 for a request that the
    // reconnection dropped, as an execute during the outage does; false for
    // one executed on this connection already (resubscribed).
    bool follow_reconnection(request_impl& request);
    // Called as send_request begins, before the request counts as awaiting
    // its reply.
    static inline std::atomic<void (*)(session_impl&, request_impl&)> before_send_for_tests{nullptr};
    void unsubscribe(std::shared_ptr<request_impl> request);
    // Called as a destroy settles how a subscription of a logged-on
    // connection ends, before it looks at what the server still owes it.
    static inline std::atomic<void (*)(session_impl&, request_impl&)> unsubscribe_deciding_for_tests{nullptr};
    void send_unsubscribe(std::shared_ptr<request_impl> request);
    // How a destroyed subscription goes on ending on the server, decided
    // from what the current connection still owes it (under its
    // execution_lock): wait for an answer, send an unsubscription, or done:
    // nothing more can come for it, it leaves the map and its id goes back.
    enum class end_step { wait, unsubscribe, done };
    // answered: for an answer that has just come (accepted_now: one that
    // accepted a subscription of it).
    end_step next_end_step(request_impl& request, bool answered = false, bool accepted_now = false);
    void take_end_step(const std::shared_ptr<request_impl>& request, end_step step);
    // in_close: called by the session's close, under close_lock.
    int do_destroy_request(irequest* request, bool keep, bool in_close = false);
    // True for a request with auto-destroy (its caller removes it);
    // closed_here: this call destroyed it, so that it owes the host nothing
    // more but what caused it.
    bool auto_destroy(std::shared_ptr<request_impl> request, bool* closed_here = nullptr, bool in_close = false);
    void resubscribe_next();
    // Takes the next live subscription off the queue and sends it.
    void start_queued_resubscription();
    void on_request_timer(const boost::system::error_code& error, request_impl* request);
    void find_request(std::uint64_t id, std::shared_ptr<request_impl>& out);
    // The update handler's look-up, for the strand alone: no lock and no
    // owner copied while the registered requests stay as they are. The
    // request stays alive at least until the strand's next look-up.
    request_impl* find_request(std::uint64_t id);
    // Brings request_index up to date with requests (the strand alone).
    void refresh_request_index();
    // Registers a request under its id (takes requests_lock).
    void register_request(std::uint64_t id, std::shared_ptr<request_impl> request);
    void remove_request(std::shared_ptr<request_impl> request);
    // Whether the server may still stream for a subscription being removed:
    // never (one-off requests, subscriptions never sent here, subscriptions
    // that have ended), or if its subscription went out on the current
    // connection and no error status refused it (the connection is going,
    // and with it the chance to unsubscribe).
    enum class stream_hold { never, if_subscribed };
    // A subscription the server may still stream for keeps its id out of
    // the pool (held_ids) until its connection ends; a request that still
    // owes a reply there, until the reply has come. Either way nothing of
    // the request is written any more.
    void remove_request(std::shared_ptr<request_impl> request, stream_hold hold);
    // Called as a request that kept its id is deleted: the id goes back to
    // the pool, or stays held while its connection may still send for it.
    void retire_id(request_impl& request);
    // A reply for an id that no registered request holds: it pays what a
    // held id owes, and the id goes back once nothing more can come for it.
    // refused: the reply is an error status.
    void settle_held_id(std::uint64_t id, bool refused);
    // Gives back the held ids of connections that have ended (a new
    // connection begins).
    void release_held_ids();
    // The request has been executed for the current connection already (by
    // the host inside or right after on_logged_on): a resubscription skips it.
    bool executed_on_this_connection(request_impl& request);
    // Unregisters a request that a disconnection drops without giving its id
    // back, and keeps it alive while the host may still hold its pointer.
    void drop_request(std::shared_ptr<request_impl> request);
    // Registers a dropped request again, for its next execution: its reply
    // then reaches it. Nothing for a request the host has destroyed.
    void reinstate_request(request_impl* request);
    // The registered requests, copied under requests_lock: walks run over
    // the copy, so they may call into the host or remove requests.
    std::vector<std::shared_ptr<request_impl>> copy_requests();

    // ---- Field sets and field decoding (fields.cpp) ----
    // Null when the reply cannot be read; broken then says why.
    std::shared_ptr<field_set_definition_impl> parse_field_set(message_buffer& reply,
                                                               const char** broken = nullptr);
    void decode_field(message_buffer& msg, const field_info& field, quib_variant& value,
                      string_dictionary& dictionary, std::int64_t base);
    void set_string_value(quib_variant& value, const std::string& text);
    void make_record_key(const field_set_definition_impl& fields, const field_value* values, std::uint64_t count,
                         std::string& key);
    // Once a data message is delivered: gives back what its values grew
    // past limits::kept_value_bytes, in record and in the scratch texts.
    void release_large_values(struct record_buffer& record);
    // Frees the record storage of the destroyed requests; in the strand, the
    // only user of record storage.
    void release_destroyed_records();

    // ---- Data replies (data.cpp) ----
    // False when the reply was refused and its request failed.
    bool on_table_data(struct reply_status& reply, message_buffer& msg);
    bool on_text_data(struct reply_status& reply, message_buffer& msg);
    void on_update(message_buffer& msg);
    // broken, when given, says why it failed. Both inflations are abandoned
    // between slices when the session goes, or request, when given, is
    // destroyed.
    bool inflate_table(message_buffer& msg, std::uint64_t prefix, pooled_buffer*& out, std::uint64_t& length,
                       const char** broken = nullptr, const request_impl* request = nullptr);
    // Empty on failure; broken, when given, then says why (null for a text
    // that is empty by its length).
    // limit: the most it may inflate to (at most limits::inflated_reply).
    std::string inflate_text(message_buffer& msg, const char** broken = nullptr,
                             std::uint64_t limit = ~std::uint64_t(0), const request_impl* request = nullptr);
    std::string extract_newsml(const std::string& document);
    // Called before each slice of an inflation.
    static inline std::atomic<void (*)(session_impl&)> inflate_slice_for_tests{nullptr};

    // ---- Session life (life.cpp) ----
    void on_read(const boost::system::error_code& error, std::size_t bytes);
    void on_tick(const boost::system::error_code& error);
    // Moves the destroyed requests whose grace has passed at now to out
    // (under destroyed_requests_lock): by the tick, and by each destroy, so
    // that a session whose connections never live a whole tick keeps no
    // more of them than one that ticks.
    void take_expired_requests(std::time_t now, std::list<std::shared_ptr<request_impl>>& out);
    // Arm the next read and the next tick for the connection of generation.
    void start_read(std::uint32_t generation);
    void arm_tick(std::uint32_t generation);
    void arm_reconnect_timer();
    // Frees the blocks of messages under reassembly (frames.cpp).
    void release_message_parts();
    // Lets go of retired_field_sets: in the strand, or while no handler runs.
    void release_retired_field_sets();
    // Seconds a destroyed request is kept before it may be deleted; settable
    // for tests.
    static inline std::atomic<std::int64_t> destroyed_request_grace{30};
    // Longest wait of a close for each of its handlers (the read and the
    // tick) to stop; settable for tests.
    static inline std::atomic<int> close_wait_ms{20000};
    // Virtual for the same reason as dispatch_message.
    virtual void disconnect(const char* reason);
    // Lowers online: requests are refused from here on.
    void go_offline();
    // on_disconnected, once per connection lost however many ways the loss
    // is noticed (failed writes, the read loop, the tick), and once per
    // failed reconnection attempt.
    void report_disconnected();
    void on_reconnect_timer(const boost::system::error_code& error);
    void reconnect();
    // Called when a reconnection finds a connection attempt under way and
    // is about to wait for it.
    static inline std::atomic<void (*)(session_impl&)> reconnect_waits_for_tests{nullptr};
    // Called on a reconnection's thread once it has gone through the
    // subscriptions to subscribe again.
    static inline std::atomic<void (*)(session_impl&)> resubscribed_for_tests{nullptr};
    // Runs body on a thread of its own, kept in reconnect_threads and
    // counted in active_work; nothing once the session is being destroyed.
    // Throws when no thread can be started.
    void start_work_thread(void (session_impl::*body)());

    // Counted by the data handlers, moved to the process-wide counters by
    // the frame parser.
    struct statistics {
        std::uint64_t messages = 0;
        std::uint64_t records = 0;
        std::uint64_t fields = 0;
    };

public:
    // Members, in the order of construction. Shared with the stages, which
    // are member functions of this class.
    //
    // Threads. Host threads: the slots (create, destroy, snapshot queries;
    // execute on whatever thread calls it, also inside the strand's events),
    // connect(), which only starts the loop, and destroy_session's close.
    // The strand, on any worker, one handler at a time: the read loop with
    // parsing, dispatch, replies and updates; the tick; request timers; the
    // connect time-out; the reconnect timer; the resubscriptions that
    // subscribe responses start. The connection loop runs on a thread of its
    // own (connect() from a host thread or the strand), else on a worker;
    // each reconnection on a thread of its own. Both resolve, connect, talk
    // to the proxy, say hello and wait for the log-on, a reconnection then
    // resubscribes; their on_connecting, on_logged_on and on_error run there,
    // beside the strand's events. A disconnect runs in the strand or on a
    // failed reconnection's thread; a close also on the attempt's thread, in
    // destroy_session, in the client's destructor or in its housekeeping on
    // a worker, which also deletes the session (or the client's destructor).
    //
    // Locks, and what they guard; (r) is a recursive critical_section, the
    // rest are std::mutex and never taken twice on one thread:
    //   attempt_lock             the attempt under way: server_index,
    //                            first_connect, first_logon
    //   sync_lock (r)            the log-on exchange, hello to on_logged_on
    //   resubscribe_queue_lock (r)  resubscribe_queue, across its executes
    //   field_set_cache_lock (r) field_set_cache; held across a field-set
    //                            request's write, so that the field-set
    //                            requests of a key all go out before the
    //                            key is cached, and so before any request
    //                            proper sent with the cached set
    //   close_lock (r)           a connection's opening and its close
    //   destroyed_requests_lock (r)  destroyed_requests, dropped_requests,
    //                            tick_timer
    //   requests_lock (r)        requests, logon_request, held_ids and the
    //                            ids they give back, snapshot_requesters
    //   write_lock               the socket: writes, its replacement by an
    //                            attempt and its close; trying_endpoints;
    //                            online raised
    //   execution_lock, timer_lock   per request (request_impl)
    //   retired_field_sets_lock, last_lock, sync_reply_lock, work_lock,
    //   lost_lock and the id pool's own (r): the members they are declared
    //   with.
    //
    // Order: holding one, take only those after it:
    //   attempt_lock, sync_lock, resubscribe_queue_lock, field_set_cache_lock,
    //   close_lock, destroyed_requests_lock, requests_lock, write_lock,
    //   execution_lock, retired_field_sets_lock;
    // the leaves take none of ours: timer_lock, work_lock, sync_reply_lock,
    // last_lock, lost_lock, the id pool's. Nested today: attempt over all of
    // them (the attempt's close, arm_tick, log-on and resubscriptions); sync
    // -> write, sync_reply; resubscribe queue -> all of execute_request's;
    // field-set cache -> write (a field-set request); close -> requests,
    // destroyed (tick_timer, auto destroy), write, work, timer, last, lost;
    // destroyed -> requests (reinstate_request); requests -> execution
    // (remove_request, retire_id, settle_held_id), ids, timer
    // (settle_held_id); write -> execution
    // (replies owed), ids, lost (the log-on); execution -> retired
    // (send_request).
    //
    // Host calls: held across them are attempt_lock (on_connecting,
    // on_logged_on, on_error), sync_lock (on_logged_on) and
    // resubscribe_queue_lock (on_field_set of a resubscription), all three
    // also across writes and a failed write's on_disconnected, and
    // close_lock (on_closed of an auto-destroyed request). A library call
    // the host makes there takes only what comes after. A destroy the host
    // makes there waits, under the lock held, for the calls of what it
    // destroys: no call a host can make blocks on the first three (the
    // first is only tried, the others are the log-on's and the
    // resubscription's own), so that wait ends when host code returns;
    // close_lock is taken by destroy_session, which the header's rule on
    // destroys that wait for each other covers. field_set_cache_lock is
    // held across a field-set request's write alone (its failure is told
    // after the lock is let go), write_lock across the socket write alone,
    // every other lock across neither. Log lines reach the host's logger
    // under those four, field_set_cache_lock and requests_lock, never under
    // write_lock, execution_lock or a leaf. The library shuts a callback
    // gate with none of these held.
    std::atomic<bool> destroying{false};
    client_impl* const client;
    boost::asio::io_context& io_service;
    boost::asio::ip::tcp::socket socket;
    boost::asio::io_context::strand strand;
    std::unordered_map<std::uint64_t, std::shared_ptr<request_impl>> requests;
    critical_section requests_lock;
    // The registered log-on request while a log-on waits (requests_lock).
    std::shared_ptr<request_impl> logon_request;
    std::unordered_map<std::int32_t, pooled_buffer*> message_parts;
    // The block of the last message put together, kept for the next one
    // while it is small (the strand alone): a stream of multi-part updates
    // allocates nothing per message.
    std::unique_ptr<pooled_buffer> spare_block;
    id_pool ids;
    // Ids kept out of the pool after their request left the map, while the
    // connection they were used on may still send for them (requests_lock).
    // holder: the request, until it is deleted (retire_id), which counts
    // the replies it owes itself; afterwards replies counts them. stream:
    // a subscription the server may still hold, kept until the connection
    // ends or an error status answers it.
    struct held_id {
        request_impl* holder = nullptr;
        std::uint32_t connection = 0;
        int replies = 0;
        int field_sets = 0;  // of the replies, answers to field-set requests
        bool stream = false;
    };
    std::unordered_map<std::uint64_t, held_id> held_ids;
    critical_section field_set_cache_lock;
    // A field set serves the requests of the connection it came on alone: a
    // server on another connection may order its fields otherwise.
    struct cached_field_set {
        std::shared_ptr<field_set_definition_impl> fields;
        std::uint32_t connection = 0;
    };
    std::unordered_map<std::string, cached_field_set> field_set_cache;
    std::atomic<bool> closed{true};
    critical_section close_lock;
    win32_event tick_stopped_event{false};
    win32_event read_stopped_event{false};
    win32_event connect_timed_out_event{true};
    std::atomic<bool> closing{false};
    std::atomic<std::int32_t> received_count{0};
    win32_event reply_event{false};
    boost::asio::steady_timer tick_timer;
    boost::asio::steady_timer reconnect_timer;
    boost::asio::steady_timer connect_timer;
    std::atomic<bool> connected{false};
    std::time_t last_activity = 0;
    int inactivity_timeout = 20;
    std::atomic<int> connect_timeout{30};
    std::atomic<int> request_timeout{60};
    std::atomic<bool> read_aborted{false};
    statistics session_statistics;
    std::atomic<int> terminations{0};
    std::atomic<std::time_t> close_time;
    std::atomic<bool> logged_on{false};
    critical_section sync_lock;
    struct sync_reply sync_reply;

    // Frame parser state.
    std::int32_t frame_state = 0;
    std::uint8_t frame_header = 0;
    std::int32_t frame_remaining = 0;
    std::int32_t frame_message_id = 0;
    std::int32_t frame_kind = 0;
    std::int32_t frame_length_size = 1;
    std::int32_t frame_length_read = 0;
    std::uint8_t read_buffer[frame_buffer_size];
    std::uint8_t frame_buffer[frame_buffer_size];
    std::uint8_t* frame_position = frame_buffer;

    struct reply_status reply_status;
    std::int64_t reference_time = 0;
    std::atomic<isession_events*> events;
    bool first_connect = true;
    bool first_logon = false;
    std::vector<std::unique_ptr<boost::thread>> reconnect_threads;
    std::unordered_set<snapshot_requester_impl*> snapshot_requesters;
    bool snapshot_queries_stopped = false;  // under requests_lock
    std::atomic<bool> in_callback{false};
    // Calls into the host's session events; shut when the session is destroyed.
    callback_gate events_gate;
    // Descriptor of the open connection, -1 when there is none: the close
    // shuts it down before it waits for the handlers.
    std::atomic<int> open_socket{-1};
    // Set once on_disconnected has been called for the connection lost, so
    // that a loss noticed several ways (a failed write, the read loop, the
    // tick) is reported once. Cleared once the host has had on_logged_on of
    // the next connection (a loss meanwhile is reported then), and by a
    // reconnection attempt that failed: that failure is a disconnection of
    // its own, reported after its on_error.
    std::atomic<bool> disconnect_reported{false};
    std::list<std::shared_ptr<request_impl>> destroyed_requests;
    critical_section destroyed_requests_lock;
    std::vector<server_entry> servers;
    // Moved by the connection loop and the reconnection under attempt_lock,
    // read by event reports on any thread.
    std::atomic<int> server_index{0};
    const int reconnect_interval;
    const int no_resubscribe;
    // Fixed for the session's life.
    const std::unique_ptr<const proxy_settings> proxy;
    std::list<std::shared_ptr<request_impl>> resubscribe_queue;
    critical_section resubscribe_queue_lock;
    std::atomic<bool> resubscribing{false};
    // Resubscriptions asked for and not yet started (resubscribe_next).
    std::atomic<int> resubscribe_asks{0};
    last_error_slot last;

    // Serialises socket writes: the frames of one message go out whole and
    // in order, never interleaved with another message's.
    std::mutex write_lock;
    // True while a connection attempt tries the endpoints of its entry;
    // guarded by write_lock.
    bool trying_endpoints = false;
    // True from the log-on of the current connection until it is lost: the
    // owner rule of the socket. Raised only under write_lock, by the log-on
    // of a connection whose loss has not begun; lowered by a failed write, the
    // disconnect and the close (whose socket close holds the lock). Requests
    // are written only while it holds, checked under the same lock, so that
    // no host thread touches the socket while an attempt replaces it or
    // logs on. Read without the lock for a quick refusal.
    std::atomic<bool> online{false};
    // Generation of the last connection whose loss has begun (go_offline),
    // 0 for none. The log-on raises online under lost_lock, and takes no
    // connection so marked as logged on: a loss is either marked before that
    // check or finds online raised, and is then told after on_logged_on.
    std::mutex lost_lock;
    std::uint32_t lost_generation = 0;

    // Scratch texts of the field decoder (fields.cpp), reused from value to
    // value so that decoding does not allocate in steady state.
    std::string field_text;
    std::string list_text;
    // Set by the decoder when a value needed more than
    // limits::kept_value_bytes; release_large_values lowers it.
    bool large_value = false;

    // Session core: last is written by the slots on any host thread and by
    // the automatic destroy in the strand.
    std::mutex last_lock;
    // Requests a disconnection dropped (drop_request), kept alive with the
    // session so that the host's pointers stay valid; guarded by
    // destroyed_requests_lock.
    std::list<std::shared_ptr<request_impl>> dropped_requests;
    // Field sets that requests gave up for another (send_request): an
    // update being decoded in the strand may still use one, so they go
    // only at the strand's next tick or the next connection.
    std::mutex retired_field_sets_lock;
    std::vector<std::shared_ptr<field_set_definition_impl>> retired_field_sets;

    // Connection and session life (connection.cpp, life.cpp).
    // One connection attempt at a time: held across the connection loop and
    // across a reconnection.
    std::mutex attempt_lock;
    // The thread that holds attempt_lock, marked while it does (an empty id
    // otherwise): a connect() from the attempt's own event calls is ignored
    // there, since a std::mutex may not be tried again by its holder.
    std::atomic<std::thread::id> attempt_holder{};
    // Raised by every connection attempt: handlers armed for an earlier
    // connection find it changed and leave the current one alone.
    std::atomic<std::uint32_t> connection_generation{0};
    // Guards reconnect_timer, reconnect_threads (which also hold the
    // threads of connection loops started from host threads) and
    // active_work; pending_handlers and queued_connects fall under it, so
    // that work_done tells their waiters.
    std::mutex work_lock;
    std::condition_variable work_done;
    int active_work = 0;  // connection loops and reconnections running
    // Generation of the connection attempt under way, 0 between attempts:
    // a connect time-out queued just before its attempt ended does nothing.
    std::atomic<std::uint32_t> attempt_generation{0};
    // Reads and timer waits armed whose handlers have not finished: a new
    // connection, and stop_connection_work, wait for it to fall to 0
    // (signalled through work_done).
    std::atomic<int> pending_handlers{0};
    // Of those, the reconnect timer's waits: a new connection does not wait
    // for them, since that handler touches no connection state.
    int pending_reconnect_waits = 0;
    // Closes inside the strand blocked on close_lock: a close on another
    // thread then stops waiting for handlers queued behind them.
    std::atomic<int> strand_close_waiters{0};
    // Threads waiting for close_lock in close(): the close that holds it
    // stops waiting for a request's callbacks once one does, since that may
    // be the very callback (a destroy_session made inside it).
    std::atomic<int> close_waiters{0};
    // Connection loops queued by connect() that have not yet counted
    // themselves in active_work; stop_connection_work waits for them too.
    std::atomic<int> queued_connects{0};
    // Guards sync_reply between the reply handlers in the strand and the
    // thread whose log-on wait may end (time-out, close) while they write.
    std::mutex sync_reply_lock;

    // Moves on every change of requests, under requests_lock.
    std::atomic<std::uint64_t> requests_version{1};
    // The strand's copy of requests indexed by id, as of
    // request_index_version. It holds what it indexes, so a request removed
    // meanwhile lives on until the next refresh. Built from the requests
    // registered alone, so neither its size nor a look-up depends on the
    // highest id ever handed out.
    id_table<std::shared_ptr<request_impl>> request_index;
    std::uint64_t request_index_version = 0;
    // Where the batch that prefetch_updates warmed last starts and ends in
    // the chunk being parsed, and where the next one is to be warmed (the
    // strand alone).
    const std::uint8_t* warmed_from = nullptr;
    const std::uint8_t* warmed_to = nullptr;
    const std::uint8_t* prefetch_mark = nullptr;
};

// The sessions whose callbacks the current thread is inside, innermost
// first; each frame lives on the stack of call_host.
struct callback_frame {
    const session_impl* session;
    const callback_frame* outer;
};
inline thread_local const callback_frame* callbacks_on_this_thread = nullptr;

inline bool session_impl::is_in_callback() const {
    for (const callback_frame* frame = callbacks_on_this_thread; frame != nullptr; frame = frame->outer)
        if (frame->session == this) return true;
    return false;
}

template <class Sink, class Call>
void session_impl::call_host(Sink* sink, Call&& call) {
    if (!sink) return;
    struct marker {
        session_impl& session;
        callback_frame frame;
        explicit marker(session_impl& s) : session(s), frame{&s, callbacks_on_this_thread} {
            callbacks_on_this_thread = &frame;
            session.in_callback.store(true, std::memory_order_relaxed);
        }
        ~marker() {
            session.in_callback.store(false, std::memory_order_relaxed);
            callbacks_on_this_thread = frame.outer;
        }
        marker(const marker&) = delete;
        marker& operator=(const marker&) = delete;
    } raised(*this);
    call(sink);
}

template <class Call>
void session_impl::call_session_events(Call&& call) {
    isession_events* sink = events.load(std::memory_order_acquire);
    if (!sink) return;
    events_gate.pass([&] { call_host(sink, std::forward<Call>(call)); });
}

}}}

#endif
