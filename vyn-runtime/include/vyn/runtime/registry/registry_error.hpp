#pragma once
// The error of every adapter registry operation, each variant one line of
// text. A wrapped manifest error keeps its own prefix after the registry's
// "manifest invalid: ".

#include <cstdint>
#include <optional>
#include <string>

#include "vyn/runtime/manifest/manifest_error.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::runtime::registry {

struct RegistryError {
    enum class Kind : std::uint8_t {
        IoFailure,               // io
        ManifestInvalid,         // manifest
        NotRegistered,           // name: the adapter
        CorruptRecord,           // name: the text
        InvalidProfileName,      // name: the profile
        ShadowsShippedProfile,   // name: the profile
        LocalProfileNotFound,    // name: the profile
        ShippedProfileReadOnly,  // name: the profile
        InvalidStringsPointer,   // name: the message
        PointerNotPresent,       // name: the adapter; extra: its source directory
        CoreTooOld,              // name: the adapter; extra: running version; required
    } kind = Kind::IoFailure;
    std::string name;
    std::string extra;
    std::string required;
    store::IoError io;
    std::optional<manifest::ManifestError> manifest;

    static RegistryError io_failure(store::IoError e) {
        RegistryError r;
        r.io = std::move(e);
        return r;
    }
    static RegistryError manifest_invalid(manifest::ManifestError e) {
        RegistryError r;
        r.kind = Kind::ManifestInvalid;
        r.manifest = std::move(e);
        return r;
    }
    static RegistryError of(Kind kind, std::string name) {
        RegistryError r;
        r.kind = kind;
        r.name = std::move(name);
        return r;
    }

    std::string text() const;
};

// The variant's text with its values in place: "io: …", "manifest invalid: …",
// "adapter not registered: <name>" and the others.
std::string fmt_registry_error(const RegistryError& e);

}  // namespace vyn::runtime::registry
