#include "vyn/runtime/registry/record.hpp"

#include <sstream>

#include "../manifest/toml_access.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::runtime::registry {

namespace {

std::string toml_string_text(std::string_view s) {
    std::ostringstream out;
    out << toml::toml_formatter(toml::value<std::string>(std::string(s)));
    return std::move(out).str();
}

}  // namespace

std::string_view record_mode_word(RecordMode mode) {
    return mode == RecordMode::Copy ? "copy" : "pointer";
}

std::string record_to_toml_text(const AdapterRecord& r) {
    std::string out;
    out += "name = " + toml_string_text(r.name) + "\n";
    out += "kind = " + toml_string_text(manifest::write_manifest_word(r.kind)) + "\n";
    out += "mode = " + toml_string_text(record_mode_word(r.mode)) + "\n";
    out += "source_dir = " + toml_string_text(r.source_dir) + "\n";
    out += "registered_at_ms = " + std::to_string(r.registered_at_ms) + "\n";
    out += std::string("active = ") + (r.active ? "true" : "false") + "\n";
    return out;
}

std::expected<AdapterRecord, std::string> record_from_toml_text(std::string_view text) {
    auto parsed = manifest::parse_toml_value(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    const toml::table* t = manifest::ValueAccess::node(*parsed).as_table();
    if (!t) return std::unexpected(std::string("not a table"));
    auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        const toml::node* n = t->get(key);
        if (!n || !n->is_string()) return std::nullopt;
        return n->as_string()->get();
    };
    AdapterRecord r;
    auto name = text_of("name");
    auto kind = text_of("kind");
    auto mode = text_of("mode");
    auto source = text_of("source_dir");
    if (!name || !kind || !mode || !source) return std::unexpected(std::string("a text key is missing"));
    r.name = *name;
    r.source_dir = *source;
    if (*kind == "harness")
        r.kind = manifest::AdapterKind::Harness;
    else if (*kind == "shell")
        r.kind = manifest::AdapterKind::Shell;
    else
        return std::unexpected("unknown kind " + *kind);
    if (*mode == "copy")
        r.mode = RecordMode::Copy;
    else if (*mode == "pointer")
        r.mode = RecordMode::Pointer;
    else
        return std::unexpected("unknown mode " + *mode);
    const toml::node* at = t->get("registered_at_ms");
    if (!at || !at->is_integer() || at->as_integer()->get() < 0)
        return std::unexpected(std::string("registered_at_ms is missing or not a count"));
    r.registered_at_ms = static_cast<std::uint64_t>(at->as_integer()->get());
    const toml::node* active = t->get("active");
    if (!active || !active->is_boolean()) return std::unexpected(std::string("active is missing"));
    r.active = active->as_boolean()->get();
    return r;
}

Path adapter_dir(const Path& adapters, std::string_view name) {
    return adapters / Path(std::string(name));
}
Path adapter_record_path(const Path& adapters, std::string_view name) {
    return adapter_dir(adapters, name) / "record.toml";
}
Path adapter_manifest_path(const Path& adapters, std::string_view name) {
    return adapter_dir(adapters, name) / "manifest.toml";
}
Path adapter_profiles_dir(const Path& adapters, std::string_view name) {
    return adapter_dir(adapters, name) / "profiles";
}
Path local_profile_path(const Path& adapters, std::string_view name, std::string_view profile) {
    return adapter_profiles_dir(adapters, name) / Path(std::string(profile) + ".toml");
}
Path adapter_content_dir(const Path& adapters, const AdapterRecord& record) {
    return record.mode == RecordMode::Pointer ? Path(record.source_dir) : adapter_dir(adapters, record.name);
}
Path adapter_strings_dir(const Path& adapters, const AdapterRecord& record) {
    return adapter_content_dir(adapters, record) / "strings";
}
Path source_manifest_path(const Path& path) {
    auto kind = sys::entry_kind(path, true);
    if (kind && *kind == sys::EntryKind::Directory) return path / "manifest.toml";
    return path;
}
Path active_profiles_path(const Path& adapters) {
    return adapters / "active-profiles.toml";
}

}  // namespace vyn::runtime::registry
