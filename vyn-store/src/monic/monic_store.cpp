/*
 * Stores each monic as a JSON file named by its id in the monics directory of the owner's
 * worktree, and commits changes to that agent's branch. Functions that take a ContextStore go
 * through monic_dir, which ensures the worktree, or read the branch itself, and they report
 * failures. Those that take a root path only read what is on disk and treat trouble as having no
 * monics. The matching functions at the end load the owner's directory anew on each call and test
 * the triggers against a sender or a text.
 */
#include "vyn/store/monic/monic_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/text_pattern.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

namespace {

// Branch paths use this form, and it must agree with the "monics" directory name used for the
// worktree. Cloning cuts it off to get the id: monics/bob gives bob.
constexpr std::string_view monic_branch_prefix = "monics/";

// Does not follow links, so a link to a regular file counts as no monic. A missing file gives
// false as well.
bool monic_is_regular(const Path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec));
}

// Any read failure becomes an empty result, so callers cannot tell a missing file from an
// unreadable one.
std::optional<std::string> monic_read_bytes(const Path& p) {
    auto bytes = sys::read_file_bounded(p, proto::limits::monic_file_bytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The regular files of a directory, sorted by path; empty when it cannot be read.
std::vector<Path> monic_regular_files(const Path& dir) {
    std::vector<Path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // An error in mid-walk ends the listing but keeps the files found so far.
        if (ec) break;
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == std::filesystem::file_type::regular && !type_ec)
            out.push_back(it->path());
    }
    std::ranges::sort(out, [](const Path& a, const Path& b) { return a.native() < b.native(); });
    return out;
}

bool monic_valid_id(std::string_view id) {
    return proto::validate_endpoint_id(id).has_value();
}

}  // namespace

// Even a read through here may set up the worktree. The monics directory itself is not created,
// and listing it while absent yields an empty list.
IoResult<Path> monic_dir(const ContextStore& store, std::string_view owner) {
    if (auto ok = check_context_id(owner); !ok) return std::unexpected(ok.error());
    const Path wt = context_agent_worktree(store.root, owner);
    if (auto ensured = branch_store_ensure_worktree(store.branches, context_agent_sync_key(owner), wt);
        !ensured)
        return std::unexpected(ensured.error());
    return wt / "monics";
}

// The id is checked before it is used as a path component. It becomes the file name unchanged,
// with no extension.
IoResult<Path> monic_path(const ContextStore& store, std::string_view owner, std::string_view id) {
    if (auto ok = check_context_id(id); !ok) return std::unexpected(ok.error());
    auto dir = monic_dir(store, owner);
    if (!dir) return std::unexpected(dir.error());
    return *dir / Path(std::string(id));
}

IoResult<void> monic_write_file(const Path& path, const Monic& monic) {
    if (auto dirs = create_private_dirs(path.parent_path()); !dirs) return dirs;
    // Rendered in full before the write, so a monic that cannot be expressed as JSON leaves an
    // existing file as it was.
    auto text = monic_render(monic, JsonLayout::Indented);
    if (!text) return std::unexpected(IoError::with_text(std::errc::invalid_argument, text.error()));
    text->push_back('\n');
    return write_atomic(path, *text);
}

// Replaces a monic already stored under this id. The file is written before the commit, so an
// error from the commit leaves the new file on disk.
IoResult<Monic> monic_write(const ContextStore& store, std::string_view owner, std::string_view id,
                            std::vector<Trigger> triggers, std::string text, std::uint64_t set_ms,
                            MonicOrigin origin) {
    auto path = monic_path(store, owner, id);
    if (!path) return std::unexpected(path.error());
    Monic monic{std::string(id), std::move(triggers), std::move(text), set_ms, origin};
    if (auto written = monic_write_file(*path, monic); !written) return std::unexpected(written.error());
    if (auto committed = context_commit_agent(store, owner, fmt::format("monic: {}", id)); !committed)
        return std::unexpected(committed.error());
    return monic;
}

// An empty optional covers a file that is missing, unreadable or in neither known form; the error
// branch is for a bad id or a worktree that could not be had. monic_exists can still say true for
// a file that gives nothing here.
IoResult<std::optional<Monic>> monic_get(const ContextStore& store, std::string_view owner,
                                         std::string_view id) {
    auto path = monic_path(store, owner, id);
    if (!path) return std::unexpected(path.error());
    auto bytes = monic_read_bytes(*path);
    if (!bytes) return std::optional<Monic>{};
    return monic_parse_text(*bytes);
}

