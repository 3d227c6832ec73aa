// Unpacking a release archive and moving its contents into place.
#include "vyn/cli/handlers/update/release_stage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/runtime/exec/bounded_run.hpp"
#include "vyn/store/crc_swap.hpp"
#include "vyn/store/home.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli {

namespace {

namespace fs = std::filesystem;

StageError stage_io(const std::error_code& ec) { return {StageError::Kind::Io, ec.message()}; }

std::string stage_exit_text(const std::optional<std::int32_t>& code) {
    return code ? fmt::format("exit Some({})", *code) : std::string("exit None");
}

// A member name that would land outside the stage: absolute, or with a ".." step.
bool stage_member_escapes(std::string_view name) {
    if (name.starts_with('/')) return true;
    std::size_t at = 0;
    while (at <= name.size()) {
        const auto slash = name.find('/', at);
        const auto step = name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (step == "..") return true;
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return false;
}

std::expected<runtime::RoleOutput, StageError> stage_run_tar(std::string_view command, const fs::path& archive,
                                                             const fs::path& dest) {
    runtime::TemplateVars vars{{"archive", archive.string()}, {"dest", dest.string()}};
    auto ran = runtime::run_command_template_plain(command, vars, proto::limits::release_archive_unpack_wait,
                                                   std::nullopt);
    if (!ran) return std::unexpected(StageError{StageError::Kind::Tar, ran.error().text()});
    if (!runtime::output_succeeded(*ran))
        return std::unexpected(StageError{StageError::Kind::Tar, stage_exit_text(ran->exit_code)});
    return std::move(*ran);
}

// Names of a directory's entries, in listing order.
std::expected<std::vector<std::string>, StageError> stage_list(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return std::unexpected(stage_io(ec));
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(stage_io(ec));
        names.push_back(it->path().filename().string());
    }
    if (ec) return std::unexpected(stage_io(ec));
    return names;
}

// A rename, else a copy (a directory recursively, links never followed: the
// stage holds none) and the source deleted.
std::expected<void, StageError> stage_move(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return {};
    ec.clear();
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return std::unexpected(stage_io(ec));
    fs::remove_all(from, ec);
    if (ec) return std::unexpected(stage_io(ec));
    return {};
}

std::expected<void, StageError> stage_move_all(const fs::path& from_dir, const std::vector<std::string>& names,
                                               const fs::path& dest) {
    for (const auto& name : names)
        if (auto moved = stage_move(from_dir / name, dest / name); !moved) return moved;
    return {};
}

}  // namespace

std::string StageError::message() const {
    switch (kind) {
    case Kind::NoArtifactForPlatform: return fmt::format("NoArtifactForPlatform({})", text);
    case Kind::Tar: return fmt::format("tar: {}", text);
    case Kind::Io: return fmt::format("io: {}", text);
    }
    return text;
}

namespace {

fs::path tree_hazard(const fs::path& root, bool second_names) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) return it->path().lexically_relative(root);
        const bool plain_dir = S_ISDIR(st.st_mode);
        const bool plain_file = S_ISREG(st.st_mode) && (second_names || st.st_nlink == 1);
        if (!plain_dir && !plain_file) return it->path().lexically_relative(root);
    }
    return {};
}

}  // namespace

fs::path unpacked_tree_hazard(const fs::path& root) {
    return tree_hazard(root, false);
}

fs::path copied_tree_hazard(const fs::path& root) {
    return tree_hazard(root, true);
}

std::expected<void, StageError> fill_and_deploy_stage(const fs::path& archive, const fs::path& stage,
                                                      const fs::path& dest, std::string_view platform) {
    // Names first: one that would land outside the stage refuses the archive
    // before anything is written.
    auto listed = stage_run_tar("tar --absolute-names -tf {archive}", archive, stage);
    if (!listed) return std::unexpected(listed.error());
    std::string_view names = listed->stdout;
    while (!names.empty()) {
        const auto nl = names.find('\n');
        const auto name = names.substr(0, nl);
        if (stage_member_escapes(name))
            return std::unexpected(StageError{StageError::Kind::Tar, fmt::format("member {} leaves the stage", name)});
        if (nl == std::string_view::npos) break;
        names.remove_prefix(nl + 1);
    }
    if (auto unpacked = stage_run_tar("tar --no-same-owner --no-same-permissions -xf {archive} -C {dest}", archive,
                                      stage);
        !unpacked)
        return std::unexpected(unpacked.error());
    if (auto hazard = unpacked_tree_hazard(stage); !hazard.empty())
        return std::unexpected(StageError{
            StageError::Kind::Io, fmt::format("{} is a link or special file; archives may hold only files and "
                                              "directories",
                                              hazard.string())});

    auto entries = stage_list(stage);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::string> triples, others;
    for (const auto& name : *entries) {
        const bool is_triple = std::ranges::find(known_platform_triples, std::string_view(name)) !=
                               std::end(known_platform_triples);
        (is_triple ? triples : others).push_back(name);
    }
    if (triples.empty()) return stage_move_all(stage, *entries, dest);
    if (std::ranges::find(triples, platform) == triples.end())
        return std::unexpected(StageError{StageError::Kind::NoArtifactForPlatform, std::string(platform)});
    if (auto moved = stage_move_all(stage, others, dest); !moved) return moved;
    const auto own = stage / std::string(platform);
    auto inner = stage_list(own);
    if (!inner) return std::unexpected(inner.error());
    return stage_move_all(own, *inner, dest);
}

std::expected<void, StageError> fill_and_deploy_stage(const fs::path& archive, const fs::path& stage,
                                                      const fs::path& dest) {
    return fill_and_deploy_stage(archive, stage, dest, proto::platform_triple());
}

}  // namespace vyn::cli
