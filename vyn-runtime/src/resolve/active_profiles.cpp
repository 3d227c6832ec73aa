// The active-profile pointers: `active-profiles.toml` and its changes.
#include <sstream>

#include <fmt/format.h>

#include "../manifest/toml_access.hpp"
#include "vyn/proto/lower_case.hpp"
#include "vyn/runtime/resolve/resolve.hpp"
#include "vyn/store/locked_update.hpp"

namespace vyn::runtime::resolve {

namespace {

// Ties the parser and renderer below to the store's locked file helpers. Rendering has no failure
// of its own; the lambda wraps its text in the result type the format expects.
const store::WholeFileFormat<ActiveProfiles> active_profiles_format{
    .parse = [](std::string_view text) { return active_profiles_parse(text); },
    .render = [](const ActiveProfiles& p) -> std::expected<std::string, std::string> {
        return active_profiles_render(p);
    },
    .missing = nullptr,
    .durable = false,
};

// Only the text of the store's error survives; the code becomes a general io_error.
RegistryError store_error(const store::WholeFileError& e) {
    return RegistryError::io_failure(store::IoError::with_text(std::errc::io_error, e.text()));
}

// Drops the selected pointers under the lock and saves when any went.
template <class Select>
std::expected<std::vector<std::string>, RegistryError> drop_pointers(const Path& adapters, Select&& select) {
    std::vector<std::string> dropped;
    auto r = store::locked_update(registry::active_profiles_path(adapters), active_profiles_format,
                                  [&](ActiveProfiles& profiles) {
                                      // The name is copied out before erase destroys the entry,
                                      // and erase returns the next position, so the iterator is
                                      // advanced by hand only for entries that stay.
                                      for (auto it = profiles.begin(); it != profiles.end();) {
                                          if (select(it->first, it->second)) {
                                              dropped.push_back(it->first);
                                              it = profiles.erase(it);
                                          } else {
                                              ++it;
                                          }
                                      }
                                      return !dropped.empty();
                                  });
    if (!r) return std::unexpected(store_error(r.error()));
    // An empty list is a success: no pointer matched.
    return dropped;
}

}  // namespace

// Gives the key under which a binary is stored, so that spellings of one program meet: "Code.EXE"
// becomes "code". The cut is at the first dot, so "python3.11" becomes "python3". A name without a
// dot is kept whole, because substr takes npos as the full length.
std::string normalize_host_binary(std::string_view name) {
    std::string lower = proto::full_lower_case(name);
    return lower.substr(0, lower.find('.'));
}

// The file is a flat table from binary to adapter option. One value that is not a string fails the
// whole parse; there is no partial result.
std::expected<ActiveProfiles, std::string> active_profiles_parse(std::string_view text) {
    auto parsed = manifest::parse_toml_value(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    const toml::table* t = manifest::ValueAccess::node(*parsed).as_table();
    if (!t) return std::unexpected(std::string("not a table"));
    ActiveProfiles out;
    for (const auto& [key, value] : *t) {
        if (!value.is_string())
            return std::unexpected(fmt::format("'{}' does not hold an adapter option", key.str()));
        out.emplace(std::string(key.str()), value.as_string()->get());
    }
    return out;
}

// Writes the form that active_profiles_parse reads. Text that is not empty ends with a newline.
std::string active_profiles_render(const ActiveProfiles& profiles) {
    toml::table t;
    for (const auto& [binary, option] : profiles)
        t.insert_or_assign(binary, option);
    std::ostringstream out;
    out << toml::toml_formatter(t);
    std::string text = std::move(out).str();
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

// A file that cannot be read and one that does not parse both give an empty map, so callers cannot
// tell these cases from having no active profiles.
ActiveProfiles active_profiles_load(const Path& adapters) {
    auto text = registry::read_toml_file(registry::active_profiles_path(adapters));
    if (!text) return {};
    auto parsed = active_profiles_parse(*text);
    return parsed ? std::move(*parsed) : ActiveProfiles{};
}

// Saves the map as given, without merging it with what the file holds. For a change to single
// pointers use the update under the lock, as adapter_use does.
std::expected<void, RegistryError> active_profiles_save(const Path& adapters,
                                                        const ActiveProfiles& profiles) {
    auto r = store::locked_save(registry::active_profiles_path(adapters), active_profiles_format, profiles);
    if (!r) return std::unexpected(store_error(r.error()));
    return {};
}

std::string UseError::text() const {
    if (kind == Kind::NoHostBinaries)
        return fmt::format("adapter '{}' declares no [adapter] host_binaries — nothing to set active for",
                           adapter);
    return registry.text();
}

// Points each host binary the adapter declares at this option and returns the keys set. The option
// is loaded first, so one that does not load is refused before the file is touched. Binaries such
// as "app" and "app.exe" share one key, which then appears twice in the result but is stored once.
std::expected<std::vector<std::string>, UseError> adapter_use(const Path& adapters, std::string_view option) {
    auto loaded = registry::registry_load_option(adapters, option);
    if (!loaded) return std::unexpected(UseError{UseError::Kind::Registry, loaded.error(), {}});
    const auto& binaries = loaded->second.adapter.host_binaries;
    if (binaries.empty())
        return std::unexpected(
            UseError{UseError::Kind::NoHostBinaries, {}, registry::split_adapter_option(option).adapter});
    std::vector<std::string> set;
    for (const auto& b : binaries)
        set.push_back(normalize_host_binary(b));
    auto r = store::locked_update(registry::active_profiles_path(adapters), active_profiles_format,
                                  [&](ActiveProfiles& profiles) {
                                      // Existing pointers for these binaries are replaced,
                                      // whichever adapter they named; other entries stay.
                                      for (const auto& key : set)
                                          profiles.insert_or_assign(key, std::string(option));
                                  });
    if (!r) return std::unexpected(UseError{UseError::Kind::Registry, store_error(r.error()), {}});
    return set;
}

// The target may be a binary or an adapter, and a pointer goes if either matches. Just the binary
// comparison uses the normalized form: for "Code.exe" the key "code" matches, while the option is
// compared with the target as given.
std::expected<std::vector<std::string>, RegistryError> adapter_use_clear(const Path& adapters,
                                                                         std::string_view target) {
    const std::string key = normalize_host_binary(target);
    return drop_pointers(adapters, [&](const std::string& binary, const std::string& option) {
        return binary == key || registry::option_names_adapter(option, target);
    });
}

// Unlike adapter_use_clear this looks at the option alone, so a binary that shares the adapter's
// name keeps its pointer to another adapter.
std::expected<std::vector<std::string>, RegistryError> active_profiles_prune_adapter(
    const Path& adapters, std::string_view adapter) {
    return drop_pointers(adapters, [&](const std::string&, const std::string& option) {
        return registry::option_names_adapter(option, adapter);
    });
}

}  // namespace vyn::runtime::resolve
