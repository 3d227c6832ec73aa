#pragma once
// The command line's op numbers, dealt by the daemon. A cross-node send needs
// one number of `identity/cli-ops.json` that no other operation ever gets, and
// taking it from the file costs two waits for the disk (the file, then its
// folder). The daemon takes a whole block at once instead (the file is
// advanced past the block's end, durably, before any number of it is dealt)
// and hands the numbers out from memory in its answer to the sender's ping.
// The next block is reserved as the one before it comes into use, on a thread
// of its own, so a ping waits for the disk only when the daemon has just
// started or the disk fell behind. A daemon that ends, or dies, leaves the
// rest of its blocks unused: a gap, which no reader of op ids minds (they
// drop repeats only). The reservation takes the counter's lock and starts past
// whatever the file holds, so numbers the command line draws from the file
// itself (no daemon answering, or an older one) never fall in a block.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "vyn/store/epoch.hpp"

namespace vyn::daemon {

// Numbers per block: a crash costs at most two blocks of numbers, and one
// reservation (two waits for the disk) serves this many sends.
inline constexpr std::uint64_t cli_op_block = 256;
// How long a ping waits for a block still being written before it answers
// without a number (and the sender draws from the file).
inline constexpr std::chrono::milliseconds cli_op_block_wait{250};

class CliOpDealer {
  public:
    // Starts reserving the first block at once, off the caller's road.
    explicit CliOpDealer(std::filesystem::path counter_path, std::uint64_t block = cli_op_block);
    ~CliOpDealer() = default;
    CliOpDealer(const CliOpDealer&) = delete;
    CliOpDealer& operator=(const CliOpDealer&) = delete;

    // The next number of the blocks on disk; none when no block stands within
    // `wait` (the last reservation failed: the next call tries again).
    std::optional<std::uint64_t> next(std::chrono::milliseconds wait = cli_op_block_wait);

  private:
    struct Block {
        std::uint64_t first = 0;
        std::uint64_t left = 0;
    };
    void reserve_loop(std::stop_token stop);

    store::EpochCounter counter_;  // touched by the reserving thread alone
    const std::uint64_t block_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    Block current_;
    std::optional<Block> spare_;
    bool failed_ = false;  // the last reservation failed; none runs until a call asks again
    std::jthread reserver_;  // last: stopped and joined before the rest goes
};

}  // namespace vyn::daemon
