// Staging of a release archive: unpacked into a fresh stage, its contents
// moved into a destination (only this platform's directory when the archive
// carries one per platform), then swapped into place from the command line or
// handed to the running daemon. An archive is outside input even when signed:
// no member may name a path outside the stage, and no link, hard link or
// device is taken from it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <expected>

namespace vyn::cli {

struct StageError {
    enum class Kind { NoArtifactForPlatform, Tar, Io } kind = Kind::Io;
    std::string text;  // the triple, or the failure's own text
    // "NoArtifactForPlatform(<triple>)", "tar: <text>", "io: <text>"
    std::string message() const;
    bool operator==(const StageError&) const = default;
};

// The triples a per-platform archive may carry, in order.
inline constexpr std::string_view known_platform_triples[] = {
    "x86_64-pc-windows-msvc", "x86_64-unknown-linux-gnu", "x86_64-unknown-linux-musl"};

// Unpacks `archive` into the empty `stage` and moves its contents into `dest`.
// `platform` is this build's triple.
std::expected<void, StageError> fill_and_deploy_stage(const std::filesystem::path& archive,
                                                      const std::filesystem::path& stage,
                                                      const std::filesystem::path& dest, std::string_view platform);
std::expected<void, StageError> fill_and_deploy_stage(const std::filesystem::path& archive,
                                                      const std::filesystem::path& stage,
                                                      const std::filesystem::path& dest);

// The first entry below `root` that is a symbolic link, a file with more than
// one name, or anything but a file or directory, as a path below `root`;
// empty when there is none. Nothing is followed.
std::filesystem::path unpacked_tree_hazard(const std::filesystem::path& root);
// The same, but a file with more than one name is read as what it holds: for
// a tree vyn only copies from (what ships beside the binary), where a second
// name elsewhere on the machine changes nothing of what is copied.
std::filesystem::path copied_tree_hazard(const std::filesystem::path& root);

}  // namespace vyn::cli
