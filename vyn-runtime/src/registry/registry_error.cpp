/*
 * Builds the message for a registry error. The error's kind picks the sentence and also decides
 * which fields are read and what they mean, so code that raises an error must fill the fields its
 * kind uses here.
 */
#include "vyn/runtime/registry/registry_error.hpp"

#include <fmt/format.h>

namespace vyn::runtime::registry {

// The field name carries different things by kind: an adapter, a profile, or for
// InvalidStringsPointer a whole failure sentence such as check_strings_pointers supplies.
std::string RegistryError::text() const {
    switch (kind) {
        case Kind::IoFailure:
            return "io: " + io.text();
        case Kind::ManifestInvalid:
            // A null manifest leaves just the prefix.
            return "manifest invalid: " + (manifest ? manifest->text() : std::string());
        case Kind::NotRegistered:
            return "adapter not registered: " + name;
        case Kind::CorruptRecord:
            return "corrupt adapter record: " + name;
        case Kind::InvalidProfileName:
            return fmt::format("invalid profile name '{}' (no ':', path separators, or whitespace)", name);
        case Kind::ShadowsShippedProfile:
            return fmt::format("local profile '{}' would shadow a shipped profile of the same name", name);
        case Kind::LocalProfileNotFound:
            return "local profile not found: " + name;
        case Kind::ShippedProfileReadOnly:
            return fmt::format("profile '{}' is shipped (adapter-owned); only local profiles are editable",
                               name);
        case Kind::InvalidStringsPointer:
            return "invalid [strings] file pointer: " + name;
        case Kind::PointerNotPresent:
            return fmt::format(
                "adapter '{}' is registered as a pointer but its manifest is not present yet at {} — the "
                "adapter's binary/manifest has not been extracted/downloaded. Complete the install (e.g. "
                "re-run the installer or `vyn adapter add`) so the source tree exists, then retry.",
                name, extra);
        // Here extra is the version this machine runs and required the one the adapter wants; for
        // PointerNotPresent extra is the place where the manifest was expected.
        case Kind::CoreTooOld:
            return fmt::format(
                "adapter '{}' requires vyn-core {} or newer, but this machine runs vyn-core {}. Update "
                "vyn-core first (`vyn update`), then retry.",
                name, required, extra);
    }
    // Reached only when kind holds a value outside the cases above.
    return {};
}

std::string fmt_registry_error(const RegistryError& e) {
    return e.text();
}

}  // namespace vyn::runtime::registry
