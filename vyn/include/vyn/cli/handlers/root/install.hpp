// `vyn install`: a downloaded release executable places itself in the install
// directory (`<home>/bin` unless `--dir`), after the platform check and, when
// asked, the checks of its own bytes against an expected SHA-256 and a signed
// release sidecar; nothing is written before every check has passed. Then the
// firewall report (not managed on this platform) and the PATH registration:
// a symbolic link to the installed file in the user's own bin directory
// (`~/.local/bin`, or `VYN_USER_BIN_DIR`), with a note when that directory is
// not on PATH. No shell start file is ever edited.
//
// Also the platform staging of archive installs: the registered platform
// triples and the stage directory beside an install target.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/emit.hpp"

namespace vyn::cli::install {

// The platform triples this release line knows, in order.
inline constexpr std::array<std::string_view, 3> registered_platforms{
    "x86_64-pc-windows-msvc", "x86_64-unknown-linux-gnu", "x86_64-unknown-linux-musl"};

// The machine's architecture from the kernel's machine name: "x86_64" (also
// for "amd64"), "aarch64" (also for "arm64"); none for anything else.
std::optional<std::string> machine_arch_of(std::string_view machine);
// The same for the running kernel.
std::optional<std::string> machine_arch();

// The refusal reason for a build of `triple` on a machine of `arch`, or none.
std::optional<std::string> install_platform_refusal(std::string_view triple, const std::optional<std::string>& arch);

// The checks of the executable's bytes. Prints "INSTALL_SHA256: <hex>" on
// `out` first, whatever follows, and "INSTALL_VERIFIED: …" once the sidecar
// verifies; returns the INSTALL_REFUSED text of the first failing check.
// `release_keys` is the trusted keys file (a missing one trusts the built-in
// keys alone).
std::optional<std::string> install_bytes_check(std::span<const std::uint8_t> bytes,
                                               const std::optional<std::string>& expect_sha256,
                                               const std::optional<std::filesystem::path>& release_json,
                                               const std::filesystem::path& release_keys, std::ostream& out);

// Copies `source` over `target` through a stage file beside it; false when
// the two are the same file already (nothing written), else the error text.
std::expected<bool, std::string> place_install_binary(const std::filesystem::path& source,
                                                      const std::filesystem::path& target);

// The PATH registration of the installed file: nothing to do when its
// directory is on `path_var` already (no note); else the link `<user_bin>/vyn`
// to it, made or re-pointed (a note), refused over a file that is no link.
// A note follows when `user_bin` itself is not on `path_var`.
struct PathRegistration {
    std::vector<std::string> notes;  // printed as "vyn install: <note>"
};
std::expected<PathRegistration, std::string> register_user_path(const std::filesystem::path& target,
                                                                const std::filesystem::path& user_bin,
                                                                std::string_view path_var);
// `VYN_USER_BIN_DIR`, else `$HOME/.local/bin`; the error when neither is set.
std::expected<std::filesystem::path, std::string> user_bin_dir();

// The registered triples among the names, each once, in first-seen order; none when there is none.
std::optional<std::vector<std::string>> platform_triple_dirs(std::span<const std::string> names);

// Runs `install(archive, stage, target)` in a fresh stage directory beside the
// target ("<target name>.vyn-stage"), removed again afterwards, whatever the
// result. A target without a parent or a name is refused: the stage must never
// be the target or one of its ancestors.
using ArchiveInstall = std::function<std::expected<void, std::string>(
    const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&)>;
std::expected<void, std::string> install_through_stage(const std::filesystem::path& archive,
                                                       const std::filesystem::path& target,
                                                       const ArchiveInstall& install);

struct InstallRequest {
    std::optional<std::filesystem::path> dir;
    bool no_path = false;
    std::optional<std::string> expect_sha256;
    std::optional<std::filesystem::path> release_json;
};
// What the command reaches beyond its arguments, replaceable in tests.
struct InstallEnv {
    std::function<std::expected<std::filesystem::path, std::string>()> current_exe;
    std::function<std::optional<std::string>()> arch = machine_arch;
    std::string triple;
};
InstallEnv install_env_of_process();
int install_command(const InstallRequest& request, const InstallEnv& env);

// share/vyn beside the executable's bin directory (a build tree or an install
// prefix), when it is there: the shipped adapters and docs bundle.
std::optional<std::filesystem::path> shipped_share_dir(const std::filesystem::path& exe);

// Where the install keeps its copies of the shipped adapters, one folder per
// adapter, each the source its registration names: `<adapters>/_shipped`.
std::filesystem::path shipped_adapters_dir(const std::filesystem::path& adapters);

// How adapter `name`, registered from `source_dir`, is made whole again, for
// a line saying it cannot run: the install's own copy is renewed only by an
// install run from a vyn with its shipped adapters beside it (the one built,
// or a release's), any other folder is the user's to rebuild and add again.
std::string shipped_copy_renewal_hint(const std::filesystem::path& adapters, std::string_view name,
                                      const std::filesystem::path& source_dir);

// Run from a vyn with no shipped adapters beside it (the installed copy), an
// install cannot renew a copy: one line on `err` for each registered copy in
// `<adapters>/_shipped` that cannot run, with what to run instead. The count.
int report_unrenewable_shipped(const std::filesystem::path& adapters, proto::Sink& err);

// Copies one shipped adapter folder to `<home>/adapters/_shipped/<name>`,
// replacing the copy there whole, walking from the home one folder at a time
// without following a link: a link, a file or another user's folder at
// adapters/ or adapters/_shipped/ is refused (the text names it) before
// anything is copied or removed, and nothing outside the home is ever removed
// or written. The copy's path, or the one-line reason.
std::expected<std::filesystem::path, std::string> copy_shipped_adapter(const std::filesystem::path& folder,
                                                                       const std::filesystem::path& home);

// Copies every shipped adapter into the home and registers it from there,
// unless the home has one of that name registered from elsewhere, and lands
// the shipped docs bundle as the home's docs, so a fresh machine can host a
// program and read its docs without a download, and needs nothing from the
// folder it was installed from afterwards. Prints one line per step;
// a failed step leaves what was there and does not stop the others.
struct ShippedCopies {
    // The adapter copies it set out to make (each folder not left as it is),
    // and of those the ones refused or failed; the same of the docs.
    int adapters_tried = 0;
    int adapters_failed = 0;
    bool docs_tried = false;
    bool docs_failed = false;
    // Something it was to copy was refused: an install that did not happen
    // whole, whose user must not take it for done.
    bool any_failed() const { return adapters_failed > 0 || (docs_tried && docs_failed); }
};
ShippedCopies install_shipped(const std::filesystem::path& share, const std::filesystem::path& home,
                              proto::Sink& out, proto::Sink& err);

}  // namespace vyn::cli::install
