#include "vyn/net/host/pairing_threads.hpp"

#include <system_error>
#include <utility>

#include "vyn/sys/thread_name.hpp"

namespace vyn::net::host {

PairingThreads::~PairingThreads() {
    stop();
}

bool PairingThreads::start(std::string name, std::function<void()> body) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    // A node that pairs for months keeps no finished thread: each start joins
    // those that have ended, which by then are only returning.
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (!it->ended->load()) {
            ++it;
            continue;
        }
        it->thread.join();
        it = threads_.erase(it);
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([name = std::move(name), body = std::move(body), ended]() mutable {
            sys::set_thread_name(name);
            {
                std::function<void()> run;
                run.swap(body);
                run();
            }
            ended->store(true);
        });
        threads_.push_back(Running{std::move(thread), std::move(ended)});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void PairingThreads::stop() {
    std::list<Running> all;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        all.swap(threads_);
    }
    for (auto& r : all) {
        // A ceremony that let go of the host's last hold would otherwise join itself.
        if (r.thread.get_id() == std::this_thread::get_id())
            r.thread.detach();
        else if (r.thread.joinable())
            r.thread.join();
    }
}

}  // namespace vyn::net::host
