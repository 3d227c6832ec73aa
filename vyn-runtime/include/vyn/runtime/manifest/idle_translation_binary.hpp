#pragma once
// `[message-idle-translation-binary]`: the program an adapter opts into for
// delivering messages while its agent is idle. That exactly one of the two keys
// is set, and not empty, is validation's concern.

#include <optional>
#include <string>

#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct IdleTranslationBinary {
    std::optional<std::string> command;  // a command template, the preferred form
    std::optional<std::string> path;     // the older single-program form, still read

    friend bool operator==(const IdleTranslationBinary&, const IdleTranslationBinary&) = default;
};

Read<IdleTranslationBinary> read_idle_translation_binary(const Value& v);

}  // namespace vyn::runtime::manifest
