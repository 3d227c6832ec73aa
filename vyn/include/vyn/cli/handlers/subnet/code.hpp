// The joining material of a subnet: choosing the subnet (or minting one),
// rendering its current code, provisioning URI and QR into an outcome, the
// one-time admin key block and its capture proof, and the prompts around them.
// Shared by `vyn subnet create`, `vyn subnet show-code` and `vyn subnet join`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/core/elevation.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"

namespace vyn::sys {
class RawStdin;
}

namespace vyn::cli {

enum class RawLine { Text, Cancelled, Failed };
struct RawAnswer {
    RawLine kind = RawLine::Failed;
    std::string text;  // the line typed (Text), or why reading failed (Failed)
};

// A line read key by key after a prompt on standard error: Esc cancels at once,
// Enter ends it, backspace erases. Raw mode is held by the caller across
// attempts, so keys typed ahead are kept.
RawAnswer raw_prompt_line(const sys::RawStdin& raw, std::string_view prompt);

struct SeedMaterial {
    enum class Kind { Ready, Ambiguous, NoSubnets, NotFound, AlreadyExists, Unusable } kind = Kind::NoSubnets;
    std::string name;                // Ready, NotFound, AlreadyExists
    std::vector<std::string> names;  // Ambiguous: every name, in store order
    std::string detail;              // Unusable: the subnet's name, or the store's refusal text
    bool store_refused = false;      // Unusable because the store refused the mint
    store::SubnetSeed seed{};
    bool created = false;
    std::optional<store::SubnetSeed> admin_seed;  // a fresh mint only
};

struct SubnetMint {
    std::string name;
    store::AccessMode mode = store::AccessMode::Open;
};

// Chooses the subnet of `name` (the sole one when no name), or mints `mint`
// into the store in memory; saving is the caller's.
SeedMaterial subnet_seed_material(store::SubnetStore& subnets, std::optional<std::string_view> name,
                                  const std::optional<SubnetMint>& mint);

struct CodeOutcome {
    std::string headline;             // one line, standard error
    std::optional<std::string> body;  // standard output, unchanged
    int code = 0;  // 0 shown, 1 unreadable seed or refused mint, 2 refusal, 3 elevation required
    bool created = false;
};

CodeOutcome render_show_code(const SeedMaterial& material, std::uint64_t now_secs, bool elevated);
CodeOutcome render_subnet_created(const SeedMaterial& material, std::uint64_t now_secs, bool elevated);

// The local "HH:MM" at which a code read at `now_secs` stops being accepted.
std::string code_expiry_clock(std::uint64_t now_secs);
// The URI as a terminal QR (half blocks, quiet zone), none when it cannot be encoded.
std::optional<std::string> qr_text(std::string_view text);

// A name that will become a file name (registry/<name>.json) must be one safe
// segment; ':' is left to the store, which words its own refusal.
bool subnet_name_is_safe_segment(std::string_view name);
std::string unsafe_subnet_name_text(std::string_view name);

// The text, then "re-run elevated:" and the manual command (manual_rerun_command).
std::string rerun_elevated_text(std::string_view text, std::string_view manual_command);

// Whether `typed` is the admin code of the step of `now_secs` or a step beside it.
bool admin_code_matches(const store::SubnetSeed& admin_seed, std::string_view typed, std::uint64_t now_secs);
std::string admin_key_text(std::string_view name, const store::SubnetSeed& admin_seed,
                           std::string_view ceremony);

// Shows the admin key block and takes its current code (three tries, Esc
// cancels); none when proven, else the refusal line. Both standard streams must
// be terminals before anything is shown.
std::optional<std::string> admin_key_capture_proof(std::string_view name, const store::SubnetSeed& admin_seed,
                                                   std::string_view ceremony);

// One trimmed line from a terminal after a prompt on standard error; none,
// without printing, when standard input is not a terminal.
std::optional<std::string> prompt_line(std::string_view prompt);
std::optional<store::AccessMode> prompt_control_surface_mode(std::string_view name);

// `vyn subnet show-code [NAME]` against a home; `elevated` and `now_secs` are the
// caller's, and so is `rerun`, which starts the elevated copy (empty: none can be).
int subnet_show_code_in(const std::filesystem::path& home, std::optional<std::string_view> name, bool json,
                        bool elevated, std::uint64_t now_secs, const RerunElevated& rerun = {});

}  // namespace vyn::cli
