// Threads whose stack size the caller chooses: the command line runs on a
// thread with a large stack, which std::thread cannot ask for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <system_error>

namespace vyn::sys {

// A started thread that has not been joined yet. Move-only; joining is
// the owner's duty (destroying an unjoined handle detaches it).
class StackThread {
  public:
    StackThread() = default;
    StackThread(StackThread&&) noexcept;
    StackThread& operator=(StackThread&&) noexcept;
    StackThread(const StackThread&) = delete;
    StackThread& operator=(const StackThread&) = delete;
    ~StackThread();

    // Waits for the thread's body to return.
    void join();

  private:
    friend std::expected<StackThread, std::error_code> start_thread_first_on(int cpu, std::string name,
                                                                             std::size_t stack_bytes,
                                                                             std::function<void()> body);
    unsigned long handle_ = 0;
    bool joinable_ = false;
};

// Starts `body` on a new thread named `name` (cut to the 15 characters Linux
// keeps) with a stack of `stack_bytes` (0: the default a plain thread gets).
// Fails with the errno of the creation.
std::expected<StackThread, std::error_code> start_thread(std::string name, std::size_t stack_bytes,
                                                         std::function<void()> body);

// As start_thread, for a thread its starter hands work to and then only waits
// for, or goes back to a blocking wait: the new thread first runs on the
// caller's own processor, which is about to fall idle, instead of the one the
// kernel finds idlest, whose wake-up can cost more than the work handed over.
// Before `body` the thread takes back the processors the caller may run on,
// so it can move as any thread does (a mask given with taskset holds). When
// the placement cannot be had, the thread starts as start_thread's would.
std::expected<StackThread, std::error_code> start_thread_here(std::string name, std::size_t stack_bytes,
                                                              std::function<void()> body);

// The general form of start_thread_here: first runs on processor `cpu`
// (negative: wherever the kernel puts it), then on the caller's processors.
std::expected<StackThread, std::error_code> start_thread_first_on(int cpu, std::string name,
                                                                  std::size_t stack_bytes,
                                                                  std::function<void()> body);

// Ends the whole process at once with `code`, from any thread, without
// running destructors or flushing library buffers.
[[noreturn]] void exit_process_now(int code);

// Ends the whole process with `code` after flushing C stdio buffers.
[[noreturn]] void exit_process(int code);

// A stop flag that a sleeper waits on instead of looking at it in slices:
// `stop_raise` sets it and wakes every `stop_wait_for` of the process, which
// look at their own flags again. A flag set without it is seen when the wait
// runs out.
void stop_raise(std::atomic<bool>& stop);
// Waits `limit`, or until `stop` is raised; true when it is set.
bool stop_wait_for(const std::atomic<bool>& stop, std::chrono::milliseconds limit);

// A stop token that `stop_raise` of `stop` requests, for a wait that sleeps on
// something else than the flag (a file watch): while the link lives, raising
// the flag ends such a wait at once. A flag already set when the link is made
// requests it at once. Not copyable nor movable: the raise holds its address.
class StopLink {
  public:
    explicit StopLink(const std::atomic<bool>& stop);
    ~StopLink();
    StopLink(const StopLink&) = delete;
    StopLink& operator=(const StopLink&) = delete;
    std::stop_token token() const { return source_.get_token(); }

  private:
    friend void stop_raise(std::atomic<bool>& stop);
    const std::atomic<bool>* flag_;
    std::stop_source source_;
};

// Ignores SIGPIPE for the whole process, so a write to a closed pipe
// fails with EPIPE instead of killing the process.
void ignore_sigpipe();

}  // namespace vyn::sys
