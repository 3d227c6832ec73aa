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
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/dir_at.hpp"
#include "vyn/sys/remove_tree.hpp"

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
    if (auto hazard = copied_tree_hazard(source); !hazard.empty()) {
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

bool same_place(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (a.lexically_normal() == b.lexically_normal()) return true;
    return fs::equivalent(a, b, ec);
}

// An earlier registration is renewed when it is this install's own (the home
// copy, or the folder being installed from, as older installs registered it)
// or when the folder it names is gone; one the user made elsewhere is theirs.
bool shipped_record_renewable(const runtime::registry::AdapterRecord& record, const fs::path& folder,
                              const fs::path& adapters) {
    const fs::path source(record.source_dir);
    std::error_code ec;
    if (!fs::is_directory(source, ec)) return true;
    return same_place(source, shipped_adapters_dir(adapters) / record.name) || same_place(source, folder);
}

ShippedCopies register_shipped_adapters(const fs::path& source, const fs::path& home, proto::Sink& out,
                                        proto::Sink& err) {
    std::error_code ec;
    std::vector<fs::path> folders;
    for (auto it = fs::directory_iterator(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec) && fs::is_regular_file(it->path() / "manifest.toml", ec))
            folders.push_back(it->path());
    std::ranges::sort(folders);
    auto env = adapter_env_of_process(false, out, err);
    // With no daemon there is no serving registry to tell; the daemon reads
    // the registry when it starts. A running one is told once, below.
    env.reconcile_serving = nullptr;
    ShippedCopies copies;
    int registered = 0;
    for (const auto& folder : folders) {
        const auto name = folder.filename().string();
        if (auto record = runtime::registry::registry_read_record(env.adapters, name);
            record && !shipped_record_renewable(*record, folder, env.adapters)) {
            (void)proto::emit_line(out, fmt::format("INSTALL_ADAPTER:{}: already registered from {} \u2014 left as "
                                                    "it is (`vyn adapter remove {}`, then install again, to replace "
                                                    "it)",
                                                    name, record->source_dir, name));
            continue;
        }
        ++copies.adapters_tried;
        auto copied = copy_shipped_adapter(folder, home);
        if (!copied) {
            (void)proto::emit_line(err, fmt::format("INSTALL_ADAPTER_FAIL:{}: not registered: {}", name,
                                                    copied.error()));
            ++copies.adapters_failed;
            continue;
        }
        adapter_action::Add add;
        add.path = copied->string();
        if (adapter_add(env, add) != 0) {
            (void)proto::emit_line(err, fmt::format("INSTALL_ADAPTER_FAIL:{}: not registered (see above)", name));
            ++copies.adapters_failed;
            continue;
        }
        ++registered;
        (void)proto::emit_line(out, fmt::format("INSTALL_ADAPTER:{}: registered from {} (copied from {})", name,
                                                copied->string(), folder.string()));
    }
    if (registered > 0 && daemon::daemon_probe_alive()) {
        const auto told = adapter_env_of_process(false, out, err);
        reconcile_serving_registry(told);
    }
    return copies;
}

}  // namespace

fs::path shipped_adapters_dir(const fs::path& adapters) {
    return adapters / "_shipped";
}

// The copy lives where the registration points: the adapter then runs from
// what the home holds, whatever becomes of the build tree or the install
// prefix it came from. A fresh copy replaces the previous one whole, so files
// the new version dropped do not linger; a program still running from the
// old copy keeps its open file. Every step is taken from the home's own
// descriptor, one folder at a time, never through a link: a link planted at
// adapters/ or adapters/_shipped/ (or another user's folder there) stops the
// install before anything is copied or removed, and one at the copy's own
// name is removed as a link, never what it points at.
std::expected<fs::path, std::string> copy_shipped_adapter(const fs::path& folder, const fs::path& home) {
    if (auto hazard = copied_tree_hazard(folder); !hazard.empty())
        return std::unexpected(fmt::format("{} is a link or special file \u2014 nothing copied", hazard.string()));
    const std::string name = folder.filename().string();
    if (!store::check_adapter_name(name))
        return std::unexpected(fmt::format("{} is no adapter name \u2014 nothing copied", name));
    auto home_fd = sys::open_dir(home);
    if (!home_fd) return std::unexpected(fmt::format("open {}: {}", home.string(), home_fd.error().message()));
    const fs::path rel = shipped_adapters_dir(fs::path("adapters"));
    auto base = sys::open_dir_below(*home_fd, home, rel, true);
    if (!base) return std::unexpected(fmt::format("{} \u2014 nothing copied or removed", base.error().text()));
    const fs::path base_path = home / rel;
    const std::string fresh = name + ".new";
    auto failed = [&](std::string_view step, std::error_code ec) {
        (void)sys::remove_tree_at(*base, fresh);
        return std::unexpected(fmt::format("{} {}: {}", step, (base_path / name).string(), ec.message()));
    };
    if (auto cleared = sys::remove_tree_at(*base, fresh); !cleared) return failed("clear", cleared.error());
    if (auto copied = sys::copy_tree_into(folder, *base, fresh); !copied) return failed("copy to", copied.error());
    auto placed = sys::place_at(*base, fresh, name);
    if (!placed) return failed("place", placed.error());
    // The previous copy, swapped out to the fresh name, goes (a link there only as a link).
    if (*placed)
        if (auto gone = sys::remove_tree_at(*base, fresh); !gone) return failed("remove the old copy of", gone.error());
    return base_path / name;
}

std::optional<fs::path> shipped_share_dir(const fs::path& exe) {
    std::error_code ec;
    auto share = exe.parent_path().parent_path() / "share" / "vyn";
    if (!fs::is_directory(share, ec)) return std::nullopt;
    return share;
}

ShippedCopies install_shipped(const fs::path& share, const fs::path& home, proto::Sink& out,
                              proto::Sink& err) {
    ShippedCopies copies;
    std::error_code ec;
    // A first install can come before any other command has made the home:
    // the copies are walked to from the home's own descriptor, so it is made
    // here (private, as every command makes it). One that cannot be made is
    // named by each step that needs it.
    (void)store::create_private_dirs(home);
    if (fs::is_directory(share / "adapters", ec))
        copies = register_shipped_adapters(share / "adapters", home, out, err);
    if (fs::is_directory(share / "docs", ec)) {
        copies.docs_tried = true;
        copies.docs_failed = land_shipped_docs(share / "docs", home, out, err) != 0;
    }
    return copies;
}

}  // namespace vyn::cli::install
