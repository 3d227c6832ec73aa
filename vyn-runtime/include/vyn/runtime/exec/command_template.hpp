#pragma once
// Command templates: one line holding a program and its arguments with `{key}`
// placeholders filled at run time. The language is words, double quotes and
// `{key}`; no escape character, no single quotes, no nesting, and a filled
// value is never expanded again. A template is cut into words before it is
// filled, so a value stays inside the one argument its placeholder stood in,
// whatever spaces or quotes it holds. Used by the role runner, the hosts that
// launch adapters' commands, the command line's own built-in commands and
// registration's template check.

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/runtime/exec/runtime_error.hpp"

namespace vyn::runtime::manifest {
struct Manifest;
}

namespace vyn::runtime {

// The values that fill placeholders, by key. Open: a caller may fill any key;
// which keys a manifest's templates may use is `is_template_key_allowed`.
using TemplateVars = std::map<std::string, std::string, std::less<>>;

// The keys every role, and every `[env.<VAR>]` value, may use.
inline constexpr auto BASE_TEMPLATE_KEYS = std::to_array<std::string_view>({
    "id",
    "adapter_name",
    "adapter_dir",
    "session_id",
    "parent_session_id",
    "session_name",
    "node",
    "subnet",
    "parent_pid",
    "psyche_context_file",
    "link_token",
    "source",
    "agent_type",
});

// Words of a template: Unicode white space separates words outside double
// quotes; a quote toggles quoting and is never part of a word; pieces that touch
// form one word; `""` is an empty word; an unclosed quote runs to the end.
std::vector<std::string> split_command_words(std::string_view text);

// Fills every `{key}` of one text; a key with no value, or a `{` with no `}`
// after it (the key is then the first 16 characters after the brace), fails
// with UnknownKey naming `text`. A `}` that closes nothing is plain text.
std::expected<std::string, RuntimeError> expand_template_word(std::string_view text,
                                                              const TemplateVars& vars);

// Splits, then fills each word: one argument per word. An UnknownKey names the
// whole template. An empty or all-white template gives no words; the caller
// decides what that means.
std::expected<std::vector<std::string>, RuntimeError> expand_command_argv(std::string_view text,
                                                                          const TemplateVars& vars);

// Fills only `{adapter_dir}`, `{adapter_name}` and `{node}` where a value is
// given and leaves every other placeholder (and a lone `{`) as written, for a
// strict expansion later. Never fails.
std::string substitute_adapter_keys(std::string_view text, std::optional<std::string_view> adapter_dir,
                                    std::optional<std::string_view> adapter_name,
                                    std::optional<std::string_view> node);

// Adds `adapter_dir` (the path as text, ill-formed bytes as U+FFFD) and
// `adapter_name` where given, each only when the caller has not filled it.
void template_vars_set_adapter(TemplateVars& vars, const std::optional<std::filesystem::path>& adapter_dir,
                               std::optional<std::string_view> adapter_name);

// Makes the manifest's `[env.<VAR>]` entries of direction `read` template
// variables under their own names, in key order: the captured value, else the
// entry's `value`, with a leading `~` made the home directory; a key already
// filled is kept. `home` stands for $HOME; the two-argument form reads it.
void manifest_inject_env(TemplateVars& vars, const manifest::Manifest& manifest,
                         const std::map<std::string, std::string, std::less<>>& captured,
                         std::optional<std::string_view> home);
void manifest_inject_env(TemplateVars& vars, const manifest::Manifest& manifest,
                         const std::map<std::string, std::string, std::less<>>& captured);

// `~`, `~/rest` and `~\rest` with the home directory (its trailing separators
// removed, then "/" and the rest); any other value, or no usable home, as is.
std::string expand_home_prefix(std::string_view value, std::optional<std::string_view> home);
std::string expand_home_prefix(std::string_view value);  // home from $HOME

// The placeholder keys of a text in order, repeats included, up to the first
// `{` that has no `}` after it.
std::vector<std::string> template_placeholders(std::string_view text);

// Whether some `{` has no `}` after it.
bool has_unterminated_placeholder(std::string_view text);

// The keys a role may use beyond the base keys: `notif` has the notification's
// id, sender, subnet and body; every other role none.
std::span<const std::string_view> role_extra_keys(std::string_view role);

// Whether registration accepts `{key}` in a template of `role`; whether a value
// is present at run time is the caller's.
bool is_template_key_allowed(std::string_view role, std::string_view key);

}  // namespace vyn::runtime
