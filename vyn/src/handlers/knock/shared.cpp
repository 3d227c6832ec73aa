#include "vyn/cli/handlers/knock/shared.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/proto/emit.hpp"

namespace vyn::cli {

std::expected<policy::knock::KnockStore, int> knock_store_open() {
    auto loaded = policy::knock::knock_store_load();
    if (loaded) return std::move(*loaded);
    (void)proto::emit_line(fmt::format("KNOCK_DEGRADED: {}", loaded.error().text()));
    (void)proto::emit_line("KNOCK_UNCHANGED: nothing was written");
    return std::unexpected(1);
}

std::string surfaces_words(std::span<const std::string> surfaces) {
    if (surfaces.empty()) return "every surface";
    return fmt::format("{}", fmt::join(surfaces, ", "));
}

}  // namespace vyn::cli
