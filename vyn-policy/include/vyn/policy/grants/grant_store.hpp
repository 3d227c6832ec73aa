// Standing permissions a person gave one agent for one capability on one node
// ("grants.json" in the trust directory): the remembered "always" answers of
// consent prompts, the owner-shutdown right of an agent that spawned a shell,
// and approvals of shell operations. The store knows no capability words; it
// stores texts and matches all four fields exactly, with no wildcards.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"

namespace vyn::policy::grants {

struct GrantRow {
    std::string capability;
    std::string agent;  // the endpoint id of the agent holding the grant
    std::string node;   // a node id text
    std::optional<std::string> qualifier;
    bool operator==(const GrantRow&) const = default;
};

struct GrantStore {
    std::vector<GrantRow> rows;  // in the order added
    bool operator==(const GrantStore&) const = default;
};

// The stored form: pretty JSON, `rows` always written, an absent qualifier left out.
std::expected<GrantStore, std::string> grant_store_parse(std::string_view text);
std::expected<std::string, std::string> grant_store_render(const GrantStore& store);

// A missing, unreadable or unparsable file (a row without `capability`, `agent`
// or `node` included) is the empty store. Never fails.
GrantStore grant_store_load();
GrantStore grant_store_load_at(const store::Path& path);

// Writes the whole store under the lock beside it; refuses, naming the file and
// leaving it as it is, over a file that is there but unusable.
std::expected<void, std::string> grant_store_save(const GrantStore& store);
std::expected<void, std::string> grant_store_save_at(const GrantStore& store, const store::Path& path);

// Load, change and save under the lock, so two verbs at once keep both changes.
// `change` returns whether to save. A file that is there but unusable is
// refused before the change runs.
std::expected<void, std::string> grant_store_update(const std::function<bool(GrantStore&)>& change);
std::expected<void, std::string> grant_store_update_at(const store::Path& path,
                                                       const std::function<bool(GrantStore&)>& change);

// Appends the row unless an equal one is there.
void grant_store_add(GrantStore& store, std::string_view capability, std::string_view agent,
                     std::string_view node, const std::optional<std::string>& qualifier);
// Removes every equal row; whether any went.
bool grant_store_revoke(GrantStore& store, std::string_view capability, std::string_view agent,
                        std::string_view node, const std::optional<std::string>& qualifier);
bool grant_store_allows(const GrantStore& store, std::string_view capability, std::string_view agent,
                        std::string_view node, const std::optional<std::string>& qualifier);
const std::vector<GrantRow>& grant_rows(const GrantStore& store);

}  // namespace vyn::policy::grants
