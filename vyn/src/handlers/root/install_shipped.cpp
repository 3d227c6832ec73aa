// The shipped half of `vyn install`: the reference adapters and the docs
// bundle that the build puts under share/vyn beside bin/vyn.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "vyn/cli/groups/adapter.hpp"
#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/cli/handlers/root/install.hpp"
#include "vyn/cli/handlers/update/release_stage.hpp"
#include "vyn/cli/handlers/update/update_pieces.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/home.hpp"

namespace vyn::cli::install {

namespace {

namespace fs = std::filesystem;

// A copy keeps the private modes of everything vyn writes, whatever the
// source's modes or the umask.
void make_private(const fs::path& root, std::error_code& ec) {
    fs::permissions(root, fs::perms::owner_all, ec);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const bool dir = it->is_directory(ec);
        if (ec) return;
        fs::permissions(it->path(), dir ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write, ec);
        if (ec) return;
    }
}

int land_shipped_docs(const fs::path& source, const fs::path& home, proto::Sink& out, proto::Sink& err) {
    std::error_code ec;
    if (!fs::is_regular_file(source / "index.html", ec)) {
        (void)proto::emit_line(err, fmt::format("INSTALL_DOCS_SKIPPED: {} holds no index.html", source.string()));
        return 1;
    }
    if (auto hazard = unpacked_tree_hazard(source); !hazard.empty()) {
        (void)proto::emit_line(
            err, fmt::format("INSTALL_DOCS_SKIPPED: {} is a link or special file — nothing landed", hazard.string()));
        return 1;
    }
    const auto fresh = home / "docs.new";
    fs::remove_all(fresh, ec);
    ec.clear();
    fs::copy(source, fresh, fs::copy_options::recursive, ec);
    if (!ec) make_private(fresh, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
        (void)proto::emit_line(err, fmt::format("INSTALL_DOCS_SKIPPED: copy {}: {}", source.string(), ec.message()));
        return 1;
    }
    if (auto promoted = promote_landed_docs(fresh, home); !promoted) {
        (void)proto::emit_line(err, fmt::format("INSTALL_DOCS_SKIPPED: {}", promoted.error()));
        return 1;
    }
    (void)proto::emit_line(out, fmt::format("INSTALL_DOCS_LANDED: {} (served by the daemon: `vyn docs`)",
                                            (home / "docs").string()));
    return 0;
}

int register_shipped_adapters(const fs::path& source, proto::Sink& out, proto::Sink& err) {
    std::error_code ec;
    std::vector<fs::path> folders;
    for (auto it = fs::directory_iterator(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec) && fs::is_regular_file(it->path() / "manifest.toml", ec))
            folders.push_back(it->path());
    std::ranges::sort(folders);
    const auto env = adapter_env_of_process(false, out, err);
    int failed = 0;
    for (const auto& folder : folders) {
        const auto name = folder.filename().string();
        if (runtime::registry::registry_read_record(env.adapters, name)) {
            (void)proto::emit_line(out, fmt::format("INSTALL_ADAPTER:{}: already registered — left as it is (`vyn "
                                                    "adapter remove {}`, then install again, to replace it)",
                                                    name, name));
            continue;
        }
        adapter_action::Add add;
        add.path = folder.string();
        if (adapter_add(env, add) != 0) {
            (void)proto::emit_line(err, fmt::format("INSTALL_ADAPTER_FAIL:{}: not registered (see above)", name));
            ++failed;
            continue;
        }
        (void)proto::emit_line(out, fmt::format("INSTALL_ADAPTER:{}: registered from {}", name, folder.string()));
    }
    return failed;
}

}  // namespace

std::optional<fs::path> shipped_share_dir(const fs::path& exe) {
    std::error_code ec;
    auto share = exe.parent_path().parent_path() / "share" / "vyn";
    if (!fs::is_directory(share, ec)) return std::nullopt;
    return share;
}

int install_shipped(const fs::path& share, const fs::path& home, proto::Sink& out, proto::Sink& err) {
    int failed = 0;
    std::error_code ec;
    if (fs::is_directory(share / "adapters", ec)) failed += register_shipped_adapters(share / "adapters", out, err);
    if (fs::is_directory(share / "docs", ec)) failed += land_shipped_docs(share / "docs", home, out, err);
    return failed;
}

}  // namespace vyn::cli::install
