// `vyn install` and the checks and steps it is built from. The command is
// non-interactive and idempotent: run again from the installed file, it says
// so and still reports the firewall and PATH steps.
#include "vyn/cli/handlers/root/install.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/cli/handlers/access_checks.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/platform.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/update/release/release_records.hpp"
#include "vyn/update/release/release_verify.hpp"
#include "vyn/web/firewall/inbound_udp_rule.hpp"
#include "vyn/proto/tunables.hpp"

namespace vyn::cli::install {

namespace {

namespace fs = std::filesystem;

std::string install_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view install_trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// A PATH entry and a directory name the same place when they are equal once
// trailing slashes are dropped.
std::string path_entry_key(std::string_view entry) {
    std::string out(install_trim(entry));
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

bool on_path(const fs::path& dir, std::string_view path_var) {
    const std::string want = path_entry_key(dir.string());
    std::size_t start = 0;
    while (start <= path_var.size()) {
        const auto colon = path_var.find(':', start);
        const std::string_view entry =
            path_var.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (!entry.empty() && path_entry_key(entry) == want) return true;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return false;
}

void install_out(std::string_view line) {
    (void)proto::emit_line(std::cout, line);
}

void install_err(std::string_view line) {
    (void)proto::emit_line(line);
}

}  // namespace

std::optional<std::string> machine_arch_of(std::string_view machine) {
    if (machine == "x86_64" || machine == "amd64") return "x86_64";
    if (machine == "aarch64" || machine == "arm64") return "aarch64";
    return std::nullopt;
}

std::optional<std::string> machine_arch() {
    struct utsname names {};
    if (::uname(&names) != 0) return std::nullopt;
    return machine_arch_of(names.machine);
}

std::optional<std::string> install_platform_refusal(std::string_view triple, const std::optional<std::string>& arch) {
    if (std::ranges::find(registered_platforms, triple) == registered_platforms.end())
        return fmt::format("this binary's platform stamp `{}` is not a registered platform (unstamped or unknown "
                           "build) \u2014 download the release asset for this OS",
                           triple);
    if (arch && !triple.starts_with(*arch + "-"))
        return fmt::format("this binary is built for `{}` but this machine reports arch `{}` \u2014 download the "
                           "release asset for this machine",
                           triple, *arch);
    return std::nullopt;
}

std::optional<std::string> install_bytes_check(std::span<const std::uint8_t> bytes,
                                               const std::optional<std::string>& expect_sha256,
                                               const std::optional<fs::path>& release_json,
                                               const fs::path& release_keys, std::ostream& out) {
    const std::string digest = proto::sha256_hex(bytes);
    (void)proto::emit_line(out, fmt::format("INSTALL_SHA256: {}", digest));
    if (expect_sha256) {
        const std::string_view expected = install_trim(*expect_sha256);
        if (install_lower(expected) != digest)
            return fmt::format("INSTALL_REFUSED:ExpectedShaMismatch \u2014 expected {}, downloaded {}; nothing was "
                               "written",
                               expected, digest);
    }
    if (!release_json) return std::nullopt;
    const std::string shown = release_json->string();
    std::string text;
    {
        std::ifstream in(*release_json, std::ios::binary);
        if (!in) {
            std::error_code ec(errno, std::generic_category());
            return fmt::format("INSTALL_REFUSED:SidecarUnreadable \u2014 {}: {}", shown, ec.message());
        }
        std::ostringstream all;
        all << in.rdbuf();
        if (in.bad()) return fmt::format("INSTALL_REFUSED:SidecarUnreadable \u2014 {}: read error", shown);
        text = all.str();
    }
    auto set = update::signed_update_set_read(text);
    if (!set) return fmt::format("INSTALL_REFUSED:SidecarMalformed \u2014 {}: {}", shown, set.error());
    // Floor 0 and time 0: an install checks who signed the set, never its age.
    const auto trust = update::release_keys_load_or_pinned(release_keys, 0, 0);
    auto metadata = update::release_verify_update_set(*set, trust);
    if (!metadata)
        return fmt::format("INSTALL_REFUSED:SidecarUntrusted \u2014 {}; nothing was written",
                           metadata.error().message());
    auto artifact = update::release_verify_artifact_digest(*metadata, proto::platform_triple(), bytes);
    if (!artifact)
        return fmt::format("INSTALL_REFUSED:SidecarArtifactMismatch \u2014 {}; nothing was written",
                           artifact.error().message());
    (void)proto::emit_line(out, fmt::format("INSTALL_VERIFIED: signed set {} ({}), key {}", metadata->version,
                                            metadata->product_version, metadata->key_id));
    return std::nullopt;
}

std::expected<bool, std::string> place_install_binary(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    const auto source_canonical = fs::canonical(source, ec);
    if (!ec) {
        std::error_code ec2;
        const auto target_canonical = fs::canonical(target, ec2);
        if (!ec2 && source_canonical == target_canonical) return false;
    }
    const fs::path dir = target.parent_path();
    if (dir.empty()) return std::unexpected(std::string("install target has no parent dir"));
    if (auto made = store::create_private_dirs(dir); !made)
        return std::unexpected(fmt::format("create {}: {}", dir.string(), made.error().text()));
    const fs::path stage = dir / fmt::format(".vyn-install-{}", ::getpid());
    fs::remove(stage, ec);  // a leftover of an earlier run of this pid
    fs::copy_file(source, stage, fs::copy_options::overwrite_existing, ec);
    // Runnable by its owner alone, whatever the umask or the source's mode.
    if (!ec) fs::permissions(stage, fs::perms::owner_all, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(stage, ignored);
        return std::unexpected(fmt::format("stage {}: {}", stage.string(), ec.message()));
    }
    fs::rename(stage, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(stage, ignored);
        return std::unexpected(fmt::format("place {}: {} (is vyn running from there? stop it and re-run)",
                                           target.string(), ec.message()));
    }
    return true;
}

std::expected<fs::path, std::string> user_bin_dir() {
    if (auto dir = proto::tunable_text("VYN_USER_BIN_DIR"); dir && !dir->empty()) return fs::path(*dir);
    auto home = sys::env_var("HOME");
    if (!home || home->empty())
        return std::unexpected(std::string("HOME is not set, so there is no ~/.local/bin to link from"));
    return fs::path(*home) / ".local" / "bin";
}

std::expected<PathRegistration, std::string> register_user_path(const fs::path& target, const fs::path& user_bin,
                                                                std::string_view path_var) {
    PathRegistration out;
    if (on_path(target.parent_path(), path_var)) return out;
    std::error_code ec;
    const fs::path link = user_bin / target.filename();
    const auto status = fs::symlink_status(link, ec);
    bool present = false;
    if (!ec && fs::exists(status)) {
        if (!fs::is_symlink(status))
            return std::unexpected(fmt::format("{} exists and is not a link \u2014 it was left as it is", link.string()));
        std::error_code read_ec;
        present = fs::read_symlink(link, read_ec) == target;
    }
    if (!present) {
        if (auto made = store::create_private_dirs(user_bin); !made)
            return std::unexpected(fmt::format("create {}: {}", user_bin.string(), made.error().text()));
        // A fresh link renamed over the old one: the name is never missing.
        const fs::path fresh = user_bin / fmt::format(".vyn-link-{}", ::getpid());
        fs::remove(fresh, ec);
        fs::create_symlink(target, fresh, ec);
        if (ec) return std::unexpected(fmt::format("link {}: {}", link.string(), ec.message()));
        fs::rename(fresh, link, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(fresh, ignored);
            return std::unexpected(fmt::format("link {}: {}", link.string(), ec.message()));
        }
        out.notes.push_back(fmt::format("linked {} -> {} (your user PATH reaches it through {})", link.string(),
                                        target.string(), user_bin.string()));
    }
    if (!on_path(user_bin, path_var))
        out.notes.push_back(fmt::format("{} is not on your PATH \u2014 add it in your shell's start file (nothing was "
                                        "edited), or invoke vyn absolutely",
                                        user_bin.string()));
    return out;
}

std::optional<std::vector<std::string>> platform_triple_dirs(std::span<const std::string> names) {
    std::vector<std::string> kept;
    for (const auto& name : names)
        if (std::ranges::find(registered_platforms, name) != registered_platforms.end() &&
            std::ranges::find(kept, name) == kept.end())
            kept.push_back(name);
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::expected<void, std::string> install_through_stage(const fs::path& archive, const fs::path& target,
                                                       const ArchiveInstall& install) {
    const fs::path parent = target.parent_path();
    const std::string name = target.filename().string();
    if (parent.empty() || name.empty() || name == "." || name == "..")
        return std::unexpected(fmt::format("install target {} has no parent dir to stage beside", target.string()));
    const fs::path stage = parent / (name + ".vyn-stage");
    std::error_code ec;
    (void)fs::remove_all(stage, ec);  // remove_all never follows a link
    sys::create_dirs(stage, 0700, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", stage.string(), ec.message()));
    auto result = install(archive, stage, target);
    (void)fs::remove_all(stage, ec);
    return result;
}

InstallEnv install_env_of_process() {
    InstallEnv env;
    env.current_exe = []() -> std::expected<fs::path, std::string> {
        auto exe = sys::current_executable();
        if (!exe) return std::unexpected(exe.error().message());
        return *exe;
    };
    env.triple = std::string(proto::platform_triple());
    return env;
}

int install_command(const InstallRequest& request, const InstallEnv& env) {
    if (auto refusal = install_platform_refusal(env.triple, env.arch())) {
        install_err(fmt::format("INSTALL_REFUSED:PlatformMismatch \u2014 {}", *refusal));
        return 1;
    }
    auto exe = env.current_exe();
    if (!exe) {
        install_err(fmt::format("INSTALL_FAIL: cannot resolve the running exe: {}", exe.error()));
        return 1;
    }
    if (request.expect_sha256 || request.release_json) {
        std::ifstream in(*exe, std::ios::binary);
        std::vector<std::uint8_t> bytes;
        if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) {
            std::error_code ec(errno, std::generic_category());
            install_err(fmt::format("INSTALL_REFUSED:UnreadableSelf \u2014 cannot read {}: {}", exe->string(),
                                    ec.message()));
            return 1;
        }
        auto keys = store::release_keys_path();
        const fs::path keys_path = keys ? fs::path(*keys) : fs::path();
        if (auto refusal = install_bytes_check(bytes, request.expect_sha256, request.release_json, keys_path,
                                               std::cout)) {
            install_err(*refusal);
            return 1;
        }
    }
    fs::path dir;
    if (request.dir) {
        dir = *request.dir;
    } else if (auto fallback = install_default_dir()) {
        dir = *fallback;
    } else {
        install_err("INSTALL_FAIL: no home directory to install into \u2014 pass --dir");
        return 1;
    }
    const fs::path target = dir / "vyn";
    auto placed = place_install_binary(*exe, target);
    if (!placed) {
        install_err(fmt::format("INSTALL_FAIL: {}", placed.error()));
        return 1;
    }
    install_out(*placed ? fmt::format("INSTALL_OK: placed {}", target.string())
                        : fmt::format("INSTALL_OK: already installed at {}", target.string()));
    // Where the rule is not managed the outcome is gated by the opt-out or
    // unchanged (its listing is unavailable); nothing else can come back here.
    if (web::ensure_udp_rule(target.string(), web::udp_rule_host()).kind == web::UdpRuleOutcome::Kind::Gated)
        install_out("INSTALL_FIREWALL_GATED: VYN_INSTALL_NO_FIREWALL is set \u2014 the inbound-UDP rule was left "
                    "exactly as it was and NOT verified against this binder");
    else
        install_out("INSTALL_FIREWALL_UNMANAGED: the inbound-UDP rule is not managed on this platform \u2014 nothing "
                    "was changed");
    if (!request.no_path) {
        auto user_bin = user_bin_dir();
        auto registered = user_bin ? register_user_path(target, *user_bin, sys::env_var("PATH").value_or(""))
                                   : std::expected<PathRegistration, std::string>(std::unexpected(user_bin.error()));
        if (!registered) {
            install_err(fmt::format("INSTALL_PATH_SKIPPED: {}", registered.error()));
            install_err(fmt::format("vyn install: invoke it absolutely ({}) or add {} to PATH yourself",
                                    target.string(), dir.string()));
        } else {
            for (const auto& note : registered->notes)
                install_out(fmt::format("vyn install: {}", note));
        }
    }
    // What ships beside the running file (a build tree or an install prefix)
    // is registered and landed from there; the installed copy has no share
    // directory of its own: it cannot renew a shipped copy, and says so of
    // each one that cannot run (the command then ends with 1). An install
    // that had a shipped adapter (or the docs) refused ends with 1 too: the
    // binary is in place, but the home cannot host all it was run for.
    bool shipped_failed = false;
    if (auto share = shipped_share_dir(*exe)) {
        if (auto home = store::home_dir()) {
            proto::FdSink out(1);
            proto::StderrSink err;
            if (const auto copies = install_shipped(*share, *home, out, err); copies.any_failed()) {
                const auto adapters = (*share / "adapters").string();
                const std::string what =
                    copies.adapters_failed == 0
                        ? fmt::format("the shipped docs in {} have not", (*share / "docs").string())
                    : copies.adapters_failed == copies.adapters_tried
                        ? fmt::format("none of the shipped adapters in {} has", adapters)
                        : fmt::format("only {} of the {} shipped adapters in {} have",
                                      copies.adapters_tried - copies.adapters_failed, copies.adapters_tried,
                                      adapters);
                install_err(
                    fmt::format("INSTALL_INCOMPLETE: {} reached the home {} (each refusal is above) \u2014 "
                                "mend what they name and run this install again",
                                what, home->string()));
                shipped_failed = true;
            }
        }
    } else if (auto home = store::home_dir()) {
        proto::StderrSink err;
        shipped_failed = report_unrenewable_shipped(store::adapters_dir_in(*home), err) > 0;
    }
    install_out(fmt::format("vyn install: in THIS terminal invoke it as {}; self-update now rides the gh channel (`vyn "
                            "update fetch`)",
                            target.string()));
    return shipped_failed ? 1 : 0;
}

}  // namespace vyn::cli::install

namespace vyn::cli::command {

void define_install(Command& cmd) {
    cmd.arg(option(&Install::dir).path().help("Install dir override (default: the vyn home's bin dir)"))
        .arg(flag(&Install::no_path).help("Skip user-PATH registration"))
        .arg(option(&Install::expect_sha256)
                 .value_name("HEX")
                 .help("Refuse unless THESE bytes hash to this sha256 — the anchor the LAN bootstrap "
                       "listener prints. "
                       "The hash of what you downloaded is printed BEFORE it is compared, so an operator can "
                       "read "
                       "both"))
        .arg(option(&Install::release_json)
                 .value_name("PATH")
                 .path()
                 .help("The `.release.json` provenance sidecar downloaded beside the binary. Its signature "
                       "and this "
                       "platform's digest are re-verified against THIS binary's built-in release keys before "
                       "anything is written"))
        .about("Self-install this binary onto the node (the bootstrap path)")
        .long_about(paragraphs("Self-install this binary onto the node (the bootstrap path)",
                               {"Run it from a downloaded release binary: it places itself at the canonical "
                                "install dir, registers that "
                                "dir on your user PATH, and refuses a binary built for another platform. "
                                "First-run identity and daemon "
                                "start happen on the first normal invocation, as always. Non-interactive and "
                                "idempotent — re-running "
                                "is safe.",
                                "Run from a vyn with share/vyn beside it (the one built, or a release's), it "
                                "also copies each shipped adapter into <home>/adapters/_shipped/<name> and "
                                "registers it from there, and lands the docs in <home>/docs; run again, it "
                                "renews those copies. The installed <home>/bin/vyn has no share/vyn of its own: "
                                "run from there, it renews nothing and names each shipped copy that cannot run "
                                "(exit 1)."}));
}

int handle_install(const Install& install, const Invocation&) {
    return install::install_command({install.dir, install.no_path, install.expect_sha256, install.release_json},
                                    install::install_env_of_process());
}

}  // namespace vyn::cli::command
