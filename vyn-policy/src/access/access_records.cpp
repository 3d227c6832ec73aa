/*
 * Gives the access records their words and answers the small questions asked of one rule or one
 * mode table: whether a rule covers a surface, whether an origin fits, which mode applies. Surface
 * names are compared without regard to ASCII case, in lookups and in changes alike, so a mode
 * table altered through these functions ends with one entry per surface. The rest builds text for
 * people: the command that removes a rule, the refusal to overwrite an unreadable store, and
 * warnings about retired surfaces. The functions work on the values they are given and touch no
 * file.
 */
#include "vyn/policy/access/access_records.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vyn/policy/access/surfaces.hpp"

namespace vyn::policy::access {

std::string_view rule_decision_word(RuleDecision decision) {
    return decision == RuleDecision::Allow ? "allow" : "deny";
}

// Any leaves the switch for the shared return, so a value outside the enumeration reads as "any"
// too.
std::string_view origin_qualifier_word(OriginQualifier origin) {
    switch (origin) {
        case OriginQualifier::User:
            return "user";
        case OriginQualifier::Agent:
            return "agent";
        case OriginQualifier::Any:
            break;
    }
    return "any";
}

std::string_view provenance_word(Provenance provenance) {
    switch (provenance) {
        case Provenance::KnockApprove:
            return "knock-approve";
        case Provenance::CodeRedeem:
            return "code-redeem";
        case Provenance::Manual:
            break;
    }
    return "manual";
}

// The stored form writes and matches these words, so changing one changes which access.json files
// can be read.
std::string_view subject_kind_word(Subject::Kind kind) {
    switch (kind) {
        case Subject::Kind::Node:
            return "node";
        case Subject::Kind::SubnetWildcard:
            return "subnet-wildcard";
        case Subject::Kind::SenderEndpoint:
            break;
    }
    return "sender-endpoint";
}

std::string AccessStoreError::text() const {
    return fmt::format("access store unreadable at {}: {}", path, message);
}

// The result keeps the Fresh state. Callers that need version 2 or the Husk state set it
// themselves.
AccessStore access_store_default() {
    return AccessStore{};
}

std::string_view origin_word(bool sender_is_agent) {
    return sender_is_agent ? "agent" : "user";
}

// Just the exact word "user" counts as a user. A missing origin, an unknown word or "User" counts
// as an agent, so a rule limited to users does not admit a sender whose origin is unstated.
bool origin_is_agent(std::optional<std::string_view> origin) {
    return !(origin && *origin == "user");
}

bool origin_admits(OriginQualifier origin, bool sender_is_agent) {
    switch (origin) {
        case OriginQualifier::User:
            return !sender_is_agent;
        case OriginQualifier::Agent:
            return sender_is_agent;
        case OriginQualifier::Any:
            break;
    }
    return true;
}

// An empty list covers every surface. Otherwise one match is enough, and a rule listing "rc_view"
// covers "RC_VIEW".
bool rule_covers_surface(const AccessRule& rule, std::string_view surface) {
    return rule.surfaces.empty() ||
           std::ranges::any_of(rule.surfaces, [&](const std::string& s) { return ascii_iequal(s, surface); });
}

std::string rule_scope_label(const std::optional<std::string>& scope) {
    return scope ? *scope : std::string("node");
}

// The exact spelling is tried first, so it wins over a key that differs only in case. No result
// means that the table has no entry for the surface, which is not the same as closed.
std::optional<AccessMode> surface_mode(const Modes& modes, std::string_view surface) {
    if (auto exact = modes.per_surface.find(std::string(surface)); exact != modes.per_surface.end())
        return exact->second;
    for (const auto& [key, mode] : modes.per_surface)
        if (ascii_iequal(key, surface)) return mode;
    return std::nullopt;
}

// The surface's own entry wins. After that, a surface that is on by default is exempt from the
// general mode, and the others take it. With all closed and no entries, an on-by-default surface
// therefore gets no mode here, while another gets Closed.
std::optional<AccessMode> modes_mode_for(const Modes& modes, std::string_view surface) {
    if (auto entry = surface_mode(modes, surface)) return entry;
    if (surface_on_by_default(surface)) return std::nullopt;
    return modes.all;
}

// Removes every spelling of the name and returns whether there was anything to remove.
bool clear_surface_mode(Modes& modes, std::string_view surface) {
    return std::erase_if(modes.per_surface,
                         [&](const auto& entry) { return ascii_iequal(entry.first, surface); }) > 0;
}

// The old entry has to go first: emplace does not overwrite an existing key, and a key in another
// case would stay beside the new one. With "rc_view" open, setting "RC_VIEW" closed leaves the
// single entry "RC_VIEW" closed.
void set_surface_mode(Modes& modes, std::string_view surface, AccessMode mode) {
    clear_surface_mode(modes, surface);
    modes.per_surface.emplace(std::string(surface), mode);
}

// Entries for single surfaces stay, and modes_mode_for still puts them before this value.
void set_all_mode(Modes& modes, AccessMode mode) {
    modes.all = mode;
}

// The scope is either the word node or an endpoint id. For scope ep1, surfaces A and B, subject
// node n1 and origin user, the result is: vyn endpoint access remove ep1 --surfaces A,B --node n1
// --origin user. An empty surface list is printed as ALL, its meaning in a rule, and origin Any
// adds no argument.
std::string access_remove_command_text(std::string_view scope, const AccessRule& rule) {
    std::string text = scope == "node" ? std::string("vyn node access remove")
                                       : fmt::format("vyn endpoint access remove {}", scope);
    text += " --surfaces ";
    if (rule.surfaces.empty())
        text += "ALL";
    else
        text += fmt::format("{}", fmt::join(rule.surfaces, ","));
    switch (rule.subject.kind) {
        case Subject::Kind::SenderEndpoint:
            text += " --endpoint ";
            break;
        case Subject::Kind::Node:
            text += " --node ";
            break;
        case Subject::Kind::SubnetWildcard:
            text += " --any-of ";
            break;
    }
    text += rule.subject.value;
    if (rule.origin != OriginQualifier::Any) {
        text += " --origin ";
        text += origin_qualifier_word(rule.origin);
    }
    return text;
}

// access_store_save_at returns this for a husk, with the reason kept from the failed read, so the
// user learns what to repair.
std::string husk_unwritable_message(std::string_view path, std::string_view read_error) {
    return fmt::format(
        "ACCESS_HUSK_UNWRITABLE: refusing to write {} from an empty document — the store could not be read "
        "({}), so this write would replace every rule it holds with nothing. Repair the file, or move it "
        "aside to start from an empty store on purpose; nothing was written.",
        path, read_error);
}

// Gives one warning per retired surface, however many rules and mode tables name it. The order of
// the lines follows the walk: endpoint rules, node rules, endpoint modes, node modes, captured
// subnets. The old entries hold no surface names and need no look.
std::vector<std::string> retired_surfaces_in_use(const AccessStore& store) {
    std::vector<std::string_view> found;  // the table's spelling, first seen first
    auto note = [&](std::string_view name) {
        // Duplicates are judged by the table row's name, so two spellings that lead to the same
        // row give one warning.
        if (auto row = surface_retired_find(name); row && std::ranges::find(found, row->name) == found.end())
            found.push_back(row->name);
    };
    auto note_rules = [&](const std::vector<AccessRule>& rules) {
        for (const auto& rule : rules)
            for (const auto& surface : rule.surfaces)
                note(surface);
    };
    auto note_modes = [&](const Modes& modes) {
        for (const auto& [surface, mode] : modes.per_surface)
            note(surface);
    };
    for (const auto& acl : store.endpoints)
        note_rules(acl.rules);
    note_rules(store.node.rules);
    for (const auto& acl : store.endpoints)
        note_modes(acl.modes);
    note_modes(store.node.modes);
    for (const auto& captured : store.captured_subnets)
        note_modes(captured.modes);

    std::vector<std::string> lines;
    // The lookup is dereferenced without a test because each name came from a row that the same
    // lookup returned above.
    for (std::string_view name : found)
        lines.push_back(surface_retired_warning(*surface_retired_find(name)));
    return lines;
}

}  // namespace vyn::policy::access
