#ifndef QUIB_CLIENT_CLIENT_IMPL_H
#define QUIB_CLIENT_CLIENT_IMPL_H

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/thread.hpp>

#include "client/buffer_pool.h"
#include "client/critical_section.h"
#include "client/session_base.h"
#include "client/status.h"
#include "quib/quib.h"

namespace zorv { namespace quib { namespace client {

// Number of worker threads the pool should hold with this many registered
// sessions on this many processors.
int worker_pool_target(int sessions, int cpu_count);

// Number of processors this process may run on; 4 when it cannot be read.
int get_cpu_count();

class client_impl : public iclient {
public:
    // start_housekeeping false leaves the one-second timer unarmed, so that
    // tests drive the housekeeping step themselves.
    explicit client_impl(client_factory* owner, bool start_housekeeping = true);
    ~client_impl() override;
    client_impl(const client_impl&) = delete;
    client_impl& operator=(const client_impl&) = delete;

    // iclient
    int create_session(isession** out, isession_events* events, const char* address, const char* user,
                       const char* password, int no_resubscribe, int reconnect_interval,
                       const proxy_settings* proxy) override;
    int create_session(isession** out, isession_events* events, const char* address, const char* user,
                       const char* password, const proxy_settings* proxy) override;
    int destroy_session(isession* session) override;
    void set_logger(ilogger* logger) override;
    std::uint64_t get_message_count() override;
    std::uint64_t get_record_count() override;
    std::uint64_t get_field_count() override;
    std::uint64_t get_connect_count() override;
    std::uint64_t get_request_count() override;
    std::uint64_t get_average_update_size() override;
    const char* get_last_error() override;
    void set_use_milliseconds(bool on) override;
    bool is_session_active(isession* session) override;

    // Used by the sessions.
    void log(int level, std::string text);
    const char* get_library_id() const { return library_id.c_str(); }
    const char* get_application_id() const { return application_id.c_str(); }
    class buffer_pool& get_buffer_pool() { return buffers; }
    bool get_use_milliseconds() const { return use_milliseconds.load(std::memory_order_relaxed); }
    void extend_destroy_delay(int seconds);
    int get_destroy_delay() const { return destroy_delay.load(std::memory_order_relaxed); }
    boost::asio::io_context& get_io_service() { return io_service; }

    void parse_server_list(const std::string& list, std::vector<server_entry>& out);

    // Registry and worker pool.
    void add_session(std::shared_ptr<session_base> session);
    void remove_session(isession* session);
    std::size_t worker_count();
    int get_active_sessions() {
        critical_section::scoped_lock guard(registry_lock);
        return active_sessions;
    }
    // Seconds after which a worker not yet joined by the destructor is
    // reported; settable for tests.
    static inline std::atomic<int> worker_join_warning_seconds{10};
    // Makes starting a worker thread fail, as it does when the process has
    // no thread left to give.
    static inline std::atomic<bool> fail_worker_start_for_tests{false};
    // Called while set_logger waits for a question to the logger it replaced.
    static inline std::atomic<void (*)()> set_logger_waits_for_tests{nullptr};

    // One housekeeping tick at wall-clock second now: the buffer pool purge
    // every 60th tick and the deletion of destroyed sessions that are due.
    void housekeeping(std::time_t now);

protected:
    // Builds the session object for a parsed server list.
    virtual std::shared_ptr<session_base> construct_session(isession_events* events, const proxy_settings* proxy,
                                                            int no_resubscribe, int reconnect_interval,
                                                            std::vector<server_entry>& servers);

private:
    isession* do_create_session(isession_events* events, const char* address, const char* user,
                                const char* password, int no_resubscribe, int reconnect_interval,
                                const proxy_settings* proxy);
    void start_worker();
    void worker_thread();
    void log_worker_failure(const char* what);
    // Waits for every worker; one still busy after worker_join_warning_seconds
    // gets a level-3 line and is waited for to its end.
    void join_workers();
    void arm_timer();
    void on_timer(const boost::system::error_code& error);

    void store_last_error(last_error_slot&& outcome);
    // Asks the current logger whether it wants debug lines, registered in
    // asking meanwhile; sink is set to the logger asked (null: none is set,
    // and the answer is false).
    bool ask_debug(ilogger*& sink);

    client_factory* owner;
    boost::asio::io_context io_service;
    // The workers run until the client goes, also while no timer is armed.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running;
    std::list<std::unique_ptr<boost::thread>> workers;
    int active_sessions = 0;
    critical_section registry_lock;
    boost::asio::steady_timer housekeeping_timer;
    std::list<std::shared_ptr<session_base>> deferred_destroy_list;
    std::unordered_map<isession*, std::shared_ptr<session_base>> session_registry;
    std::string application_id;
    std::string library_id;
    class buffer_pool buffers;
    critical_section logger_lock;
    // The loggers being asked for debug lines just now, one entry per
    // question: set_logger waits until the logger it replaced is asked no more.
    std::mutex questions_lock;
    std::condition_variable question_done;
    std::vector<ilogger*> asking;
    bool version_logged = false;
    std::atomic<bool> use_milliseconds{false};
    std::atomic<int> destroy_delay{45};
    int tick = 0;
    bool stopping = false;  // set under registry_lock when destruction begins
    std::atomic<ilogger*> logger{nullptr};
    // Host threads may call the status-returning slots at the same time.
    std::mutex last_lock;
    last_error_slot last;
};

}}}

#endif
