// A person's answer to a consent question, and what it does to the grant
// store: "always" becomes a standing grant row, "once" and "deny" change
// nothing. The caller saves the store after an "always".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/policy/grants/grant_store.hpp"

namespace vyn::policy::grants {

enum class ConsentAnswer { Once, Always, Deny };

// Trimmed and folded to ASCII lower case: "o"/"once" is once, "a"/"always"
// is always when it was offered (else deny), anything else (empty too) deny.
ConsentAnswer consent_answer(std::string_view text, bool always_offered);

// Applies the answer to the store in memory and gives it back. Always adds
// the asked row unless a row already admits it.
ConsentAnswer consent_answer_apply(GrantStore& store, const GrantRow& asked, ConsentAnswer answer);

// The local endpoint a consent question goes to.
struct ConsentTarget {
    std::string endpoint_id;
    std::filesystem::path dir;
    std::uint64_t last_active_ms = 0;
    bool operator==(const ConsentTarget&) const = default;
};

// Who settles one request. Granted: a grant row admits it. Ask: ask the
// target, and nobody can when there is none. AlwaysAsk: one of the deferred
// capabilities ("remote-exec", "instantiate-anywhere") that no grant row ever
// settles. Nothing that acts on them is built, and the grant verbs refuse to
// store a row for them because their gate refuses unconditionally: so an
// AlwaysAsk is refused, never put to anyone (`consent_refused`).
struct CapabilityVerdict {
    enum class Kind { Granted, Ask, AlwaysAsk } kind = Kind::Ask;
    std::optional<ConsentTarget> target;
    bool operator==(const CapabilityVerdict&) const = default;
};

// The online endpoint under `endpoint_root` with the greatest `last_active_ms`
// (0 when its record has none or cannot be read), the smaller id on a tie;
// none when no endpoint is online.
std::optional<ConsentTarget> consent_target_pick(const std::filesystem::path& endpoint_root);
CapabilityVerdict capability_verdict_with(const GrantStore& store, std::string_view capability,
                                          std::string_view agent, std::string_view node,
                                          const std::optional<std::string>& qualifier,
                                          std::optional<ConsentTarget> target);
// The same with the grant store at `grants_path` and the target picked from the root.
CapabilityVerdict capability_verdict(const std::filesystem::path& endpoint_root,
                                     const std::filesystem::path& grants_path, std::string_view capability,
                                     std::string_view agent, std::string_view node,
                                     const std::optional<std::string>& qualifier);
// The request must not go on: a deferred capability, or nobody to ask.
bool consent_refused(const CapabilityVerdict& verdict);

}  // namespace vyn::policy::grants
