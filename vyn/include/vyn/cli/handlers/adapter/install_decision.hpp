// What an adapter's `[update]` section means for installing its payload when
// the adapter is added: a delegated install command to run now, a reason the
// payload is left to the update engine, or a signing key that cannot be used.
// Pure: it writes nothing and starts nothing. An adapter without `[update]` is
// not asked; its caller reports that case itself.
#pragma once

#include <string>
#include <variant>

#include "vyn/runtime/manifest/update.hpp"
#include "vyn/update/release/release_verify.hpp"

namespace vyn::cli {

enum class SkipReason {
    UnverifiableDelegated,    // delegated, but the updater does not attest its own checks
    DelegatedMissingCommand,  // delegated and self-verifying, with no command
    FilePullMissingKey,       // file_pull without a signing key
    NoPayload,                // file_pull with a usable key: nothing pulled yet to check
    GhReleaseManaged,         // gh_release: the update engine handles the release
};

struct InstallDecision {
    struct Delegate {
        std::string command;  // as written in the manifest, nothing substituted
    };
    struct Rejected {
        update::ReleaseVerifyError error;
    };
    struct Skipped {
        SkipReason reason;
    };
    std::variant<Delegate, Rejected, Skipped> value;

    // `Delegate("<command>")`, `Rejected(Malformed("hex length 3 is odd"))`, `Skipped(NoPayload)`
    std::string debug() const;
};

std::string_view skip_reason_name(SkipReason reason);

InstallDecision adapter_install_decision(const runtime::manifest::Update& update);

}  // namespace vyn::cli
