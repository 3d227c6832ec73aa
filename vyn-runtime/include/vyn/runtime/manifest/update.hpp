#pragma once
// `[update]` and `[update.post]`: how an adapter obtains a newer version of
// itself, how the fetched content is trusted, what the operator is told, and
// the step run afterwards. The reader takes them as written; which keys an
// avenue needs is validation's, and refusing unsigned or re-keyed content is
// the fetching code's, which checks against the installed manifest.

#include <optional>
#include <string>

#include "vyn/runtime/manifest/enums.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct UpdatePost {
    std::string command;         // a template with `{adapter_dir}` and `{adapter_name}`
    bool self_verifies = false;  // an attestation only: the step runs either way

    friend bool operator==(const UpdatePost&, const UpdatePost&) = default;
};

struct Update {
    UpdateAvenue avenue = UpdateAvenue::Delegated;  // no default when read
    std::optional<std::string> command;             // delegated: the adapter's own updater
    std::optional<std::string> repo;                // file_pull, gh_release: `user/repo`
    std::optional<std::string> path_regex;          // file_pull: the paths to pull
    std::optional<std::string> asset;               // gh_release: the archive; unset: `adapter.vyn`
    std::optional<std::string> signing_key;         // Ed25519 public key, 64 hex characters as written
    bool self_verifies = false;                     // delegated: the updater attests its own checks
    std::optional<std::string> uninstall;           // run by a forced remove
    std::optional<std::string> message;             // told after an applied update, never on a no-op
    std::optional<UpdatePost> post;
    Transport transport = Transport::Auto;  // gh_release: how the release is fetched

    friend bool operator==(const Update&, const Update&) = default;
};

// What an absent `transport` gives.
constexpr Transport default_transport() {
    return Transport::Auto;
}

// `avenue` is required, in both forms.
Read<Update> read_update(const Value& v);

// `command` is required, in both forms.
Read<UpdatePost> read_update_post(const Value& v);

}  // namespace vyn::runtime::manifest