IoResult<bool> monic_exists(const ContextStore& store, std::string_view owner, std::string_view id) {
    auto path = monic_path(store, owner, id);
    if (!path) return std::unexpected(path.error());
    return monic_is_regular(*path);
}

IoResult<bool> monic_remove(const ContextStore& store, std::string_view owner, std::string_view id) {
    auto path = monic_path(store, owner, id);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // The link itself is looked at, so a dangling link counts as present and goes on to removal.
    // When nothing is there the answer is false and no commit is made.
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return false;
    if (auto removed = sys::remove_file(*path); !removed)
        return std::unexpected(IoError::system(removed.error()));
    if (auto committed = context_commit_agent(store, owner, fmt::format("monic removed: {}", id)); !committed)
        return std::unexpected(committed.error());
    return true;
}

IoResult<std::vector<Path>> monic_list_files(const ContextStore& store, std::string_view owner) {
    auto dir = monic_dir(store, owner);
    if (!dir) return std::unexpected(dir.error());
    return monic_regular_files(*dir);
}

// A file that does not parse still gets an entry, with an empty monic, so that a listing can show
// it. The entry's name is the file name, not the id inside the record. Names that are not valid
// UTF-8 are left out.
IoResult<std::vector<MonicEntry>> monic_list(const ContextStore& store, std::string_view owner) {
    auto files = monic_list_files(store, owner);
    if (!files) return std::unexpected(files.error());
    std::vector<MonicEntry> entries;
    for (const Path& p : *files) {
        std::string name = p.filename().string();
        if (!proto::is_valid_utf8(name)) continue;
        auto bytes = monic_read_bytes(p);
        entries.push_back(MonicEntry{std::move(name), bytes ? monic_parse_text(*bytes) : std::nullopt});
    }
    std::ranges::sort(entries, [](const MonicEntry& a, const MonicEntry& b) { return a.name < b.name; });
    return entries;
}

// Looks at the branch and not at the worktree, so files not yet committed do not appear. An agent
// without a branch has an empty list, which is no error. A single path must be given in full,
// prefix included, and matches exactly: monics/ab does not select monics/abc.
IoResult<std::vector<std::string>> monic_branch_paths(const ContextStore& store, std::string_view agent,
                                                      std::optional<std::string_view> single_path) {
    const std::string branch = context_agent_sync_key(agent);
    auto has = branch_store_has_branch(store.branches, branch);
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::vector<std::string>{};
    auto files = branch_store_list_files(store.branches, branch);
    if (!files) return std::unexpected(files.error());
    std::vector<std::string> out;
    for (std::string& f : *files)
        if (f.starts_with(monic_branch_prefix) && (!single_path || f == *single_path))
            out.push_back(std::move(f));
    return out;
}

