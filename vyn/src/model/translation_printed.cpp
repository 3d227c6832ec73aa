#include "vyn/cli/model/translation_printed.hpp"

#include <fmt/format.h>

#include "vyn/store/translation_errors.hpp"

namespace vyn::cli {

std::string translation_printed_block(const std::filesystem::path& endpoint_dir, std::string_view indent) {
    const auto printed = store::translation_errors_tail(endpoint_dir);
    if (printed.empty()) return {};
    std::string out = fmt::format("\n{}its translation program printed (the last of {}):", indent,
                                  store::translation_errors_path(endpoint_dir).string());
    for (const auto& line : printed)
        out += fmt::format("\n{}  {}", indent, line);
    return out;
}

}  // namespace vyn::cli
