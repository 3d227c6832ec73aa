// Registration, update in place and soft removal.
#include "vyn/runtime/registry/register.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/core_version.hpp"
#include "vyn/runtime/manifest/schema.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/runtime/profile/overlay.hpp"
#include "vyn/runtime/registry/strings.hpp"
#include "vyn/runtime/registry/strings_tree.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::runtime::registry {

namespace {

namespace fs = std::filesystem;

RegistryError register_io_error(store::IoError e) {
    return RegistryError::io_failure(std::move(e));
}

RecordMode registration_mode(const Manifest& m) {
    if (!m.update) return RecordMode::Copy;
    return m.update->avenue == manifest::UpdateAvenue::FilePull ? RecordMode::Copy : RecordMode::Pointer;
}

// Made absolute against the working directory without resolving links;
// "." components dropped ("./x" and "x/." name the same directory).
store::IoResult<Path> absolute_source_dir(const Path& manifest_path) {
    std::error_code ec;
    const Path absolute = fs::absolute(manifest_path, ec);
    if (ec) return std::unexpected(store::IoError::system(ec));
    Path out;
    for (const auto& part : absolute.parent_path())
        if (part != ".") out /= part;
    return out;
}

}  // namespace

RegistryResult<void> registry_write_record(const Path& adapters, const AdapterRecord& record) {
    if (auto w = store::write_atomic(adapter_record_path(adapters, record.name), record_to_toml_text(record));
        !w)
        return std::unexpected(register_io_error(w.error()));
    return {};
}

RegistryResult<std::pair<AdapterRecord, Manifest>> registry_register(const Path& adapters, const Path& source,
                                                                     std::uint64_t registered_at_ms,
                                                                     std::string_view core_version,
                                                                     proto::Sink& warnings) {
    const Path manifest_path = source_manifest_path(source);
    if (auto ok = manifest_file_check(manifest_path,
                                      manifest_path.has_parent_path() ? manifest_path.parent_path() : Path(".")); !ok)
        return std::unexpected(register_io_error(ok.error()));
    auto text = read_toml_file(manifest_path);
    if (!text) return std::unexpected(register_io_error(text.error()));
    auto parsed = manifest::manifest_parse(*text);
    if (!parsed) return std::unexpected(RegistryError::manifest_invalid(parsed.error()));
    Manifest& m = *parsed;
    for (const auto& label : manifest::manifest_undeclared_keys(*text))
        (void)proto::emit_line(warnings, fmt::format("manifest: unknown key {} (ignored)", label));
    if (!manifest::version_at_least(core_version, m.adapter.min_vyn_core_version)) {
        auto e = RegistryError::of(RegistryError::Kind::CoreTooOld, m.adapter.name);
        e.extra = std::string(core_version);
        e.required = m.adapter.min_vyn_core_version;
        return std::unexpected(std::move(e));
    }
    if (m.message_idle_translation_binary && m.message_idle_translation_binary->path)
        (void)proto::emit_line(
            warnings,
            fmt::format("MANIFEST_DEPRECATION:{}: [message-idle-translation-binary].path is deprecated — "
                        "use `command` (program + args, with {{adapter_dir}} substitution)",
                        m.adapter.name));
    const RecordMode mode = registration_mode(m);
    // A pointer record keeps only the directory; a manifest under another name
    // would not be the one later loads read.
    if (mode == RecordMode::Pointer && manifest_path.filename() != "manifest.toml")
        return std::unexpected(register_io_error(store::IoError::with_text(
            std::errc::invalid_argument,
            fmt::format("adapter '{}' updates through its source tree, so it must be registered from its "
                        "directory or the manifest.toml in it, not {}",
                        m.adapter.name, manifest_path.string()))));
    auto source_dir = absolute_source_dir(manifest_path);
    if (!source_dir) return std::unexpected(register_io_error(source_dir.error()));
    const Path source_strings = *source_dir / "strings";
    if (auto tree = strings_tree_take(source_strings, std::nullopt); !tree)
        return std::unexpected(register_io_error(tree.error()));
    if (auto ok = check_strings_pointers(m.strings, source_strings); !ok) return std::unexpected(ok.error());
    for (const auto& [name, value] : m.profiles) {
        if (auto strings = value.get("strings"); strings && strings->kind() == TomlValue::Kind::Table)
            if (auto ok = check_strings_pointers(*strings, source_strings); !ok)
                return std::unexpected(ok.error());
        if (auto header = value.get("adapter"); header && header->get("web_short_path"))
            if (auto applied = profile::resolve_shipped_profile(m, name); !applied)
                return std::unexpected(RegistryError::manifest_invalid(applied.error()));
    }
    if (auto lint = manifest::lint_manifest_templates(m, warnings); !lint)
        return std::unexpected(RegistryError::manifest_invalid(lint.error()));
    // A record that is there but cannot be read is the only word of where the
    // adapter came from: it is reported, never written over.
    if (auto existing = registry_read_record(adapters, m.adapter.name);
        !existing && existing.error().kind != RegistryError::Kind::NotRegistered)
        return std::unexpected(register_io_error(store::IoError::with_text(
            std::errc::file_exists,
            fmt::format("the record {} of adapter '{}' cannot be read ({}); it is left as it is: move it away to "
                        "register the adapter again",
                        adapter_record_path(adapters, m.adapter.name).string(), m.adapter.name,
                        existing.error().text()))));
    AdapterRecord record{m.adapter.name, m.adapter.kind, mode, source_dir->string(), registered_at_ms, true};
    if (auto web = store::adapter_web_root(adapters, record.name); !web)
        return std::unexpected(register_io_error(web.error()));
    if (mode == RecordMode::Copy) {
        if (auto w = store::write_atomic(adapter_manifest_path(adapters, record.name), *text); !w)
            return std::unexpected(register_io_error(w.error()));
        if (auto c = strings_tree_take(source_strings, adapter_strings_dir(adapters, record)); !c)
            return std::unexpected(register_io_error(c.error()));
    }
    if (auto w = registry_write_record(adapters, record); !w) return std::unexpected(w.error());
    return std::pair{std::move(record), std::move(m)};
}

RegistryResult<std::pair<AdapterRecord, Manifest>> registry_add(const Path& adapters, const Path& source,
                                                                std::uint64_t registered_at_ms) {
    return registry_register(adapters, source, registered_at_ms, manifest::CORE_VERSION, stderr_warnings());
}

RegistryResult<std::optional<std::string>> registry_deregister(const Path& adapters, std::string_view name) {
    auto record = registry_read_record(adapters, name);
    if (!record) return std::unexpected(record.error());
    record->active = false;
    if (auto w = registry_write_record(adapters, *record); !w) return std::unexpected(w.error());
    auto loaded = registry_load_manifest(adapters, *record);
    if (loaded && loaded->update && loaded->update->uninstall) return loaded->update->uninstall;
    return std::optional<std::string>();
}

}  // namespace vyn::runtime::registry
