// The text a long-running agent's psyche session starts or resumes with: its
// role, its live context, its slice of the project's context and any note it
// dropped that was not ingested yet; and the notices that warn when that
// text may be behind what the agent last wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/live/live/live_hooks.hpp"
#include "vyn/store/commune/commune_intent.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"

namespace vyn::live {

struct PendingNote {
    store::Path path;
    // Found outside the endpoint's registered drop directory, so never ingested.
    bool unspooled = false;
};

// None when there is no role, no context file and no pending note; otherwise
// the text, after a "psyche_download" context row was appended.
std::optional<std::string> compose_psyche_context(const LiveHooks& hooks, std::string_view id,
                                                  std::string_view project_id,
                                                  const std::optional<PendingNote>& commune,
                                                  const std::optional<PendingNote>& signoff);

// `name` is "commune" or "signoff".
void append_pending_note_block(std::string& out, std::string_view name, const std::optional<PendingNote>& note);

std::optional<std::string> unspooled_note_notice(std::string_view id, std::string_view name,
                                                 const std::optional<PendingNote>& note);
std::optional<std::string> ingest_fault_notice(std::string_view id,
                                               const std::optional<store::PsycheHostError>& error);
std::optional<std::string> never_ingested_notice(std::string_view id,
                                                 const std::optional<store::CommuneIntent>& intent,
                                                 const std::optional<PendingNote>& commune, std::uint64_t now_ms);

}  // namespace vyn::live
