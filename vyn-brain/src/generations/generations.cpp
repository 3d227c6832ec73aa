/*
 * Helpers for starting the brain process again and again: its command line, the ready record that
 * names its generation, and the wait between starts. The readers treat a bad ready file like a
 * missing one, and the wait can be cut short by a stop flag.
 */
#include "vyn/brain/generations/generations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::brain {

std::string_view start_reason_name(StartReason reason) {
    switch (reason) {
        case StartReason::Crash:
            return "crash";
        case StartReason::Update:
            return "update";
        case StartReason::Cold:
            break;
    }
    return "cold";
}

// Reverses start_reason_name; unknown or empty text counts as a cold start.
StartReason start_reason_parse(std::string_view text) {
    if (text == "update") return StartReason::Update;
    if (text == "crash") return StartReason::Crash;
    return StartReason::Cold;
}

std::vector<std::string> brain_args(std::uint64_t generation, StartReason reason) {
    return {"daemon",         "brain",
            "--generation",   std::to_string(generation),
            "--start-reason", std::string(start_reason_name(reason))};
}

std::string brain_ready_record(std::uint32_t pid, std::uint64_t generation,
                               const std::optional<std::string>& exe_hash) {
    nlohmann::ordered_json doc;
    doc["pid"] = pid;
    doc["generation"] = generation;
    // Left out when absent, not written as null.
    if (exe_hash) doc["exe_hash"] = *exe_hash;
    return doc.dump();
}

namespace {

std::optional<nlohmann::json> brain_ready_object(const std::filesystem::path& ready) {
    // An unreadable file, one the bounded read rejects, a duplicate key or a non-object all end as
    // nullopt.
    auto text = sys::read_file_bounded(ready, brain_ready_max_bytes);
    if (!text) return std::nullopt;
    auto doc = proto::json_read<nlohmann::json>(*text, {.duplicates = proto::DuplicateKeys::Refused});
    if (!doc || !doc->is_object()) return std::nullopt;
    return std::move(*doc);
}

}  // namespace

std::optional<std::uint64_t> brain_ready_read_generation(const std::filesystem::path& ready) {
    auto doc = brain_ready_object(ready);
    if (!doc) return std::nullopt;
    auto it = doc->find("generation");
    // Accepts 7, but not -1, 7.0 or "7".
    if (it == doc->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::optional<std::string> brain_ready_read_exe_hash(const std::filesystem::path& ready) {
    auto doc = brain_ready_object(ready);
    if (!doc) return std::nullopt;
    auto it = doc->find("exe_hash");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current, std::chrono::milliseconds run_time,
                                       const BackoffPolicy& policy) {
    // A run that lasted long enough clears the history of failures.
    if (run_time >= policy.stable_run) return policy.initial;
    const auto count = current.count();
    const auto max = std::numeric_limits<std::chrono::milliseconds::rep>::max();
    // Compares before doubling, so the product cannot overflow. With a cap of 5000 ms, 2000
    // becomes 4000, and 4000 becomes 8000 and is cut to 5000.
    const auto doubled = count > max / 2 ? max : count * 2;
    return std::min(std::chrono::milliseconds(doubled), policy.cap);
}

void sleep_unless_stopped(std::chrono::milliseconds duration, const std::atomic<bool>& stop,
                          std::chrono::milliseconds slice) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (!stop.load(std::memory_order_relaxed)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The cast drops fractions: with 0.4 ms left it gives 0, and without the extra millisecond
        // the loop would spin until the deadline. The slice limits how long a stop can go
        // unnoticed.
        std::this_thread::sleep_for(std::min(slice, left + std::chrono::milliseconds(1)));
    }
}

}  // namespace vyn::brain
