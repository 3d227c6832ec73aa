// What the pulse worker asks of the live context: folding drop-directory notes
// and commune briefs into it, composing a fresh psyche's context, and the
// bounded psyche and echo invocations with the parsing of their answers. The
// live context is built elsewhere; the worker holds it by reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/runtime/exec/command_template.hpp"

namespace vyn::runtime {
class RoleRunner;
}

namespace vyn::brain::pulse {

// One note folded in from a drop directory.
struct IngestedEntry {
    std::string text;
    bool stale = false;      // older than the protection window allows
    bool duplicate = false;  // already folded in before
};

// An invocation's error: its text, whether the role was stopped at its
// budget, and the exit code when the role ran to an exit.
struct LiveError {
    std::string text;
    bool timed_out = false;
    std::optional<std::int32_t> exit_code;
};

struct BriefIngest {
    bool project_slice_discarded = false;
};

enum class RelayKind : std::uint8_t { Reply, Notify };

struct RelayItem {
    RelayKind kind = RelayKind::Notify;
    std::string body;
};

struct LiveCall {
    const runtime::RoleRunner& runner;
    const runtime::TemplateVars& vars;
    std::chrono::nanoseconds budget;
};

class LiveContext {
  public:
    virtual ~LiveContext() = default;

    virtual std::expected<std::vector<IngestedEntry>, std::string> ingest_dir(
        std::string_view endpoint_id, const std::filesystem::path& dir, std::string_view project_anchor,
        std::uint64_t now_ms, std::uint64_t protection_window_ms) = 0;
    virtual std::expected<BriefIngest, std::string> ingest_brief(std::string_view endpoint_id,
                                                                 std::string_view brief,
                                                                 std::string_view project_anchor,
                                                                 std::uint64_t now_ms,
                                                                 std::uint64_t protection_window_ms) = 0;
    virtual std::string compose_fresh_context(std::string_view endpoint_id, std::string_view project_anchor,
                                              const std::optional<std::filesystem::path>& commune_note,
                                              const std::optional<std::filesystem::path>& signoff_note) = 0;
    // The `[history]` of the session, read through the manifest's fetcher.
    virtual std::string read_history(const LiveCall& call) = 0;
    // The psyche's answer, the role run with `input` on its standard input.
    virtual std::expected<std::string, LiveError> psyche_turn(const LiveCall& call,
                                                              std::string_view input) = 0;
    virtual std::vector<RelayItem> parse_answer(std::string_view answer) = 0;
    virtual std::expected<std::string, LiveError> echo(const LiveCall& call, std::string_view endpoint_id,
                                                       std::string_view history) = 0;
    // Removes a stale "<id>-signoff.md" from the directory as configured.
    virtual void signoff_sweep(std::string_view endpoint_id, const std::filesystem::path& signoff_dir) = 0;
};

// An absolute directory stands; a relative one needs the working directory.
std::optional<std::filesystem::path> resolve_drop_dir(std::string_view dir,
                                                      const std::optional<std::string>& cwd);

}  // namespace vyn::brain::pulse
