// Each endpoint's monics, one file per monic in its worktree of the context
// store (R/agents/<owner>/monics/<id>), every change committed on its branch
// "a-<owner>"; and the matching that tells which monics a text fires.
// Changes go through git; the queries read the files afresh without git, lock or cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/context/context_store.hpp"
#include "vyn/store/monic/monic.hpp"

namespace vyn::store {

// One listed file: its name and the monic read from it (none: unreadable).
struct MonicEntry {
    std::string name;
    std::optional<Monic> monic;
};

// A cloned id; kept: the target already held it and was left alone.
struct MonicCloneEntry {
    std::string id;
    bool kept = false;
    bool operator==(const MonicCloneEntry&) const = default;
};

// Operations over the opened context store. Owner, monic and clone ids obey
// the endpoint-id rule, or the call fails with its text before anything is touched.
IoResult<Path> monic_dir(const ContextStore& store, std::string_view owner);
IoResult<Path> monic_path(const ContextStore& store, std::string_view owner, std::string_view id);
IoResult<Monic> monic_write(const ContextStore& store, std::string_view owner, std::string_view id,
                            std::vector<Trigger> triggers, std::string text, std::uint64_t set_ms,
                            MonicOrigin origin);
IoResult<void> monic_write_file(const Path& path, const Monic& monic);
IoResult<std::optional<Monic>> monic_get(const ContextStore& store, std::string_view owner,
                                         std::string_view id);
IoResult<bool> monic_exists(const ContextStore& store, std::string_view owner, std::string_view id);
IoResult<bool> monic_remove(const ContextStore& store, std::string_view owner, std::string_view id);
IoResult<std::vector<Path>> monic_list_files(const ContextStore& store, std::string_view owner);
IoResult<std::vector<MonicEntry>> monic_list(const ContextStore& store, std::string_view owner);
IoResult<std::vector<MonicCloneEntry>> monic_clone(const ContextStore& store, std::string_view from,
                                                   std::string_view to,
                                                   std::optional<std::string_view> target, bool overwrite);
IoResult<std::vector<std::string>> monic_branch_paths(const ContextStore& store, std::string_view agent,
                                                      std::optional<std::string_view> single_path);

// Without git; never fail. `root` is the context store's root (<home>/tracked).
Path monic_agent_dir(const Path& root, std::string_view owner);
// The owner's readable monics, sorted by id; empty on any failure.
std::vector<Monic> monic_load_dir(const Path& root, std::string_view owner);

// printf '%s' "<note>" | vyn endpoint monic <verb> --target <peer> --triggers '<sender trigger>'
std::optional<std::string> monic_command_text(std::string_view verb, std::string_view peer,
                                              std::string_view note);
std::optional<std::string> monic_add_command(std::string_view peer, std::string_view note);
std::optional<std::string> monic_update_command(std::string_view peer, std::string_view note);

struct TriggerKindRow {
    TriggerKind kind;
    std::string_view description;
};
// The five kinds with what each watches.
std::vector<TriggerKindRow> monic_trigger_kinds();
// "Trigger kinds:" then one line per row.
std::string monic_trigger_kinds_text(const std::vector<TriggerKindRow>& rows);

// Matching, with proto::text_pattern_matches: a regex that does not compile never fires.
bool trigger_fires(const Trigger& trigger, TriggerKind kind, std::string_view text);
bool monic_fires(const Monic& monic, TriggerKind kind, std::string_view text);
std::vector<Monic> monics_for_sender(const Path& root, std::string_view owner, std::string_view sender);
bool monic_sender_known(const Path& root, std::string_view owner, std::string_view sender);
std::vector<Monic> monics_for_input(const Path& root, std::string_view owner, TriggerKind kind,
                                    std::string_view text);
// The compact JSON array of the owner's monics that fire on a message (sender
// triggers only for a sender obeying the endpoint-id rule); none when none fires.
std::optional<std::string> monic_mnemonics_json(const Path& root, std::string_view owner,
                                                std::string_view sender, std::string_view body);
// Writes the note as a knock-approve monic on the peer unless a monic already
// fires on the peer as sender: then that monic's text, and nothing is written.
IoResult<std::optional<std::string>> monic_upsert(const ContextStore& store, std::string_view owner,
                                                  std::string_view peer, std::string note,
                                                  std::uint64_t set_ms);

}  // namespace vyn::store
