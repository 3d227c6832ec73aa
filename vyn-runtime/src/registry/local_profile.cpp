// Local profiles: one overlay file per profile beside the registry record.
#include <algorithm>
#include <filesystem>

#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/profile/overlay.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::runtime::registry {

namespace {

// The record and its manifest, whether or not the adapter is active.
RegistryResult<Manifest> registered_manifest(const Path& adapters, std::string_view adapter) {
    auto record = registry_read_record(adapters, adapter);
    if (!record) return std::unexpected(record.error());
    return registry_load_manifest(adapters, *record);
}

}  // namespace

std::vector<std::string> registry_list_local_profiles(const Path& adapters, std::string_view adapter) {
    std::vector<std::string> out;
    if (!store::check_adapter_name(adapter)) return out;
    std::error_code ec;
    std::filesystem::directory_iterator it(adapter_profiles_dir(adapters, adapter), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = proto::lossy_utf8(it->path().filename().native());
        if (name.size() > 5 && name.ends_with(".toml")) out.push_back(name.substr(0, name.size() - 5));
    }
    std::ranges::sort(out);
    return out;
}

RegistryResult<TomlValue> read_local_profile(const Path& adapters, std::string_view adapter,
                                             std::string_view profile) {
    if (auto ok = check_profile_name(profile); !ok) return std::unexpected(ok.error());
    if (!store::check_adapter_name(adapter))
        return std::unexpected(RegistryError::of(RegistryError::Kind::NotRegistered, std::string(adapter)));
    const Path path = local_profile_path(adapters, adapter, profile);
    auto kind = sys::entry_kind(path, true);
    if (kind && *kind == sys::EntryKind::Missing)
        return std::unexpected(
            RegistryError::of(RegistryError::Kind::LocalProfileNotFound, std::string(profile)));
    auto text = read_toml_file(path);
    if (!text) return std::unexpected(RegistryError::io_failure(text.error()));
    auto table = manifest::parse_toml_value(*text);
    if (!table)
        return std::unexpected(
            RegistryError::of(RegistryError::Kind::CorruptRecord, "profiles/" + std::string(profile)));
    return std::move(*table);
}

RegistryResult<void> registry_write_local_profile(const Path& adapters, std::string_view adapter,
                                                  std::string_view profile, std::string_view toml_text) {
    if (auto ok = check_profile_name(profile); !ok) return std::unexpected(ok.error());
    auto manifest = registered_manifest(adapters, adapter);
    if (!manifest) return std::unexpected(manifest.error());
    if (manifest->profiles.contains(profile))
        return std::unexpected(
            RegistryError::of(RegistryError::Kind::ShadowsShippedProfile, std::string(profile)));
    auto table = manifest::parse_toml_value(toml_text);
    if (!table)
        return std::unexpected(
            RegistryError::manifest_invalid(manifest::ManifestError::parse(table.error().text())));
    if (auto trial = profile::apply_overlay(*manifest, *table); !trial)
        return std::unexpected(RegistryError::manifest_invalid(trial.error()));
    if (auto made = store::lift(sys::create_dirs(adapter_profiles_dir(adapters, adapter), 0700)); !made)
        return std::unexpected(RegistryError::io_failure(made.error()));
    if (auto w = store::write_atomic(local_profile_path(adapters, adapter, profile), toml_text); !w)
        return std::unexpected(RegistryError::io_failure(w.error()));
    return {};
}

RegistryResult<void> registry_delete_local_profile(const Path& adapters, std::string_view adapter,
                                                   std::string_view profile) {
    if (auto ok = check_profile_name(profile); !ok) return std::unexpected(ok.error());
    auto manifest = registered_manifest(adapters, adapter);
    if (!manifest) return std::unexpected(manifest.error());
    if (manifest->profiles.contains(profile))
        return std::unexpected(
            RegistryError::of(RegistryError::Kind::ShippedProfileReadOnly, std::string(profile)));
    const Path path = local_profile_path(adapters, adapter, profile);
    auto kind = sys::entry_kind(path, false);
    if (!kind) return std::unexpected(RegistryError::io_failure(store::IoError::system(kind.error())));
    if (*kind == sys::EntryKind::Missing)
        return std::unexpected(
            RegistryError::of(RegistryError::Kind::LocalProfileNotFound, std::string(profile)));
    if (auto removed = store::lift(sys::remove_file(path)); !removed)
        return std::unexpected(RegistryError::io_failure(removed.error()));
    return {};
}

}  // namespace vyn::runtime::registry
