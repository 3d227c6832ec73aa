/*
 * Decides whether an agent may use a capability and, where a human has to be asked, which online
 * endpoint to ask. A verdict combines the stored grants with the most recently active online
 * endpoint; a typed reply is then parsed into an answer, and an Always answer becomes a new grant
 * row. That row is added to the store in memory, so the caller has to save it.
 */
#include "vyn/policy/grants/consent.hpp"

#include <algorithm>
#include <string>

#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/info.hpp"

namespace vyn::policy::grants {

namespace {

// Unlike std::isspace, this does not depend on the locale and is defined for negative char values.
bool consent_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Anything not recognised is a denial, the empty reply included. " Always\n" gives Always when
// that choice was offered and Deny when it was not; it is never reduced to Once.
ConsentAnswer consent_answer(std::string_view text, bool always_offered) {
    while (!text.empty() && consent_is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && consent_is_space(text.back()))
        text.remove_suffix(1);
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (folded == "o" || folded == "once") return ConsentAnswer::Once;
    if (folded == "a" || folded == "always")
        return always_offered ? ConsentAnswer::Always : ConsentAnswer::Deny;
    return ConsentAnswer::Deny;
}

ConsentAnswer consent_answer_apply(GrantStore& store, const GrantRow& asked, ConsentAnswer answer) {
    if (answer == ConsentAnswer::Always)
        grant_store_add(store, asked.capability, asked.agent, asked.node, asked.qualifier);
    return answer;
}

// Sorting plus the strict > below makes the result independent of directory order: with a at 5, b
// at 9 and c at 9, b is kept. The result is empty when no endpoint is online.
std::optional<ConsentTarget> consent_target_pick(const std::filesystem::path& endpoint_root) {
    std::optional<ConsentTarget> kept;
    auto ids = store::endpoint_ids_in(endpoint_root);
    std::sort(ids.begin(), ids.end());  // a tie keeps the smaller id
    for (const auto& id : ids) {
        auto dir = store::endpoint_dir_in(endpoint_root, id);
        if (!dir || !store::endpoint_is_online(*dir)) continue;
        // An online endpoint without a readable activity time counts as 0, so it loses to one with
        // a later time but is still picked when it stands alone.
        std::uint64_t stamp = 0;
        if (auto record = store::info_read(*dir); record && record->last_active_ms) stamp = *record->last_active_ms;
        if (!kept || stamp > kept->last_active_ms) kept = ConsentTarget{id, *dir, stamp};
    }
    return kept;
}

CapabilityVerdict capability_verdict_with(const GrantStore& store, std::string_view capability,
                                          std::string_view agent, std::string_view node,
                                          const std::optional<std::string>& qualifier,
                                          std::optional<ConsentTarget> target) {
    using K = CapabilityVerdict::Kind;
    // Tested before the store is consulted, so a stored grant row for either capability has no
    // effect.
    if (capability == "remote-exec" || capability == "instantiate-anywhere") return {K::AlwaysAsk, std::move(target)};
    if (grant_store_allows(store, capability, agent, node, qualifier)) return {K::Granted, std::nullopt};
    return {K::Ask, std::move(target)};
}

CapabilityVerdict capability_verdict(const std::filesystem::path& endpoint_root,
                                     const std::filesystem::path& grants_path, std::string_view capability,
                                     std::string_view agent, std::string_view node,
                                     const std::optional<std::string>& qualifier) {
    // Grants are loaded anew on each call, so a saved change counts from the next verdict on. The
    // endpoint scan runs even when the verdict turns out to be Granted.
    return capability_verdict_with(grant_store_load_at(grants_path), capability, agent, node, qualifier,
                                   consent_target_pick(endpoint_root));
}

// AlwaysAsk is refused even with a target present; Ask is refused only when there is nobody online
// to ask.
bool consent_refused(const CapabilityVerdict& verdict) {
    using K = CapabilityVerdict::Kind;
    return verdict.kind == K::AlwaysAsk || (verdict.kind == K::Ask && !verdict.target);
}

}  // namespace vyn::policy::grants
