// Small time and text helpers shared by the broker client, the subnet store and
// the access policy: the capped read deadline, the creation stamp of a subnet,
// the subnet record's member order, the ruleset cell escape, the access mode
// words, the admission clock and the ISO 8601 time stamp text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vyn::store {

// now + min(timeout, 10 s), or nothing without a time-out.
std::optional<std::chrono::steady_clock::time_point> capped_read_deadline(
    std::optional<std::chrono::steady_clock::duration> timeout, std::chrono::steady_clock::time_point now);

// Whole seconds since the Unix epoch as decimal text; "0" before the epoch.
std::string subnet_created_stamp_at(std::chrono::system_clock::time_point now);
std::string subnet_created_stamp();

// The members a SubnetRecord's JSON reader knows, in order.
inline constexpr std::array<std::string_view, 10> subnet_record_members = {
    "name", "seed_hex",      "epoch", "prev_seed_hex", "admin_seed_hex",
    "mode", "declared_seen", "user",  "created",       "hide_new_endpoints"};

// Every "|" becomes "\|".
std::string ruleset_cell_escape(std::string_view text);

enum class AccessMode { Open, Closed };
std::string_view access_mode_word(AccessMode mode);  // "open", "closed"

// Whole milliseconds since the Unix epoch (low 64 bits); 0 before the epoch.
std::uint64_t admission_now_ms_at(std::chrono::system_clock::time_point now);
std::uint64_t admission_now_ms();

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since the Unix epoch (proleptic Gregorian, UTC).
std::string format_timestamp_secs(std::uint64_t secs);
// format_timestamp_secs of the current wall-clock time.
std::string now_timestamp_text();

}  // namespace vyn::store

namespace vyn::proto {
template <class E>
struct EnumWords;
}  // namespace vyn::proto

// The words of AccessMode in every record that carries one (subnet.json, the access rules).
template <>
struct vyn::proto::EnumWords<vyn::store::AccessMode> {
    static constexpr std::array words{std::pair{vyn::store::AccessMode::Open, std::string_view("open")},
                                      std::pair{vyn::store::AccessMode::Closed, std::string_view("closed")}};
};
