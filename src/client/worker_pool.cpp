// The client's worker threads, session registry and housekeeping tick.
#include <algorithm>

#include "client/client_impl.h"
#include "client/log_format.h"
#include "platform/platform.h"

namespace zorv { namespace quib { namespace client {

int get_cpu_count() { return platform::processor_count(); }

int worker_pool_target(int sessions, int cpu_count) {
    int base;
    if (sessions <= 1) {
        base = 1;
    } else if (sessions <= 3) {
        base = std::min(2, cpu_count);
    } else if (sessions <= 7) {
        base = std::min(3, cpu_count);
    } else if (sessions <= 9) {
        base = std::min(4, cpu_count);
    } else if (sessions <= 12) {
        base = std::min(5, cpu_count);
    } else {
        base = cpu_count;
    }
    return base + 1;
}

void client_impl::start_worker() {
    if (fail_worker_start_for_tests) throw boost::thread_resource_error(EAGAIN, "no thread for a worker");
    workers.push_back(std::make_unique<boost::thread>([this] { worker_thread(); }));
}

void client_impl::worker_thread() {
    for (;;) {
        try {
            io_service.run();
            return;
        } catch (const std::exception& e) {
            log_worker_failure(e.what());
        } catch (...) {
            log_worker_failure("unknown exception");
        }
        // Neither an error of the run loop nor a failing handler may end the
        // process: the worker keeps serving the other handlers.
    }
}

void client_impl::log_worker_failure(const char* what) {
    try {
        log(log_level_error, format_line("#%1% Worker thread: handler failed: %2%", format_address(this), what));
    } catch (...) {
    }
}

void client_impl::join_workers() {
    for (auto& worker : workers) {
        try {
            if (worker->get_id() == boost::this_thread::get_id()) {
                // Destroyed from inside a callback: this thread cannot wait
                // for itself.
                log(log_level_error, format_line("#%1% Client destroyed from its own worker thread", format_address(this)));
                worker->detach();
            } else if (!worker->try_join_for(boost::chrono::seconds(worker_join_warning_seconds.load()))) {
                // A worker still inside a host callback: what it runs must
                // stay alive, so it is waited for, however long it takes.
                log(log_level_error, format_line("#%1% Client ~destroyed: worker thread busy for more than %2% s, waiting for it",
                                                 format_address(this), worker_join_warning_seconds.load()));
                worker->join();
            }
            worker.reset();
        } catch (...) {
        }
    }
}

std::size_t client_impl::worker_count() {
    critical_section::scoped_lock guard(registry_lock);
    return workers.size();
}

void client_impl::add_session(std::shared_ptr<session_base> session) {
    critical_section::scoped_lock guard(registry_lock);
    int cpu_count = get_cpu_count();
    // Counted only once its workers run: a worker that cannot be started
    // fails the creation and leaves the count as it was.
    std::size_t target = static_cast<std::size_t>(worker_pool_target(active_sessions + 1, cpu_count));
    while (workers.size() < target) start_worker();
    ++active_sessions;
    isession* key = session.get();
    session_registry[key] = std::move(session);
}

void client_impl::remove_session(isession* session) {
    critical_section::scoped_lock guard(registry_lock);
    auto found = session_registry.find(session);
    if (found == session_registry.end()) return;
    --active_sessions;
    deferred_destroy_list.push_back(std::move(found->second));
    session_registry.erase(found);
}

void client_impl::extend_destroy_delay(int seconds) {
    int wanted = seconds + 15;
    int current = destroy_delay.load(std::memory_order_relaxed);
    while (wanted > current && !destroy_delay.compare_exchange_weak(current, wanted)) {
    }
}

void client_impl::arm_timer() {
    housekeeping_timer.expires_after(std::chrono::seconds(1));
    housekeeping_timer.async_wait([this](const boost::system::error_code& error) { on_timer(error); });
}

void client_impl::on_timer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    housekeeping(platform::wall_clock());
    critical_section::scoped_lock guard(registry_lock);
    if (!stopping) arm_timer();
}

void client_impl::housekeeping(std::time_t now) {
    if (++tick >= 60) {
        buffers.purge();
        tick = 0;
    }
    critical_section::scoped_lock guard(registry_lock);
    int delay = destroy_delay.load(std::memory_order_relaxed);
    while (!deferred_destroy_list.empty()) {
        std::shared_ptr<session_base> first = deferred_destroy_list.front();
        if (first->get_close_time() + delay >= now) break;
        first->close();
        deferred_destroy_list.pop_front();
        // Dropping the last owner deletes the session here, under the lock.
        first.reset();
    }
}

}}}
