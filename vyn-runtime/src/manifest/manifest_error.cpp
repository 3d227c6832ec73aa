#include "vyn/runtime/manifest/manifest_error.hpp"

#include <fmt/format.h>

namespace vyn::runtime::manifest {

std::string ManifestError::text() const {
    switch (kind) {
        case Kind::Parse:
            return "manifest parse error: " + detail;
        case Kind::Invalid:
            return "manifest invalid: " + detail;
        case Kind::NoSuchProfile:
            return fmt::format("unknown adapter profile '{}'", detail);
    }
    return {};
}

}  // namespace vyn::runtime::manifest
