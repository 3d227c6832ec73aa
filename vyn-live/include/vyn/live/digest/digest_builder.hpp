#pragma once
// An endpoint's transcript digest, built on demand from what the endpoint
// directory holds: the records pushed into `digest.log`, or, when the
// endpoint's adapter declares `[digest]`, the output of its extractor run once
// per recent session; the context notes of `digest.log` are merged in by time
// either way. Nothing is cached and nothing is written; a missing or unreadable
// source only leaves fewer items, so a build never fails.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/live/digest/digest_override.hpp"
#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/manifest/digest.hpp"
#include "vyn/runtime/manifest/history.hpp"
#include "vyn/term/transcript.hpp"

namespace vyn::live::digest {

// One session the extractor runs for.
struct SessionSpan {
    std::string session_id;
    std::string trigger;  // "boot", "clear" or "compact"
    std::optional<std::string> ts;
    std::uint64_t ordinal = 0;
    bool operator==(const SessionSpan&) const = default;
};

// What the extractor is run with for one session.
struct DigestFillArgs {
    const runtime::manifest::Digest& digest;
    const std::optional<runtime::manifest::History>& history;
    const runtime::TemplateVars& vars;
    std::chrono::seconds limit;
    const std::filesystem::path& adapter_dir;
};
// The extractor's output lines, or why there are none.
using DigestFill = std::function<std::expected<std::vector<std::string>, std::string>(const DigestFillArgs&)>;

inline constexpr std::chrono::seconds digest_fill_limit{30};
inline constexpr std::size_t digest_session_spans = 5;

struct DigestSources {
    std::filesystem::path home;
    // Runs the adapter's extractor. Unset: every run fails (no records).
    DigestFill fill;
    // Where "DIGEST_SKIP:" lines go; standard error when unset.
    std::function<void(std::string_view line)> diagnostic;
};

// Built-in 3, 25 and collapse on, each replaced by the `[digest]` value where
// set, then by the override's where set; `idle` is left false.
term::DigestConfig resolve_digest_config(const std::optional<runtime::manifest::Digest>& section,
                                         const DigestOverride& override_);

// An id that breaks the endpoint-id rule names no endpoint: the projection of
// no items, nothing read.
term::Digest build_endpoint_digest(std::string_view id, const DigestOverride& override_,
                                   const DigestSources& sources);

// The items of several sessions' extractor runs, each record surviving only in
// the latest session that holds it, and each boundary only between two records
// (the last of a row of them).
std::vector<term::DigestItem> digest_prune_sessions(std::vector<term::DigestItem> items);
// The records in their order, the context items merged in by `ts` (compared
// as bytes; no time first; on equal times records before context items).
std::vector<term::DigestItem> digest_merge_context(std::vector<term::DigestItem> records,
                                                   std::vector<term::DigestItem> contexts);

}  // namespace vyn::live::digest
