// Reading records, loading manifests and options, and the two scans.
#include "vyn/runtime/registry/registry.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/runtime/profile/overlay.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::runtime::registry {

proto::Sink& stderr_warnings() {
    static proto::StderrSink sink;
    return sink;
}

store::IoResult<std::string> read_toml_file(const Path& path) {
    return store::lift(sys::read_file_bounded(path, proto::limits::toml_document_bytes));
}

AdapterOption split_adapter_option(std::string_view option) {
    const auto colon = option.find(':');
    if (colon == std::string_view::npos) return {std::string(option), std::nullopt};
    return {std::string(option.substr(0, colon)), std::string(option.substr(colon + 1))};
}

bool option_names_adapter(std::string_view option, std::string_view adapter) {
    return option.substr(0, option.find(':')) == adapter;
}

RegistryResult<void> check_profile_name(std::string_view profile) {
    auto refuse = [&] {
        return std::unexpected(
            RegistryError::of(RegistryError::Kind::InvalidProfileName, std::string(profile)));
    };
    if (profile.empty() || profile == "." || profile == "..") return refuse();
    for (std::size_t pos = 0; pos < profile.size();) {
        auto d = proto::utf8_decode_at(profile, pos);
        // A byte that is not UTF-8 cannot name a file the other tools can show.
        if (!d.valid) return refuse();
        if (d.ch == ':' || d.ch == '/' || d.ch == '\\' || proto::is_unicode_white_space(d.ch))
            return refuse();
        pos += d.len;
    }
    return {};
}

RegistryResult<AdapterRecord> registry_read_record(const Path& adapters, std::string_view name) {
    auto not_registered = [&] {
        return std::unexpected(RegistryError::of(RegistryError::Kind::NotRegistered, std::string(name)));
    };
    if (!store::check_adapter_name(name)) return not_registered();
    const Path path = adapter_record_path(adapters, name);
    auto kind = sys::entry_kind(path, false);
    if (kind && *kind == sys::EntryKind::Missing) return not_registered();
    // The record says where the adapter's code comes from: one planted as a
    // link elsewhere is not taken.
    if (kind && *kind == sys::EntryKind::Symlink)
        return std::unexpected(RegistryError::io_failure(store::IoError::with_text(
            std::errc::too_many_symbolic_link_levels, fmt::format("{} is a link; it is not followed", path.string()))));
    auto text = read_toml_file(path);
    if (!text) return std::unexpected(RegistryError::io_failure(text.error()));
    auto record = record_from_toml_text(*text);
    if (!record)
        return std::unexpected(RegistryError::of(RegistryError::Kind::CorruptRecord, std::string(name)));
    return std::move(*record);
}

RegistryResult<Manifest> registry_load_manifest(const Path& adapters, const AdapterRecord& record) {
    const bool pointer = record.mode == RecordMode::Pointer;
    const Path path = pointer ? source_manifest_path(Path(record.source_dir))
                              : adapter_manifest_path(adapters, record.name);
    auto text = read_toml_file(path);
    if (!text) {
        if (pointer && text.error().is(std::errc::no_such_file_or_directory)) {
            auto e = RegistryError::of(RegistryError::Kind::PointerNotPresent, record.name);
            e.extra = record.source_dir;
            return std::unexpected(std::move(e));
        }
        return std::unexpected(RegistryError::io_failure(text.error()));
    }
    auto parsed = manifest::manifest_parse(*text);
    if (!parsed) return std::unexpected(RegistryError::manifest_invalid(parsed.error()));
    return std::move(*parsed);
}

std::optional<Path> registry_source_manifest_changed(const Path& adapters, const AdapterRecord& record) {
    if (record.mode != RecordMode::Copy || record.source_dir.empty()) return std::nullopt;
    const Path source = source_manifest_path(Path(record.source_dir));
    // A folder that is gone, or a manifest that cannot be read, is no edit to take.
    auto edited = read_toml_file(source);
    if (!edited) return std::nullopt;
    auto kept = read_toml_file(adapter_manifest_path(adapters, record.name));
    if (!kept || *kept == *edited) return std::nullopt;
    return source;
}

