/*
 * Hangs two shared help texts, one about access surfaces and one about triggers, on chosen
 * commands of an already built command tree. attach_surface_glossary and attach_trigger_glossary
 * pair a fixed list of paths with the function that makes the text; the list is cut down to the
 * top-level commands the tree holds, and the text is set on the node each remaining path leads to.
 * The tree is passed by value and moved from step to step, so a caller must go on with the
 * returned Command.
 */
#include "vyn/cli/core/help_glossary.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vyn/policy/access/surfaces.hpp"
#include "vyn/store/monic/monic_store.hpp"

namespace vyn::cli {

const std::vector<GlossaryPath>& surface_glossary_paths() {
    static const std::vector<GlossaryPath> paths{
        {"knock"},
        {"knock", "send"},
        {"knock", "approve"},
        {"knock", "new-code"},
        {"knock", "list"},
        {"endpoint", "access"},
        {"endpoint", "access", "allow"},
        {"endpoint", "access", "deny"},
        {"endpoint", "access", "remove"},
        {"node", "access"},
        {"node", "access", "allow"},
        {"node", "access", "deny"},
        {"node", "access", "remove"},
        {"subnet", "create"},
    };
    return paths;
}

std::string surface_glossary_text() {
    return policy::access::surface_control_text();
}

void set_subcommand_help(Command& tree, const GlossaryPath& path, const std::string& text) {
    // The walk starts at the root itself, so an empty path sets the text there, and the first word
    // of a path names a top-level command.
    Command* at = &tree;
    for (std::string_view word : path) {
        Command* next = nullptr;
        for (auto& sub : at->subcommands)
            if (sub.name == word) next = &sub;
        // A word with no match throws, so renaming a command without changing its path here fails
        // loudly instead of silently losing the help text.
        if (!next)
            throw std::logic_error(
                fmt::format("no command `{}` to set a help text on", fmt::join(path, " ")));
        at = next;
    }
    at->after_help(text);
}

Command attach_glossary(Command root, std::span<const GlossaryPath> paths, const std::string& text) {
    for (const auto& path : paths)
        set_subcommand_help(root, path, text);
    return root;
}

namespace {

bool has_top_level(const Command& root, std::string_view word) {
    for (const auto& sub : root.subcommands)
        if (sub.name == word) return true;
    return false;
}

// A tree built for one named command holds only that top level: the paths
// under the others are left out (and their text not made), while a path
// missing inside a present command is still the programming error it was.
Command attach_present_glossary(Command root, std::span<const GlossaryPath> paths, std::string (&text)()) {
    std::vector<GlossaryPath> present;
    // Testing empty() first keeps front() off an empty path. A tree holding just "node" keeps the
    // four node paths and drops the other ten.
    for (const auto& path : paths)
        if (path.empty() || has_top_level(root, path.front())) present.push_back(path);
    if (present.empty()) return root;
    return attach_glossary(std::move(root), present, text());
}

}  // namespace

Command attach_surface_glossary(Command root) {
    return attach_present_glossary(std::move(root), surface_glossary_paths(), surface_glossary_text);
}

const std::vector<GlossaryPath>& trigger_glossary_paths() {
    static const std::vector<GlossaryPath> paths{
        {"endpoint", "monic"},
        {"endpoint", "monic", "add"},
        {"endpoint", "monic", "update"},
    };
    return paths;
}

std::string trigger_glossary_text() {
    return store::monic_trigger_kinds_text(store::monic_trigger_kinds());
}

Command attach_trigger_glossary(Command root) {
    return attach_present_glossary(std::move(root), trigger_glossary_paths(), trigger_glossary_text);
}

// No path is in both lists, so neither step touches a node that the other has set.
Command attach_help_glossaries(Command root) {
    return attach_trigger_glossary(attach_surface_glossary(std::move(root)));
}

}  // namespace vyn::cli
