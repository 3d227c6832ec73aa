// `[strings]` values: lookup with file pointers, expansion, and setting in a
// local profile.
#include "vyn/runtime/registry/strings.hpp"

#include <filesystem>
#include <sstream>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../manifest/toml_access.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/runtime/exec/command_template.hpp"
#include "vyn/runtime/profile/overlay.hpp"
#include "vyn/runtime/registry/strings_tree.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::runtime::registry {

namespace {

using manifest::ValueAccess;

std::string pointer_refusal(std::string_view pointer) {
    return fmt::format(
        "pointer '{}' must be a relative path inside the strings/ dir (no absolute paths, no `..` traversal)",
        pointer);
}

// Absolute or escaping in either path syntax, whatever this platform's own is.
bool pointer_lexically_refused(std::string_view p) {
    // An empty pointer would join to the directory itself, and a leading separator of either sort
    // would replace or escape the directory on some platform.
    if (p.empty() || p.front() == '/' || p.front() == '\\') return true;
    const bool drive_letter = (p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z');
    // Refuses both "C:\x" and the drive-relative "C:x", on platforms without drive letters too.
    if (p.size() >= 2 && drive_letter && p[1] == ':') return true;
    std::size_t start = 0;
    // Whole segments are compared, so "a/../b" is refused while "a..b" passes. The bound is
    // inclusive so that an empty last segment is handled like the rest; after the last segment
    // start becomes size + 1 and the loop ends.
    while (start <= p.size()) {
        std::size_t end = p.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = p.size();
        if (p.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// Builds a new tree and leaves the input as it was. Substitution reaches string values at any
// depth of arrays and tables; table keys and values of other types are copied unchanged. A
// node_name that is not set is handed on as an absent node, not as an empty name.
std::unique_ptr<toml::node> expanded_node(const toml::node& n, const AdapterRecord& record,
                                          const std::optional<std::string>& node_name) {
    if (const auto* s = n.as_string()) {
        std::optional<std::string_view> node;
        if (node_name) node = *node_name;
        return std::make_unique<toml::value<std::string>>(
            runtime::substitute_adapter_keys(s->get(), record.source_dir, record.name, node));
    }
    if (const auto* a = n.as_array()) {
        auto out = std::make_unique<toml::array>();
        for (const auto& e : *a)
            out->push_back(std::move(*expanded_node(e, record, node_name)));
        return out;
    }
    if (const auto* t = n.as_table()) {
        auto out = std::make_unique<toml::table>();
        for (const auto& [k, v] : *t)
            out->insert_or_assign(k, std::move(*expanded_node(v, record, node_name)));
        return out;
    }
    return manifest::clone_node(n);
}

// Walks the table depth first and stops at the first bad pointer, whose message it returns;
// nullopt means that none failed. A value recognised as a pointer is not searched further, and
// arrays are not descended into.
std::optional<std::string> first_pointer_failure(const toml::table& table, const Path& dir) {
    for (const auto& [key, value] : table) {
        const TomlValue wrapped = ValueAccess::wrap(manifest::clone_node(value));
        if (auto pointer = profile::file_pointer_of(wrapped)) {
            auto resolved = resolve_strings_pointer(dir, *pointer);
            if (!resolved) return resolved.error();
            // resolve_strings_pointer returns a path for a missing file as well, so existence has
            // to be tested here. An entry whose kind cannot be read is reported the same way.
            auto kind = sys::entry_kind(*resolved, true);
            if (!kind || *kind == sys::EntryKind::Missing)
                return fmt::format("pointer '{}' names a file that does not exist at {}", *pointer,
                                   resolved->string());
        } else if (const auto* inner = value.as_table()) {
            if (auto failure = first_pointer_failure(*inner, dir)) return failure;
        }
    }
    return std::nullopt;
}

// Whether the selected local profile's own `[strings]` holds a pointer at
// the path, so that it is read beside the profile.
bool local_profile_has_string_pointer(const Path& adapters, std::string_view adapter,
                                      std::string_view profile, std::string_view key_path) {
    // A local profile that cannot be read, or whose strings are not a table, counts as holding no
    // pointer, which sends the caller to the adapter's own strings directory.
    auto local = read_local_profile(adapters, adapter, profile);
    if (!local) return false;
    auto strings = local->get("strings");
    if (!strings || strings->kind() != TomlValue::Kind::Table) return false;
    auto found = profile::lookup_dotted_key(*strings, key_path);
    return found && profile::file_pointer_of(*found);
}

}  // namespace

// Checks the pointer's text first, then what it leads to on disk. A path comes back in two forms:
// the plain joined path when nothing exists there, or the canonical path of an existing entry
// inside dir. Callers must therefore not take success as proof that the file exists.
std::expected<Path, std::string> resolve_strings_pointer(const Path& dir, std::string_view pointer) {
    if (pointer_lexically_refused(pointer)) return std::unexpected(pointer_refusal(pointer));
    Path joined = dir / Path(std::string(pointer));
    auto kind = sys::entry_kind(joined, true);
    // The canonical call further down fails on a missing entry, so this case leaves early and lets
    // the caller word it: first_pointer_failure names the missing file, and read_strings_file
    // reports the failed read.
    if (!kind || *kind == sys::EntryKind::Missing) return joined;
    // A link inside the directory (a clone's strings/ among them) must not lead
    // the value out of it, and the directory itself is no link to elsewhere.
    if (auto dir_kind = sys::entry_kind(dir, false); dir_kind && *dir_kind == sys::EntryKind::Symlink)
        return std::unexpected(fmt::format(
            "the strings directory {} is a link; links in an adapter tree are not followed", dir.string()));
    std::error_code ec;
    // Both paths are resolved before they are compared. If a parent of dir were a link, the
    // resolved file would not start with the unresolved directory and a proper pointer would be
    // refused.
    const Path canonical_dir = std::filesystem::canonical(dir, ec);
    if (ec)
        return std::unexpected(
            fmt::format("cannot resolve the strings directory {} ({})", dir.string(), ec.message()));
    Path canonical = std::filesystem::canonical(joined, ec);
    if (ec) return std::unexpected(fmt::format("cannot resolve pointer '{}' ({})", pointer, ec.message()));
    // The pointer "." passes the text check but resolves to the directory itself, which is not
    // strictly inside and is refused here.
    if (!path_strictly_inside(canonical, canonical_dir))
        return std::unexpected(
            fmt::format("pointer '{}' leads outside its directory once links are resolved ({})", pointer,
                        canonical.string()));
    // A FIFO or device would hold its reader for ever.
    if (auto target = sys::entry_kind(canonical, false); target && *target == sys::EntryKind::Other)
        return std::unexpected(fmt::format("pointer '{}' names no regular file ({})", pointer, canonical.string()));
    // The resolved path is returned so that the reader opens the entry that was checked and not
    // the link that led to it.
    return canonical;
}

// A value that is not a table holds no pointers to check and passes. Otherwise the first failure's
// text becomes the name of an InvalidStringsPointer error.
RegistryResult<void> check_strings_pointers(const TomlValue& table, const Path& dir) {
    const auto* t = ValueAccess::node(table).as_table();
    if (!t) return {};
    if (auto failure = first_pointer_failure(*t, dir))
        return std::unexpected(
            RegistryError::of(RegistryError::Kind::InvalidStringsPointer, std::move(*failure)));
    return {};
}

// Failures do not reach the caller as errors: each one writes a STRINGS_FILE_SKIP line to warnings
// and gives nullopt. The outcome of writing that line is ignored, so a broken warning sink does
// not change the result.
std::optional<TomlValue> read_strings_file(const Path& dir, std::string_view pointer, proto::Sink& warnings) {
    auto resolved = resolve_strings_pointer(dir, pointer);
    if (!resolved) {
        (void)proto::emit_line(warnings, "STRINGS_FILE_SKIP: " + resolved.error());
        return std::nullopt;
    }
    // The bound limits how much one pointer can bring into memory. A missing file got through the
    // resolving step and is reported from here.
    auto text = sys::read_file_bounded(*resolved, proto::limits::strings_file_bytes);
    if (!text) {
        (void)proto::emit_line(warnings, fmt::format("STRINGS_FILE_SKIP: cannot read string file {} ({})",
                                                     resolved->string(), text.error().message()));
        return std::nullopt;
    }
    return ValueAccess::wrap(std::make_unique<toml::value<std::string>>(std::move(*text)));
}

// Returns an expanded copy; the value passed in keeps its placeholders.
TomlValue expand_string_value(const TomlValue& value, const AdapterRecord& record,
                              const std::optional<std::string>& node) {
    return ValueAccess::wrap(expanded_node(ValueAccess::node(value), record, node));
}

// An error means that the option could not be loaded. Success with an empty optional means that
// the key is absent, or that its pointer could not be read, in which case a warning was written.
// Both inline values and file contents are expanded before they are returned.
RegistryResult<std::optional<TomlValue>> registry_get_string(const Path& adapters, std::string_view option,
                                                             std::string_view key_path,
                                                             proto::Sink& warnings) {
    auto loaded = registry_load_option(adapters, option);
    if (!loaded) return std::unexpected(loaded.error());
    const auto& [record, manifest] = *loaded;
    const std::optional<std::string> node = store::computer_name();
    auto value = profile::lookup_dotted_key(manifest.strings, key_path);
    if (!value) return std::optional<TomlValue>();
    auto pointer = profile::file_pointer_of(*value);
    if (!pointer) return std::optional<TomlValue>(expand_string_value(*value, record, node));
    // A pointer is relative to the place that declares it. The local profile is read again to see
    // whether it holds a pointer at this key; if so the file is looked up in the profiles
    // directory, and otherwise, or with no profile selected, in the adapter's strings directory.
    const auto split = split_adapter_option(option);
    const Path dir =
        split.profile && local_profile_has_string_pointer(adapters, split.adapter, *split.profile, key_path)
            ? adapter_profiles_dir(adapters, split.adapter)
            : adapter_strings_dir(adapters, record);
    auto text = read_strings_file(dir, *pointer, warnings);
    if (!text) return std::optional<TomlValue>();
    // Expansion comes after the read, so placeholders written inside the file are replaced like
    // those in an inline value.
    return std::optional<TomlValue>(expand_string_value(*text, record, node));
}

RegistryResult<std::optional<TomlValue>> registry_get_string(const Path& adapters, std::string_view option,
                                                             std::string_view key_path) {
    return registry_get_string(adapters, option, key_path, stderr_warnings());
}

// Changes one key in a local profile: the profile is read, edited in memory and written back
// whole. Nothing is written until the last statement, so an error on the way leaves the file as it
// was.
RegistryResult<void> registry_set_string(const Path& adapters, std::string_view adapter,
                                         std::string_view profile, std::string_view key_path,
                                         std::string_view text) {
    auto record = registry_read_record(adapters, adapter);
    if (!record) return std::unexpected(record.error());
    auto manifest = registry_load_manifest(adapters, *record);
    if (!manifest) return std::unexpected(manifest.error());
    // Tested before the local file is touched, so that a name shipped by the adapter is reported
    // as read-only whether or not a local file of that name exists.
    if (manifest->profiles.contains(profile))
        return std::unexpected(
            RegistryError::of(RegistryError::Kind::ShippedProfileReadOnly, std::string(profile)));
    auto local = read_local_profile(adapters, adapter, profile);
    if (!local) return std::unexpected(local.error());
    auto* root = ValueAccess::mutable_node(*local).as_table();
    if (!root)
        return std::unexpected(
            RegistryError::of(RegistryError::Kind::CorruptRecord, "profiles/" + std::string(profile)));
    toml::node* strings = root->get("strings");
    // The first string set in a profile creates its table. The pointer refers to the node stored
    // in root, so the checks below see the new table too.
    if (!strings) strings = &root->insert_or_assign("strings", toml::table{}).first->second;
    if (!strings->is_table())
        return std::unexpected(RegistryError::of(RegistryError::Kind::CorruptRecord,
                                                 fmt::format("profiles/{}: [strings] not a table", profile)));
    // set_dotted_key works on a wrapped value, so the table is cloned, edited and put back into
    // root below. Without that last assignment the edit would stay in the clone.
    TomlValue strings_value = ValueAccess::wrap(manifest::clone_node(*strings));
    // The text is stored as a TOML string whatever it looks like: 42 becomes "42", not an integer.
    const TomlValue value = ValueAccess::wrap(std::make_unique<toml::value<std::string>>(std::string(text)));
    if (auto set = profile::set_dotted_key(strings_value, key_path, value); !set)
        return std::unexpected(RegistryError::manifest_invalid(set.error()));
    root->insert_or_assign("strings", ValueAccess::node(strings_value));
    // The file is rendered anew from the parsed table, so comments and layout from the old text
    // are not kept.
    std::ostringstream out;
    out << toml::toml_formatter(*root);
    out << '\n';
    return registry_write_local_profile(adapters, adapter, profile, out.str());
}

// Values of other types give nullopt and are not converted to text.
std::optional<std::string> string_value_text(const TomlValue& value) {
    if (const auto* s = ValueAccess::node(value).as_string()) return s->get();
    return std::nullopt;
}

namespace {

// Throws nlohmann's type_error for what JSON cannot hold.
nlohmann::ordered_json strings_node_json(const toml::node& n) {
    if (const auto* s = n.as_string()) return s->get();
    if (const auto* i = n.as_integer()) return i->get();
    if (const auto* f = n.as_floating_point()) {
        // JSON has no infinity or NaN, and the library would write null for them. Throwing makes
        // string_value_json give nullopt for the whole value instead of changing it silently.
        if (!std::isfinite(f->get())) throw std::domain_error("non-finite float");
        return f->get();
    }
    if (const auto* b = n.as_boolean()) return b->get();
    if (const auto* a = n.as_array()) {
        auto out = nlohmann::ordered_json::array();
        for (const toml::node& e : *a) out.push_back(strings_node_json(e));
        return out;
    }
    if (const auto* t = n.as_table()) {
        auto out = nlohmann::ordered_json::object();
        // The ordered object keeps members in the order of insertion, which is the table's own
        // iteration order.
        for (const auto& [k, v] : *t) out[std::string(k.str())] = strings_node_json(v);
        return out;
    }
    // Dates, times and date-times are what remains here; JSON has no type for them, so they go out
    // as strings.
    return manifest::datetime_text(n);
}

}  // namespace

// Gives compact JSON on one line. Bytes that are not valid UTF-8 are replaced and do not make the
// dump throw; anything thrown while converting becomes nullopt, so no exception of that sort
// leaves this function.
std::optional<std::string> string_value_json(const TomlValue& value) {
    try {
        return strings_node_json(ValueAccess::node(value)).dump(-1, ' ', false,
                                                                 nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vyn::runtime::registry
