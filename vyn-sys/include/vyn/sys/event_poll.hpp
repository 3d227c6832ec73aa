// One wait over many descriptors: the readiness set (epoll) that a single
// thread serves every hosted terminal from, and the process handles (pidfds)
// that turn a child's end into a readable descriptor in that same wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "vyn/sys/fd.hpp"

namespace vyn::sys {

// What a descriptor is watched for. `Once` interests fire one time and stay
// quiet until armed again, so a writer that waits for room is woken once per
// wait and not for as long as the terminal has room.
enum class Interest : std::uint8_t {
    Read,      // readable, level-triggered (the terminal's output)
    ReadOnce,  // readable once (a process handle: it stays readable once ended)
    WriteOnce, // writable once (input that waits for the terminal to take it)
    None,      // registered, but nothing is reported until armed
};

struct PollEvent {
    std::uint64_t key = 0;
    bool readable = false;
    bool writable = false;
    // The other side is gone (a terminal nobody holds, an error): a read or
    // write tells the rest.
    bool hangup = false;
};

// The readiness set. Move-only; closes its descriptor. Adding, arming and
// removing are safe from any thread while another waits.
class EventPoll {
  public:
    static std::expected<EventPoll, std::error_code> create();

    std::expected<void, std::error_code> add(int fd, Interest interest, std::uint64_t key) const;
    std::expected<void, std::error_code> arm(int fd, Interest interest, std::uint64_t key) const;
    // Before the descriptor is closed; a descriptor already closed is gone from the set.
    void remove(int fd) const noexcept;
    // Waits until something is ready or `timeout` (none: for ever) passed;
    // the ready events fill the front of `out`, and how many is answered.
    std::expected<std::size_t, std::error_code> wait(std::span<PollEvent> out,
                                                     std::optional<std::chrono::milliseconds> timeout) const;

  private:
    explicit EventPoll(int fd) noexcept : fd_(fd) {}
    Fd fd_;
};

// A handle on one of our children that turns readable when it ends (it can
// be reaped then without waiting). Fails on kernels without process handles.
std::expected<Fd, std::error_code> process_handle_open(int pid);

}  // namespace vyn::sys
