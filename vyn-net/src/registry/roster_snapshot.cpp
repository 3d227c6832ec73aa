#include "vyn/net/registry/roster_snapshot.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vyn/proto/utf8.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/io_error.hpp"
#include "vyn/store/roster_wait.hpp"
#include "vyn/store/unusable_note.hpp"

namespace vyn::net::registry {

RosterSnapshot roster_snapshot_read(const std::filesystem::path& dir) {
    auto outer = store::roster_wait_begin("roster.snapshots", "none");
    RosterSnapshot out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        outer.finish(fmt::format("outcome=read_dir_error snapshots=0 error={}", ec.message()));
        return out;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        if (path.extension() != ".json") continue;
        const auto subnet = path.stem().string();
        if (!proto::is_valid_utf8(subnet)) continue;

        auto read_stage = store::roster_wait_begin("roster.snapshot_read", "none");
        read_stage.line(fmt::format("subnet={}", subnet));
        auto text = store::read_document(path);
        if (!text) {
            read_stage.finish(fmt::format("outcome=read_error error={}", text.error().message()));
            if (text.error() != std::errc::no_such_file_or_directory)
                store::note_unusable_once(
                    path, fmt::format("REGISTRY_SNAPSHOT_UNUSABLE: cannot read {}: {} — subnet {} shows no nodes",
                                      path.string(), store::IoError::system(text.error()).text(), subnet));
            continue;
        }
        read_stage.finish(fmt::format("outcome=read bytes={}", text->size()));

        auto parse_stage = store::roster_wait_begin("roster.snapshot_parse", "none");
        auto registry = subnet_registry_from_text(*text);
        if (!registry) {
            parse_stage.finish(fmt::format("outcome=parse_error error={}", registry.error().text()));
            continue;
        }
        parse_stage.finish("outcome=parsed");
        out.insert_or_assign(subnet, std::move(*registry));
    }
    outer.finish(fmt::format("outcome=returned snapshots={} producer=scan_complete", out.size()));
    return out;
}

}  // namespace vyn::net::registry
