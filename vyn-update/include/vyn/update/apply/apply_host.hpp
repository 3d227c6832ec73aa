// The apply host: turns the staged release into the running executable, in
// the command-line process. The stage is verified once more against the
// trusted keys, this node's platform and the running build's stamps; only a
// release whose brain alone changes is applied. The old executable is kept
// beside the new one for rollback and the apply is recorded as pending; a
// running daemon is then asked to restart its brain onto the new bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "vyn/update/compat/update_compat.hpp"
#include "vyn/update/relcache/relcache.hpp"

namespace vyn::update {

struct ApplyOutcome {
    enum class Kind {
        NothingStaged,
        UpToDate,          // version, product_version
        Refused,           // text
        NeedsFullRestart,  // compat_class
        Quarantined,       // version
        LiveApplied,       // honored, version, product_version
        Landed,            // version, product_version
        Failed,            // text
    } kind = Kind::NothingStaged;
    std::uint64_t version = 0;
    std::string product_version;
    std::string text;
    CompatClass compat_class = CompatClass::BrainOnly;
    bool honored = false;
    bool operator==(const ApplyOutcome&) const = default;
};

struct ApplyReady {
    std::string product_version;
    std::string bytes;
    std::uint64_t version = 0;
};

// An error text (the apply fails with it), a release ready to land, or an outcome.
using ApplyPlan = std::variant<std::string, ApplyReady, ApplyOutcome>;

ApplyPlan plan_staged_apply(const CachePath& cache, const std::filesystem::path& keys_file, std::uint64_t now_ms);

// "<dir>/<exe name>.old-<version>"; "vyn-binary" stands in for a missing name.
std::filesystem::path rollback_binary_path(const std::filesystem::path& exe, std::uint64_t version);

// Moves the executable aside to its rollback path, puts the new bytes in its
// place (owner-only, executable), and records the pending apply. On failure
// the old executable is put back where it can be.
std::expected<void, std::string> land_staged_binary(const CachePath& cache, const std::filesystem::path& exe,
                                                    std::uint64_t version, std::string_view bytes,
                                                    std::uint64_t now_ms);

// No daemon is running.
ApplyOutcome apply_staged_update(const CachePath& cache, const std::filesystem::path& keys_file,
                                 const std::filesystem::path& exe);

// How a live apply reaches the running broker: `connect` is made (patiently)
// before anything changes on disk, and gives the request that asks for the
// brain restart over that connection (the broker's `honored` answer).
using BrainRestartRequest = std::function<std::expected<bool, std::string>()>;
using BrokerConnector = std::function<std::expected<BrainRestartRequest, std::string>()>;

ApplyOutcome apply_staged_update_live(const CachePath& cache, const std::filesystem::path& keys_file,
                                      const std::filesystem::path& exe, const BrokerConnector& connect);

// The clock of the apply host: milliseconds since the Unix epoch, 0 before it.
std::uint64_t apply_now_ms();

}  // namespace vyn::update
