#include "vyn/sys/thread.hpp"

#include <pthread.h>
#include <sched.h>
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
    // The caller's processors, taken back first when the thread was placed
    // on one of them for its first run.
    bool take_back = false;
    cpu_set_t mask;
};

void take_back_processors(const cpu_set_t& mask) {
    if (::sched_setaffinity(0, sizeof mask, &mask) == 0) return;
    // None of them is allowed any more (a cpuset changed meanwhile): every
    // processor, which the kernel cuts to the allowed ones, so the thread is
    // not left on one.
    cpu_set_t every;
    CPU_ZERO(&every);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        CPU_SET(cpu, &every);
    (void)::sched_setaffinity(0, sizeof every, &every);
}

void* thread_entry(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    if (start->take_back) take_back_processors(start->mask);
    // Linux keeps 15 characters of a thread name and refuses longer ones.
    ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

// Creates the thread, placed on `first` for its first run when given; the
// thread owns `start` once this succeeds.
std::expected<unsigned long, int> create_thread(std::unique_ptr<ThreadStart>& start, std::size_t stack_bytes,
                                                const cpu_set_t* first) {
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(rc);
    int rc = stack_bytes > 0 ? ::pthread_attr_setstacksize(&attr, stack_bytes) : 0;
    if (rc == 0 && first) rc = ::pthread_attr_setaffinity_np(&attr, sizeof *first, first);
    pthread_t handle{};
    if (rc == 0) rc = ::pthread_create(&handle, &attr, thread_entry, start.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    start.release();
    return handle;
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
    return start_thread_first_on(-1, std::move(name), stack_bytes, std::move(body));
}

std::expected<StackThread, std::error_code> start_thread_here(std::string name, std::size_t stack_bytes,
                                                              std::function<void()> body) {
    return start_thread_first_on(::sched_getcpu(), std::move(name), stack_bytes, std::move(body));
}

std::expected<StackThread, std::error_code> start_thread_first_on(int cpu, std::string name,
                                                                  std::size_t stack_bytes,
                                                                  std::function<void()> body) {
    auto start = std::make_unique<ThreadStart>();
    start->name = std::move(name);
    start->body = std::move(body);
    cpu_set_t first;
    CPU_ZERO(&first);
    const bool place = cpu >= 0 && cpu < CPU_SETSIZE &&
                       ::sched_getaffinity(0, sizeof start->mask, &start->mask) == 0;
    if (place) CPU_SET(cpu, &first);
    start->take_back = place;
    auto handle = create_thread(start, stack_bytes, place ? &first : nullptr);
    if (!handle && place) {
        // The placement was refused (the processor is gone or not ours to
        // use): the thread starts where the kernel puts it.
        start->take_back = false;
        handle = create_thread(start, stack_bytes, nullptr);
    }
    if (!handle) return std::unexpected(std::error_code(handle.error(), std::system_category()));
    StackThread thread;
    thread.handle_ = *handle;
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
