// Monics: reminder texts an endpoint keeps for itself, each with the triggers
// that say when it applies. The records, their two JSON renderings and the
// reading of both the current and the older one-note-per-peer form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::store {

enum class MonicOrigin : std::uint8_t { Manual, KnockApprove, Clone };
enum class TriggerKind : std::uint8_t { Sender, Content, Json, UserInput, AgentOutput };

struct Trigger {
    TriggerKind kind = TriggerKind::Sender;
    std::string pattern;
    bool regex = false;
    bool operator==(const Trigger&) const = default;
};

struct Monic {
    std::string id;
    std::vector<Trigger> triggers;
    std::string text;
    std::uint64_t set_ms = 0;
    MonicOrigin origin = MonicOrigin::Manual;
    bool operator==(const Monic&) const = default;
};

// The older form: one note about one peer. Read only.
struct LegacyMonic {
    std::string peer;
    std::string text;
    std::uint64_t set_ms = 0;
    MonicOrigin origin = MonicOrigin::Manual;
};

// "manual", "knock-approve", "clone".
std::string_view monic_origin_word(MonicOrigin origin);
std::optional<MonicOrigin> monic_origin_from_word(std::string_view word);
// "sender", "content", "json", "user-input", "agent-output".
std::string_view trigger_kind_word(TriggerKind kind);
std::optional<TriggerKind> trigger_kind_from_word(std::string_view word);

// The trigger the older form implies: kind sender, the peer's name, not a regex.
Trigger trigger_sender(std::string_view peer);
Monic monic_from_legacy(LegacyMonic legacy);

// Strict reading: a missing required key, a repeated known key, a value of the
// wrong type (null included), an unknown word or a `set_ms` that is not an
// integer from 0 to 2^64-1 refuses the record, with the reader's text.
// Unknown keys are skipped.
std::expected<Monic, std::string> monic_read(std::string_view text);
std::expected<std::vector<Trigger>, std::string> triggers_read(std::string_view text);
std::expected<LegacyMonic, std::string> legacy_monic_read(std::string_view text);

// A stored monic in either form (the current one wins); none when neither reads.
std::optional<Monic> monic_parse_text(std::string_view text);

enum class JsonLayout { Indented, Compact };
// Every field, in record order; indented uses two spaces a level. Fails only
// for text that is not UTF-8, with the renderer's message.
std::expected<std::string, std::string> monic_render(const Monic& monic, JsonLayout layout);
std::expected<std::string, std::string> monics_render(const std::vector<Monic>& monics, JsonLayout layout);
std::expected<std::string, std::string> triggers_render(const std::vector<Trigger>& triggers,
                                                        JsonLayout layout);

}  // namespace vyn::store
