#include "vyn/runtime/exec/command_template.hpp"

#include <algorithm>

#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/sys/env.hpp"

namespace vyn::runtime {

namespace {

constexpr auto notif_extra_keys =
    std::to_array<std::string_view>({"notif_id", "notif_from", "notif_subnet", "notif_body"});

// The first `n` characters of a text (an ill-formed byte counts as one).
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i)
        pos += proto::utf8_decode_at(text, pos).len;
    return text.substr(0, pos);
}

}  // namespace

std::vector<std::string> split_command_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool quoting = false, open = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const proto::Utf8Char c = proto::utf8_decode_at(text, pos);
        if (c.valid && c.ch == U'"') {
            quoting = !quoting;
            open = true;
        } else if (c.valid && !quoting && proto::is_unicode_white_space(c.ch)) {
            if (open) {
                words.push_back(std::move(word));
                word.clear();
                open = false;
            }
        } else {
            word.append(text.substr(pos, c.len));
            open = true;
        }
        pos += c.len;
    }
    if (open) words.push_back(std::move(word));
    return words;
}

std::expected<std::string, RuntimeError> expand_template_word(std::string_view text,
                                                              const TemplateVars& vars) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, open - pos));
        const std::string_view rest = text.substr(open + 1);
        const std::size_t close = rest.find('}');
        if (close == std::string_view::npos)
            return std::unexpected(
                RuntimeError::unknown_key(std::string(first_chars(rest, 16)), std::string(text)));
        const std::string_view key = rest.substr(0, close);
        const auto value = vars.find(key);
        if (value == vars.end())
            return std::unexpected(RuntimeError::unknown_key(std::string(key), std::string(text)));
        out.append(value->second);
        pos = open + 1 + close + 1;
    }
}

std::expected<std::vector<std::string>, RuntimeError> expand_command_argv(std::string_view text,
                                                                          const TemplateVars& vars) {
    std::vector<std::string> argv = split_command_words(text);
    for (std::string& word : argv) {
        auto expanded = expand_template_word(word, vars);
        if (!expanded) {
            RuntimeError e = std::move(expanded.error());
            if (e.kind == RuntimeError::Kind::UnknownKey) e.command = std::string(text);
            return std::unexpected(std::move(e));
        }
        word = std::move(*expanded);
    }
    return argv;
}

std::string substitute_adapter_keys(std::string_view text, std::optional<std::string_view> adapter_dir,
                                    std::optional<std::string_view> adapter_name,
                                    std::optional<std::string_view> node) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        const std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) {
            out += '{';
            pos = open + 1;
            continue;
        }
        const std::string_view key = text.substr(open + 1, close - open - 1);
        std::optional<std::string_view> value;
        if (key == "adapter_dir") value = adapter_dir;
        if (key == "adapter_name") value = adapter_name;
        if (key == "node") value = node;
        if (value)
            out.append(*value);
        else
            out.append(text.substr(open, close - open + 1));
        pos = close + 1;
    }
    out.append(text.substr(pos));
    return out;
}

void template_vars_set_adapter(TemplateVars& vars, const std::optional<std::filesystem::path>& adapter_dir,
                               std::optional<std::string_view> adapter_name) {
    if (adapter_dir) vars.try_emplace("adapter_dir", proto::lossy_utf8(adapter_dir->native()));
    if (adapter_name) vars.try_emplace("adapter_name", std::string(*adapter_name));
}

std::string expand_home_prefix(std::string_view value, std::optional<std::string_view> home) {
    std::string_view rest;
    if (value == "~") {
        rest = {};
    } else if (value.starts_with("~/") || value.starts_with("~\\")) {
        rest = value.substr(2);
    } else {
        return std::string(value);
    }
    if (!home || home->empty() || !proto::is_valid_utf8(*home)) return std::string(value);
    if (rest.empty()) return std::string(*home);
    std::string_view base = *home;
    while (!base.empty() && (base.back() == '/' || base.back() == '\\'))
        base.remove_suffix(1);
    std::string out(base);
    out += '/';
    out.append(rest);
    return out;
}

std::string expand_home_prefix(std::string_view value) {
    const auto home = sys::env_var("HOME");
    return expand_home_prefix(value, home ? std::optional<std::string_view>(*home) : std::nullopt);
}

void manifest_inject_env(TemplateVars& vars, const manifest::Manifest& manifest,
                         const std::map<std::string, std::string, std::less<>>& captured,
                         std::optional<std::string_view> home) {
    for (const auto& [name, entry] : manifest.env) {
        if (entry.direction != manifest::EnvDirection::Read) continue;
        std::string_view value;
        if (auto c = captured.find(name); c != captured.end())
            value = c->second;
        else if (entry.value)
            value = *entry.value;
        else
            continue;
        if (vars.contains(name)) continue;
        vars.emplace(name, expand_home_prefix(value, home));
    }
}

void manifest_inject_env(TemplateVars& vars, const manifest::Manifest& manifest,
                         const std::map<std::string, std::string, std::less<>>& captured) {
    const auto home = sys::env_var("HOME");
    manifest_inject_env(vars, manifest, captured,
                        home ? std::optional<std::string_view>(*home) : std::nullopt);
}

std::vector<std::string> template_placeholders(std::string_view text) {
    std::vector<std::string> keys;
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) return keys;
        const std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) return keys;
        keys.emplace_back(text.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
}

bool has_unterminated_placeholder(std::string_view text) {
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) return false;
        const std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) return true;
        pos = close + 1;
    }
}

std::span<const std::string_view> role_extra_keys(std::string_view role) {
    if (role == "notif") return notif_extra_keys;
    return {};
}

bool is_template_key_allowed(std::string_view role, std::string_view key) {
    const auto extra = role_extra_keys(role);
    return std::ranges::find(BASE_TEMPLATE_KEYS, key) != BASE_TEMPLATE_KEYS.end() ||
           std::ranges::find(extra, key) != extra.end();
}

}  // namespace vyn::runtime
