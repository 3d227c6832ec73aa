// Failures of staging a release asset for the adapter commands (add, update).
#pragma once

#include <string>

namespace vyn::cli {

struct ReleaseAssetError {
    enum class Kind {
        NoArtifactForPlatform,  // no asset of the release fits this platform
        Tar,                    // unpacking the archive failed
        Io,                     // an input or output operation failed
    } kind;
    std::string detail;

    // "NoArtifactForPlatform(x86_64-unknown-linux-gnu)", "tar: ...", "io: ..."
    std::string text() const {
        switch (kind) {
            case Kind::NoArtifactForPlatform:
                return "NoArtifactForPlatform(" + detail + ")";
            case Kind::Tar:
                return "tar: " + detail;
            case Kind::Io:
                return "io: " + detail;
        }
        return detail;
    }
};

}  // namespace vyn::cli
