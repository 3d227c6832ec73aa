// The machinery every section of the situational feed shares: the eleven
// categories and the tuning that picks them, the per-session seen-sets that
// keep the feed delta-only, the per-section cap, the block the verb prints,
// and the receipt a turn's user input sends the broker. It keeps nothing in
// memory between runs: what a session was shown lives in its seen-set files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::runtime::manifest {
struct Manifest;
struct NowSignalSpec;
}  // namespace vyn::runtime::manifest
namespace vyn::proto {
class Sink;
}

namespace vyn::cli::api {

// In gathering order, which is also the order of the block's sections.
enum class NowSignalCategory : std::uint8_t {
    Hints = 0,
    EndpointMentions,
    Monics,
    Shells,
    LastMsgs,
    EdgeTransitions,
    DispatchResults,
    Updates,
    SealBrief,
    FileAccessHelper,
    LanExposed,
};
inline constexpr std::size_t now_signal_category_count = 11;
const std::array<NowSignalCategory, now_signal_category_count>& now_signal_categories();

// "HINTS", "ENDPOINT_MENTIONS", ...: the section tag and the seen-set's base name.
std::string_view now_signal_category_name(NowSignalCategory category);
// Trimmed and ASCII upper-cased first (" monics " selects MONICS); anything else is none.
std::optional<NowSignalCategory> now_signal_category_from_name(std::string_view text);

// Empty `only`: every category. `without` wins over `only`. No `max_lines`: uncapped.
struct NowSignalSpec {
    std::vector<NowSignalCategory> only;
    std::vector<NowSignalCategory> without;
    std::optional<std::uint64_t> max_lines;
    bool operator==(const NowSignalSpec&) const = default;
};

// A JSON object's "only", "without" and "max_lines"; any text that is not a
// JSON object gives the default spec. Unknown names are dropped silently.
NowSignalSpec now_signal_spec_from_json(std::string_view text);
NowSignalSpec now_signal_spec_from_manifest(const runtime::manifest::NowSignalSpec& table);
// The spec file when given (unreadable: the default; it wins over the
// manifest), else the manifest's `[io.now_signal]` when `spec_manifest` is
// set, else the default. Never fails, never prints.
NowSignalSpec now_signal_spec_resolve(const runtime::manifest::Manifest* manifest, bool spec_manifest,
                                      const std::optional<std::filesystem::path>& spec_file);
bool now_signal_category_enabled(const NowSignalSpec& spec, NowSignalCategory category);

// One category's memory of what this harness session was shown. `path` is
// none when the home cannot be resolved: the set then loads empty and never saves.
struct SeenSet {
    std::optional<std::filesystem::path> path;
    std::set<std::string> keys;  // byte order
    bool dirty = false;
};

// <home>/sessions/<session dir name>/now-signal/<NAME>.seen
std::optional<std::filesystem::path> seen_set_path(std::string_view session_id, NowSignalCategory category);
// Missing or unreadable: empty. Blank lines are skipped; the others are keys as written.
SeenSet seen_set_load(std::string_view session_id, NowSignalCategory category);
SeenSet seen_set_load_from(const std::filesystem::path& path);
// True when the key is new (the set is then dirty).
bool seen_set_insert(SeenSet& set, std::string_view key);
void seen_set_seed(SeenSet& set, std::string_view key);
bool seen_set_is_empty(const SeenSet& set);
// Writes the keys (sorted, "\n"-joined, no final line feed) only when dirty;
// every failure is ignored.
void seen_set_save(const SeenSet& set);
// The joined text a seen-set file holds.
std::string seen_keys_text(const std::set<std::string>& keys);

std::vector<std::string> now_signal_cap_lines(const NowSignalSpec& spec, std::vector<std::string> lines);

struct NowSignalSection {
    NowSignalCategory category;
    std::vector<std::string> lines;
};
// The block from "<VYN-NOW-SIGNAL>" to "</VYN-NOW-SIGNAL>" (no final line
// feed), sections in category order, nothing escaped; none when no section
// has a line.
std::optional<std::string> now_signal_render(const std::vector<NowSignalSection>& sections);

// One category's turn in a run: nothing when the spec leaves it out;
// otherwise its seen-set is loaded, the builder derives its lines through it
// (keys are recorded even for lines the cap then drops), the set is saved,
// and the capped lines make a section when any remain.
std::optional<NowSignalSection> now_signal_category_turn(
    const NowSignalSpec& spec, std::string_view session_id, NowSignalCategory category,
    const std::function<std::vector<std::string>(SeenSet&)>& builder);

// When the user input names a file path, tells the broker of it and waits at
// most about 500 ms for the answer. Only a decline is reported (one
// HELPER_SERVE_FOR line on `err`, standard error when none); a missing answer
// is reported only under VYN_PUMP_TRACE=1. Never fails its caller.
void input_receipt_report(std::string_view endpoint_id, std::string_view session_id, std::string_view user_input,
                          proto::Sink* err = nullptr);
// The same against a given broker socket name (tests run their own broker).
void input_receipt_report_at(std::string_view socket_name, std::string_view endpoint_id,
                             std::string_view session_id, std::string_view user_input, proto::Sink* err = nullptr);

}  // namespace vyn::cli::api
