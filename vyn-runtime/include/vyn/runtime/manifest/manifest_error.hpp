#pragma once
// The error of reading a manifest, validating it and resolving a profile.

#include <cstdint>
#include <string>

namespace vyn::runtime::manifest {

struct ManifestError {
    enum class Kind : std::uint8_t {
        Parse,          // the TOML reader's error, as it renders
        Invalid,        // the first failed rule
        NoSuchProfile,  // the profile name
    } kind;
    std::string detail;

    static ManifestError parse(std::string reader_error) { return {Kind::Parse, std::move(reader_error)}; }
    static ManifestError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
    static ManifestError no_such_profile(std::string name) { return {Kind::NoSuchProfile, std::move(name)}; }

    // "manifest parse error: <reader error>", "manifest invalid: <message>",
    // "unknown adapter profile '<name>'".
    std::string text() const;

    friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

}  // namespace vyn::runtime::manifest
