// The process's open-file limit, and what a long-lived server does when it
// runs out of descriptors: it raises its soft limit to the hard one at start,
// and an accept that fails for want of descriptors or memory pauses instead
// of ending the server (the connections already served are what is at stake).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>

namespace vyn::sys {

struct OpenFileLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;  // RLIM_INFINITY shows as UINT64_MAX
};

std::expected<OpenFileLimit, std::error_code> open_file_limit();

// Raises the soft limit to the hard one (capped at what the kernel allows a
// process, fs.nr_open). Returns the limit before and after.
struct OpenFileRaise {
    OpenFileLimit before;
    OpenFileLimit after;
};
std::expected<OpenFileRaise, std::error_code> raise_open_file_limit();

// Descriptors this process holds now (the look itself not counted).
std::expected<std::size_t, std::error_code> open_descriptor_count();

// EMFILE, ENFILE, ENOBUFS, ENOMEM: the next accept would fail the same way at
// once, so the loop waits a while instead of trying again or ending.
bool out_of_descriptors_or_memory(std::error_code error);
bool out_of_descriptors(std::error_code error);  // EMFILE, ENFILE

// How long an accept loop stops accepting after such a failure: long enough
// that a full table costs no processor, short enough that the server answers
// again soon after descriptors are given back.
inline constexpr std::chrono::milliseconds accept_pause{1000};

}  // namespace vyn::sys