IoResult<std::vector<MonicCloneEntry>> monic_clone(const ContextStore& store, std::string_view from,
                                                   std::string_view to,
                                                   std::optional<std::string_view> target, bool overwrite) {
    if (auto ok = check_context_id(from); !ok) return std::unexpected(ok.error());
    if (auto ok = check_context_id(to); !ok) return std::unexpected(ok.error());
    if (from == to)
        return std::unexpected(IoError::with_text(
            std::errc::invalid_argument, fmt::format("cannot clone monics from {} onto itself", from)));
    std::optional<std::string> single;
    if (target) {
        if (auto ok = check_context_id(*target); !ok) return std::unexpected(ok.error());
        single = fmt::format("{}{}", monic_branch_prefix, *target);
    }
    // This view points into single, which has to stay alive and unchanged until both listings are
    // done.
    const std::optional<std::string_view> single_view =
        single ? std::optional<std::string_view>(*single) : std::nullopt;
    // Both listings are taken before the copy. Afterwards the target would also hold the copied
    // files, and the ones it had before could no longer be told apart.
    auto a = monic_branch_paths(store, from, single_view);
    if (!a) return std::unexpected(a.error());
    auto b = monic_branch_paths(store, to, single_view);
    if (!b) return std::unexpected(b.error());
    const auto b_holds = [&](std::string_view p) { return std::ranges::find(*b, p) != b->end(); };

    // If the source has p and q and the target has q, then without overwrite q is kept and p is
    // copied, giving p marked false and q marked true. With overwrite both are copied and marked
    // false. Monics that exist in the target alone are not reported.
    std::vector<std::string> kept;
    if (!overwrite)
        for (const std::string& p : *a)
            if (b_holds(p)) kept.push_back(p.substr(monic_branch_prefix.size()));

    // Restricts the copy to the listed monics, so other files of the source agent stay where they
    // are.
    const auto accept = [&](std::string_view p) {
        return std::ranges::find(*a, p) != a->end() && (overwrite || !b_holds(p));
    };
    auto copied = context_copy_agent_files(store, from, to, accept, fmt::format("monic clone from {}", from));
    if (!copied) return std::unexpected(copied.error());

    std::vector<MonicCloneEntry> entries;
    for (const std::string& p : *copied) {
        if (!p.starts_with(monic_branch_prefix)) continue;
        const std::string id = p.substr(monic_branch_prefix.size());
        auto got = monic_get(store, to, id);
        if (!got) return std::unexpected(got.error());
        // A copied file that does not parse cannot be stamped, but it is still reported as cloned.
        // One whose origin is Clone already is not rewritten.
        if (*got && (*got)->origin != MonicOrigin::Clone) {
            Monic stamped = std::move(**got);
            stamped.origin = MonicOrigin::Clone;
            auto path = monic_path(store, to, id);
            if (!path) return std::unexpected(path.error());
            if (auto written = monic_write_file(*path, stamped); !written)
                return std::unexpected(written.error());
        }
        entries.push_back(MonicCloneEntry{id, false});
    }
    // The stamps are written after the copy, so they need a commit of their own.
    if (!entries.empty())
        if (auto committed =
                context_commit_agent(store, to, fmt::format("monic clone from {}: origin stamped", from));
            !committed)
            return std::unexpected(committed.error());
    for (std::string& id : kept)
        entries.push_back(MonicCloneEntry{std::move(id), true});
    std::ranges::sort(entries,
                      [](const MonicCloneEntry& x, const MonicCloneEntry& y) { return x.id < y.id; });
    return entries;
}

// Builds the path without checking the owner or creating anything. monic_load_dir validates the
// owner before it calls this.
Path monic_agent_dir(const Path& root, std::string_view owner) {
    return context_agent_worktree(root, owner) / "monics";
}

// Files that cannot be read or parsed are skipped without notice; monic_list is the call that
// shows them.
std::vector<Monic> monic_load_dir(const Path& root, std::string_view owner) {
    std::vector<Monic> out;
    if (!monic_valid_id(owner)) return out;
    for (const Path& p : monic_regular_files(monic_agent_dir(root, owner))) {
        auto bytes = monic_read_bytes(p);
        if (!bytes) continue;
        if (auto m = monic_parse_text(*bytes)) out.push_back(std::move(*m));
    }
    // Sorts by the id inside each record, which may differ from the file name. The files arrive
    // sorted by path, and the stable sort keeps that order among equal ids.
    std::ranges::stable_sort(out, [](const Monic& a, const Monic& b) { return a.id < b.id; });
    return out;
}

std::optional<std::string> monic_command_text(std::string_view verb, std::string_view peer,
                                              std::string_view note) {
    auto triggers = triggers_render({trigger_sender(peer)}, JsonLayout::Compact);
    if (!triggers) return std::nullopt;
    return fmt::format("printf '%s' \"{}\" | vyn endpoint monic {} --target {} --triggers '{}'", note, verb,
                       peer, *triggers);
}

std::optional<std::string> monic_add_command(std::string_view peer, std::string_view note) {
    return monic_command_text("add", peer, note);
}

std::optional<std::string> monic_update_command(std::string_view peer, std::string_view note) {
    return monic_command_text("update", peer, note);
}

std::vector<TriggerKindRow> monic_trigger_kinds() {
    return {{TriggerKind::Sender, "the proven sender id"},
            {TriggerKind::Content, "the message body"},
            {TriggerKind::Json, "a custom payload"},
            {TriggerKind::UserInput, "what you type"},
            {TriggerKind::AgentOutput, "what the agent writes"}};
}

