#include "vyn/cli/handlers/adapter/install_decision.hpp"

#include <fmt/format.h>

#include "vyn/update/release/release_records.hpp"

namespace vyn::cli {

std::string_view skip_reason_name(SkipReason reason) {
    switch (reason) {
        case SkipReason::UnverifiableDelegated:
            return "UnverifiableDelegated";
        case SkipReason::DelegatedMissingCommand:
            return "DelegatedMissingCommand";
        case SkipReason::FilePullMissingKey:
            return "FilePullMissingKey";
        case SkipReason::NoPayload:
            return "NoPayload";
        case SkipReason::GhReleaseManaged:
            return "GhReleaseManaged";
    }
    return "NoPayload";
}

std::string InstallDecision::debug() const {
    if (auto* d = std::get_if<Delegate>(&value)) return fmt::format("Delegate({})", update::debug_quoted(d->command));
    if (auto* r = std::get_if<Rejected>(&value)) return fmt::format("Rejected({})", r->error.debug());
    return fmt::format("Skipped({})", skip_reason_name(std::get<Skipped>(value).reason));
}

InstallDecision adapter_install_decision(const runtime::manifest::Update& update) {
    using runtime::manifest::UpdateAvenue;
    switch (update.avenue) {
        case UpdateAvenue::Delegated:
            if (!update.self_verifies) return {InstallDecision::Skipped{SkipReason::UnverifiableDelegated}};
            if (!update.command) return {InstallDecision::Skipped{SkipReason::DelegatedMissingCommand}};
            return {InstallDecision::Delegate{*update.command}};
        case UpdateAvenue::FilePull: {
            if (!update.signing_key) return {InstallDecision::Skipped{SkipReason::FilePullMissingKey}};
            auto key = update::release_key_from_hex(*update.signing_key);
            if (!key) return {InstallDecision::Rejected{std::move(key.error())}};
            return {InstallDecision::Skipped{SkipReason::NoPayload}};
        }
        case UpdateAvenue::GhRelease:
            return {InstallDecision::Skipped{SkipReason::GhReleaseManaged}};
    }
    return {InstallDecision::Skipped{SkipReason::GhReleaseManaged}};
}

}  // namespace vyn::cli