RegistryResult<std::pair<AdapterRecord, Manifest>> registry_load_option(const Path& adapters,
                                                                        std::string_view option) {
    auto split = split_adapter_option(option);
    auto record = registry_read_record(adapters, split.adapter);
    if (!record) return std::unexpected(record.error());
    if (!record->active)
        return std::unexpected(RegistryError::of(RegistryError::Kind::NotRegistered, split.adapter));
    auto loaded = registry_load_manifest(adapters, *record);
    if (!loaded) return std::unexpected(loaded.error());
    auto profiled = registry_apply_profile(*loaded, adapters, split.adapter, split.profile);
    if (!profiled) return std::unexpected(profiled.error());
    return std::pair{std::move(*record), std::move(*profiled)};
}

RegistryResult<Manifest> registry_apply_profile(const Manifest& manifest, const Path& adapters,
                                                std::string_view adapter,
                                                const std::optional<std::string>& profile) {
    if (!profile) return manifest;
    if (manifest.profiles.contains(*profile)) {
        auto r = profile::resolve_shipped_profile(manifest, *profile);
        if (!r) return std::unexpected(RegistryError::manifest_invalid(r.error()));
        return std::move(*r);
    }
    auto local = read_local_profile(adapters, adapter, *profile);
    if (!local) return std::unexpected(local.error());
    auto r = profile::apply_overlay(manifest, *local);
    if (!r) return std::unexpected(RegistryError::manifest_invalid(r.error()));
    return std::move(*r);
}

RegistryResult<Manifest> apply_option_profile(const Manifest& manifest, const Path& adapters,
                                              std::string_view option) {
    auto split = split_adapter_option(option);
    return registry_apply_profile(manifest, adapters, split.adapter, split.profile);
}

RegistryResult<Manifest> load_manifest_file_option(const RegistryEntries& entries, const Path& adapters,
                                                   std::string_view option) {
    auto split = split_adapter_option(option);
    auto it = std::ranges::find_if(entries, [&](const auto& e) { return e.first.name == split.adapter; });
    if (it == entries.end())
        return std::unexpected(RegistryError::of(RegistryError::Kind::NotRegistered, split.adapter));
    return registry_apply_profile(it->second, adapters, split.adapter, split.profile);
}

RecordScan registry_scan_records(const Path& adapters) {
    RecordScan out;
    std::vector<std::pair<std::string, std::string>> skipped;
    std::error_code ec;
    std::filesystem::directory_iterator it(adapters, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = proto::lossy_utf8(it->path().filename().native());
        auto record = registry_read_record(adapters, name);
        if (record) {
            out.records.push_back(std::move(*record));
        } else if (record.error().kind != RegistryError::Kind::NotRegistered) {
            skipped.emplace_back(name, fmt::format("ADAPTER_SKIP:{} — {} ({})", name, record.error().text(),
                                                   adapter_record_path(adapters, name).string()));
        }
    }
    std::ranges::stable_sort(out.records, {}, &AdapterRecord::name);
    std::ranges::sort(skipped);
    for (auto& [name, line] : skipped)
        out.skipped.push_back(std::move(line));
    return out;
}

std::vector<AdapterRecord> registry_read_dir(const Path& adapters, proto::Sink& warnings) {
    auto scan = registry_scan_records(adapters);
    for (const auto& line : scan.skipped)
        (void)proto::emit_line(warnings, line);
    return std::move(scan.records);
}

std::vector<AdapterRecord> registry_read_dir(const Path& adapters) {
    return registry_read_dir(adapters, stderr_warnings());
}

RegistryEntries registry_list(const Path& adapters, proto::Sink& warnings) {
    RegistryEntries out;
    for (auto& record : registry_read_dir(adapters, warnings)) {
        if (!record.active) continue;
        auto loaded = registry_load_manifest(adapters, record);
        if (!loaded) {
            (void)proto::emit_line(warnings,
                                   fmt::format("ADAPTER_SKIP:{} — {}", record.name, loaded.error().text()));
            continue;
        }
        out.emplace_back(std::move(record), std::move(*loaded));
    }
    return out;
}

RegistryEntries registry_list(const Path& adapters) {
    return registry_list(adapters, stderr_warnings());
}

}  // namespace vyn::runtime::registry
