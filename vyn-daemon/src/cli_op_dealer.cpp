#include "vyn/daemon/cli_op_dealer.hpp"

#include <fmt/format.h>

#include <utility>

#include "vyn/proto/emit.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::daemon {

CliOpDealer::CliOpDealer(std::filesystem::path counter_path, std::uint64_t block)
    // Read here, so a damaged file says so once, as a sender's draw does.
    : counter_(store::epoch_open_at(counter_path)), block_(block == 0 ? 1 : block) {
    try {
        reserver_ = std::jthread([this](std::stop_token stop) { reserve_loop(std::move(stop)); });
    } catch (const std::system_error&) {
        // No thread: nothing is ever reserved, and every sender draws from the file.
        failed_ = true;
    }
}

void CliOpDealer::reserve_loop(std::stop_token stop) {
    sys::set_thread_name("cli-op-blocks");
    std::unique_lock lock(mu_);
    for (;;) {
        // A stop asked while a block was wanted reserves none: the wait answers its predicate.
        if (!cv_.wait(lock, stop, [&] { return !spare_ && !failed_; }) || stop.stop_requested()) return;
        lock.unlock();
        auto first = store::epoch_reserve(counter_, block_);
        lock.lock();
        if (first) {
            spare_ = Block{*first, block_};
        } else {
            // Once per failure: the next call that finds no number asks again.
            proto::emit_line(fmt::format("CLI_OP_BLOCK_FAIL: {} — senders draw from {} themselves",
                                         first.error().text(), counter_.path.string()));
            failed_ = true;
        }
        cv_.notify_all();
    }
}

std::optional<std::uint64_t> CliOpDealer::next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (current_.left == 0 && !spare_ && failed_ && reserver_.joinable()) {
        failed_ = false;
        cv_.notify_all();
    }
    cv_.wait_for(lock, wait, [&] { return current_.left > 0 || spare_ || failed_; });
    if (current_.left == 0 && spare_) {
        current_ = *std::exchange(spare_, std::nullopt);
        // The next block is written while this one is dealt.
        cv_.notify_all();
    }
    if (current_.left == 0) return std::nullopt;
    --current_.left;
    return current_.first++;
}

}  // namespace vyn::daemon
