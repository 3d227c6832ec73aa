/*
 * Hands one process's spent window on to the next through a small file, stamped in wall-clock time
 * because steady clock readings cannot be relied on across processes.
 */
#include "spent_file.hpp"

#include <chrono>
#include <cstdint>

#include "vyn/proto/limits.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::net::discovery {

namespace {

std::int64_t spent_wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void spent_file_carry(const std::filesystem::path& file, TableBudget& budget, TableBudget::Clock::time_point now) {
    if (file.empty()) return;
    auto text = sys::read_file_bounded_no_follow(file, proto::limits::lookup_spent_file_bytes);
    if (!text) return;
    const auto spent = spent_file_parse(*text);
    if (!spent) return;
    // A stamp 4 s back gives an age of 4000 ms and is carried; one 21 s back, past twice the 10 s
    // window, or one in the future is dropped.
    const auto age = std::chrono::milliseconds(spent_wall_ms() - spent->wall_ms);
    if (age < std::chrono::milliseconds::zero() || age > 2 * TableBudget::window) return;
    budget.carry(now, age, spent->recent);
}

void spent_file_save(const std::filesystem::path& file, const TableBudget::Recent& recent) {
    if (file.empty()) return;
    (void)sys::write_file(file, spent_file_text(spent_wall_ms(), recent), 0600);
}

}  // namespace vyn::net::discovery
