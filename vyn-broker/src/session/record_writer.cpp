#include "vyn/broker/session/record_writer.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "vyn/sys/thread_name.hpp"

namespace vyn::broker {

namespace {

struct EndpointWrites {
    std::deque<std::function<void()>> jobs;
    bool running = false;  // a thread (or a settling caller) is taking the jobs
};

struct Writers {
    std::mutex mu;
    std::condition_variable done;
    // Only endpoints with writes waiting or under way: the entry goes with the last.
    std::map<std::string, EndpointWrites, std::less<>> endpoints;
};

Writers& writers() {
    // Posted from the loop until the process ends: never destroyed.
    static auto* all = new Writers;
    return *all;
}

thread_local bool running_here = false;

// Takes the endpoint's jobs until none is left; `lock` is held on entry and on return.
void run_jobs(Writers& all, std::unique_lock<std::mutex>& lock, const std::string& endpoint) {
    for (;;) {
        auto it = all.endpoints.find(endpoint);
        if (it == all.endpoints.end()) return;
        if (it->second.jobs.empty()) {
            all.endpoints.erase(it);
            all.done.notify_all();
            return;
        }
        auto job = std::move(it->second.jobs.front());
        it->second.jobs.pop_front();
        lock.unlock();
        const bool outer = std::exchange(running_here, true);
        try {
            job();
        } catch (...) {
            // A record that could not be written is the write's own loss; the ones after it still go.
        }
        running_here = outer;
        lock.lock();
    }
}

}  // namespace

void record_write_post(std::string endpoint, std::function<void()> write) {
    Writers& all = writers();
    {
        std::lock_guard lock(all.mu);
        EndpointWrites& writes = all.endpoints[endpoint];
        writes.jobs.push_back(std::move(write));
        if (writes.running) return;
        writes.running = true;
    }
    try {
        std::thread([endpoint] {
            sys::set_thread_name("record-writer");
            Writers& all = writers();
            std::unique_lock lock(all.mu);
            run_jobs(all, lock, endpoint);
        }).detach();
    } catch (const std::system_error&) {
        // No thread now: the next settle of this endpoint runs the writes.
        std::lock_guard lock(all.mu);
        if (auto it = all.endpoints.find(endpoint); it != all.endpoints.end()) it->second.running = false;
        all.done.notify_all();
    }
}

void record_write_settle(std::string_view endpoint) {
    if (running_here) return;
    Writers& all = writers();
    std::unique_lock lock(all.mu);
    for (;;) {
        auto it = all.endpoints.find(endpoint);
        if (it == all.endpoints.end()) return;
        if (!it->second.running) {
            it->second.running = true;
            const std::string name = it->first;
            run_jobs(all, lock, name);
            return;
        }
        all.done.wait(lock);
    }
}

bool record_write_running_here() {
    return running_here;
}

}  // namespace vyn::broker
