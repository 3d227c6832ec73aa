// An endpoint's dispatch results, "dispatch-results.jsonl" in its directory:
// what became of the messages it sent and the seals it asked for, one JSON line
// per outcome, only ever appended. Written by the api state verbs and the seal
// verbs; read whole by the now-signal feed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

// One outcome. Its JSON form is "delivered", "no_perch" or "seal_minted" as a
// bare word, {"not_delivered":{"code":<i32>}} or {"seal_refused":{"reason":<text>}}.
struct DispatchStatus {
    enum class Kind { Delivered, NoPerch, NotDelivered, SealMinted, SealRefused } kind = Kind::Delivered;
    std::int32_t code = 0;  // NotDelivered
    std::string reason;     // SealRefused
    bool operator==(const DispatchStatus&) const = default;

    static DispatchStatus delivered() { return {Kind::Delivered, 0, {}}; }
    static DispatchStatus no_perch() { return {Kind::NoPerch, 0, {}}; }
    static DispatchStatus not_delivered(std::int32_t code) { return {Kind::NotDelivered, code, {}}; }
    static DispatchStatus seal_minted() { return {Kind::SealMinted, 0, {}}; }
    static DispatchStatus seal_refused(std::string reason) {
        return {Kind::SealRefused, 0, std::move(reason)};
    }
};

struct DispatchResult {
    std::string from;
    std::optional<std::string> target;  // none for seal outcomes
    DispatchStatus status;
    std::uint64_t at_ms = 0;
    bool operator==(const DispatchResult&) const = default;
};

Path dispatch_results_path(const Path& endpoint_dir);

// The compact JSON line of a result, without its line feed; fails on text that
// is not UTF-8.
IoResult<std::string> dispatch_result_line(const DispatchResult& result);
// One line back, or why it is not a result: a key given twice, a missing
// required key or an unknown status word is an error. An array of the four
// values in order reads too.
std::expected<DispatchResult, std::string> dispatch_result_parse(std::string_view line);

// Appends each result as one line, each line in one write on an append-mode
// descriptor, so the lines of concurrent writers never interleave. An empty
// list creates nothing. Lines written before a failing one stay written.
IoResult<void> dispatch_results_append(const Path& endpoint_dir, std::span<const DispatchResult> results);
// Every readable result in file order; a missing or unreadable file, blank
// lines and lines that do not parse read as nothing.
std::vector<DispatchResult> dispatch_results_read(const Path& endpoint_dir);

}  // namespace vyn::store