std::string monic_trigger_kinds_text(const std::vector<TriggerKindRow>& rows) {
    std::string out = "Trigger kinds:\n";
    for (const TriggerKindRow& row : rows)
        out +=
            fmt::format("  {} \u2014 {} (evaluated today)\n", trigger_kind_word(row.kind), row.description);
    return out;
}

// The kind is compared first, so a pattern is not tried on text of another kind.
bool trigger_fires(const Trigger& trigger, TriggerKind kind, std::string_view text) {
    return trigger.kind == kind && proto::text_pattern_matches(trigger.pattern, trigger.regex, text);
}

bool monic_fires(const Monic& monic, TriggerKind kind, std::string_view text) {
    return std::ranges::any_of(monic.triggers,
                               [&](const Trigger& t) { return trigger_fires(t, kind, text); });
}

// A sender that is not a valid id matches nothing, not even a pattern broad enough to accept any
// text.
std::vector<Monic> monics_for_sender(const Path& root, std::string_view owner, std::string_view sender) {
    std::vector<Monic> out;
    if (!monic_valid_id(sender)) return out;
    for (Monic& m : monic_load_dir(root, owner))
        if (monic_fires(m, TriggerKind::Sender, sender)) out.push_back(std::move(m));
    return out;
}

bool monic_sender_known(const Path& root, std::string_view owner, std::string_view sender) {
    return !monics_for_sender(root, owner, sender).empty();
}

// Empty text fires nothing, even where a regex would match the empty string.
std::vector<Monic> monics_for_input(const Path& root, std::string_view owner, TriggerKind kind,
                                    std::string_view text) {
    std::vector<Monic> out;
    if (text.empty()) return out;
    for (Monic& m : monic_load_dir(root, owner))
        if (monic_fires(m, kind, text)) out.push_back(std::move(m));
    return out;
}

// The body is tried against both content and json triggers, the sender only when it is a valid id.
// A monic is kept once however many of its triggers fire. No match and a failed render both give
// an empty result.
std::optional<std::string> monic_mnemonics_json(const Path& root, std::string_view owner,
                                                std::string_view sender, std::string_view body) {
    const bool sender_ok = monic_valid_id(sender);
    // Each text is lower-cased once for all the literal triggers tested on it.
    const proto::PatternSubject sender_subject(sender);
    const proto::PatternSubject body_subject(body);
    const auto fires = [](const Monic& m, TriggerKind kind, const proto::PatternSubject& subject) {
        return std::ranges::any_of(m.triggers, [&](const Trigger& t) {
            return t.kind == kind && proto::TextPattern(t.pattern, t.regex).matches(subject);
        });
    };
    std::vector<Monic> kept;
    for (Monic& m : monic_load_dir(root, owner)) {
        if ((sender_ok && fires(m, TriggerKind::Sender, sender_subject)) ||
            fires(m, TriggerKind::Content, body_subject) || fires(m, TriggerKind::Json, body_subject))
            kept.push_back(std::move(m));
    }
    if (kept.empty()) return std::nullopt;
    auto text = monics_render(kept, JsonLayout::Compact);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Returns the text of the first monic, in file name order, that already fires for this peer;
// nothing is written then and the given note is dropped. That monic may have another id, for
// instance one with a wider pattern. An empty optional means a new monic was stored under the
// peer's id. Entries that did not parse are passed over.
IoResult<std::optional<std::string>> monic_upsert(const ContextStore& store, std::string_view owner,
                                                  std::string_view peer, std::string note,
                                                  std::uint64_t set_ms) {
    if (auto ok = check_context_id(peer); !ok) return std::unexpected(ok.error());
    auto entries = monic_list(store, owner);
    if (!entries) return std::unexpected(entries.error());
    for (const MonicEntry& e : *entries)
        if (e.monic && monic_fires(*e.monic, TriggerKind::Sender, peer)) return std::optional(e.monic->text);
    auto written = monic_write(store, owner, peer, {trigger_sender(peer)}, std::move(note), set_ms,
                               MonicOrigin::KnockApprove);
    if (!written) return std::unexpected(written.error());
    return std::optional<std::string>{};
}

}  // namespace vyn::store
