#include "vyn/sys/thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace vyn::sys {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_entry(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    // Linux keeps 15 characters of a thread name and refuses longer ones.
    ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

}  // namespace

StackThread::StackThread(StackThread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
    other.joinable_ = false;
}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
    if (this != &other) {
        if (joinable_) ::pthread_detach(handle_);
        handle_ = other.handle_;
        joinable_ = other.joinable_;
        other.joinable_ = false;
    }
    return *this;
}

StackThread::~StackThread() {
    if (joinable_) ::pthread_detach(handle_);
}

void StackThread::join() {
    if (!joinable_) return;
    ::pthread_join(handle_, nullptr);
    joinable_ = false;
}

std::expected<StackThread, std::error_code> start_thread(std::string name, std::size_t stack_bytes,
                                                         std::function<void()> body) {
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0)
        return std::unexpected(std::error_code(rc, std::system_category()));
    int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
    pthread_t handle{};
    if (rc == 0) rc = ::pthread_create(&handle, &attr, thread_entry, start.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
    start.release();  // the thread owns it now
    StackThread thread;
    thread.handle_ = handle;
    thread.joinable_ = true;
    return thread;
}

void exit_process_now(int code) {
    ::_exit(code);
}

void exit_process(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

namespace {

struct StopBell {
    std::mutex mu;
    std::condition_variable rung;
    std::vector<StopLink*> links;
};

StopBell& stop_bell() {
    static StopBell bell;
    return bell;
}

}  // namespace

void stop_raise(std::atomic<bool>& stop) {
    auto& bell = stop_bell();
    {
        // Under the lock, so a sleeper between its look and its wait cannot miss it.
        std::lock_guard lock(bell.mu);
        stop.store(true);
        for (StopLink* link : bell.links)
            if (link->flag_ == &stop) link->source_.request_stop();
    }
    bell.rung.notify_all();
}

bool stop_wait_for(const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
    auto& bell = stop_bell();
    std::unique_lock lock(bell.mu);
    return bell.rung.wait_for(lock, limit, [&] { return stop.load(); });
}

StopLink::StopLink(const std::atomic<bool>& stop) : flag_(&stop) {
    auto& bell = stop_bell();
    std::lock_guard lock(bell.mu);
    // Looked at under the lock that stop_raise sets it under, so no raise falls between.
    if (stop.load()) source_.request_stop();
    bell.links.push_back(this);
}

StopLink::~StopLink() {
    auto& bell = stop_bell();
    std::lock_guard lock(bell.mu);
    std::erase(bell.links, this);
}

}  // namespace vyn::sys
