// What the definitions of the adapter commands share, each beside its
// handler in handlers/adapter/.
#pragma once

namespace vyn::cli {

// `<OPTION>` of the proof and string verbs.
inline constexpr const char* adapter_option_help = "`<adapter>` or `<adapter>:<profile>`";
// `--manifest` of the proof verbs.
inline constexpr const char* adapter_manifest_help =
    "Pin the manifest **file** for the proof (overrides `<dir>/manifest.toml`; absent `--dir`, its parent "
    "dir is the "
    "install dir). Lets a bare-file `gh_release` adapter proof without staging an extracted install";

}  // namespace vyn::cli
