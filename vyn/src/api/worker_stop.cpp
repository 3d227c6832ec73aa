#include <fmt/format.h>

#include <system_error>

#include "vyn/cli/api/worker.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/core/value_parsers.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::cli::api {

int api_worker_stop(std::string_view id) {
    bool removed = false;
    if (auto root = store::endpoint_root_dir())
        if (auto dir = store::endpoint_dir_in(*root, id))
            removed = sys::remove_file(store::ready_marker_in(*dir)).has_value();
    (void)proto::emit_line(removed ? fmt::format("WORKER_STOPPED:{}", id)
                                   : fmt::format("WORKER_STOPPED:{} (no ready marker)", id));
    return 0;
}

std::vector<std::filesystem::path> ready_nested_endpoints_in(const std::filesystem::path& parent_dir) {
    std::vector<std::filesystem::path> ready;
    std::error_code ec;
    std::filesystem::directory_iterator it(parent_dir / "nested", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code kind_ec;
        // A link is never taken for a perch: it could point anywhere.
        if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
        const auto& dir = it->path();
        if (!store::info_read(dir)) continue;
        auto marker = sys::entry_kind(store::ready_marker_in(dir), false);
        if (!marker || *marker != sys::EntryKind::File) continue;
        ready.push_back(dir);
    }
    return ready;
}

std::vector<std::filesystem::path> ready_nested_endpoints(std::string_view parent) {
    auto root = store::endpoint_root_dir();
    if (!root) return {};
    auto dir = store::endpoint_dir_in(*root, parent);
    if (!dir) return {};
    return ready_nested_endpoints_in(*dir);
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

void define_worker_stop(Command& cmd) {
    define_id_verb(cmd, "Tear down a worker perch");
}

}  // namespace vyn::cli::api_verb
