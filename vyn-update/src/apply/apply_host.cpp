#include "vyn/update/apply/apply_host.hpp"

#include <fcntl.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "vyn/proto/platform.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/update/apply/applied_transitions.hpp"
#include "vyn/update/release/release_verify.hpp"

namespace vyn::update {

namespace {

namespace fs = std::filesystem;

ApplyOutcome apply_outcome_of(ApplyOutcome::Kind kind) {
    ApplyOutcome o;
    o.kind = kind;
    return o;
}

std::string apply_error_text(const std::error_code& ec) { return ec.message(); }

// The new executable: a sibling written whole, owner-only and executable,
// flushed, then renamed over the path, so the path holds a complete program
// or nothing new.
std::expected<void, std::string> apply_write_executable(const fs::path& exe, std::string_view bytes) {
    const auto temp = store::random_temp_names(exe)();
    auto fd = sys::create_exclusive(temp, 0700);
    if (!fd) return std::unexpected(apply_error_text(fd.error()));
    auto fail = [&](const std::error_code& ec) -> std::expected<void, std::string> {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(apply_error_text(ec));
    };
    if (auto wrote = sys::write_all(*fd, bytes); !wrote) return fail(wrote.error());
    if (auto synced = sys::sync(*fd); !synced) return fail(synced.error());
    std::error_code ec;
    fs::rename(temp, exe, ec);
    if (ec) return fail(ec);
    return {};
}

}  // namespace

std::uint64_t apply_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

fs::path rollback_binary_path(const fs::path& exe, std::uint64_t version) {
    std::string name = exe.filename().string();
    if (name.empty() || name == "." || name == "..") name = "vyn-binary";
    return exe.parent_path() / fmt::format("{}.old-{}", name, version);
}

ApplyPlan plan_staged_apply(const CachePath& cache, const fs::path& keys_file, std::uint64_t now_ms) {
    auto staged = relcache_load_staged(cache);
    if (!staged) return apply_outcome_of(ApplyOutcome::Kind::NothingStaged);
    const std::uint64_t version = staged_version(*staged).value_or(0);
    const std::string product = staged_product_version(*staged).value_or("");
    const auto record = relcache_applied_state(cache);

    if (record)
        if (const auto* rolled = std::get_if<RolledBack>(&*record); rolled && rolled->quarantine_version == version) {
            auto o = apply_outcome_of(ApplyOutcome::Kind::Quarantined);
            o.version = version;
            return o;
        }
    if (staged_already_applied(record, relcache_applied_version(cache), version)) {
        auto o = apply_outcome_of(ApplyOutcome::Kind::UpToDate);
        o.version = version;
        o.product_version = product;
        return o;
    }

    const auto trust = release_keys_load_or_pinned(keys_file, 0, now_ms);
    if (trust.keys.empty()) {
        auto o = apply_outcome_of(ApplyOutcome::Kind::Refused);
        o.text = "release-keys.json unprovisioned (no trusted keys)";
        return o;
    }

    const std::string triple(proto::platform_triple());
    std::string bytes;
    std::expected<CompatVerdict, ReleaseVerifyError> check = std::unexpected(ReleaseVerifyError{});
    if (staged->kind == StagedRelease::Kind::Set) {
        auto read = relcache_artifact_for_platform(cache, triple);
        if (!read) return fmt::format("staged artifact for {}: {}", triple, read.error().text());
        bytes = std::move(*read);
        check = update_check_staged(compat_stamps_current(), staged->as_update_set(), triple,
                                    std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                    trust);
    } else {
        auto stamp = relcache_staged_platform(cache);
        if (!stamp) {
            auto o = apply_outcome_of(ApplyOutcome::Kind::Refused);
            o.text = "staged single release has no platform stamp (pre-v0.3.2 / peer-propagated) — refusing a "
                     "platform-blind single; re-fetch with `vyn update fetch` on v0.3.2+ (stages a platform-safe "
                     "update set)";
            return o;
        }
        if (*stamp != triple) {
            auto o = apply_outcome_of(ApplyOutcome::Kind::Refused);
            o.text = fmt::format("staged single targets platform {}, not this node's {} — re-fetch with `vyn "
                                 "update fetch` on v0.3.2+ (platform-safe update set)",
                                 *stamp, triple);
            return o;
        }
        auto read = relcache_single_artifact(cache);
        if (!read) return fmt::format("staged artifact: {}", read.error().text());
        bytes = std::move(*read);
        check = release_check_staged(compat_stamps_current(), staged->as_release(),
                                     std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                     trust);
    }
    if (!check) {
        auto o = apply_outcome_of(ApplyOutcome::Kind::Refused);
        o.text = check.error().debug();
        return o;
    }
    if (check->compat_class != CompatClass::BrainOnly) {
        auto o = apply_outcome_of(ApplyOutcome::Kind::NeedsFullRestart);
        o.compat_class = check->compat_class;
        return o;
    }
    return ApplyReady{product, std::move(bytes), version};
}

std::expected<void, std::string> land_staged_binary(const CachePath& cache, const fs::path& exe,
                                                    std::uint64_t version, std::string_view bytes,
                                                    std::uint64_t now_ms) {
    const auto rollback = rollback_binary_path(exe, version);
    std::error_code ec;
    fs::remove(rollback, ec);
    ec.clear();
    fs::rename(exe, rollback, ec);
    if (ec) return std::unexpected(fmt::format("step current binary aside: {}", apply_error_text(ec)));
    if (auto landed = apply_write_executable(exe, bytes); !landed) {
        std::error_code ignored;
        fs::rename(rollback, exe, ignored);
        return std::unexpected(fmt::format("land new binary (rolled back): {}", landed.error()));
    }
    record_landing(cache, version, rollback.string(), now_ms);
    return {};
}

namespace {

std::variant<ApplyOutcome, ApplyReady> apply_plan_or_outcome(const CachePath& cache, const fs::path& keys_file) {
    auto plan = plan_staged_apply(cache, keys_file, apply_now_ms());
    if (auto* error = std::get_if<std::string>(&plan)) {
        auto o = apply_outcome_of(ApplyOutcome::Kind::Failed);
        o.text = std::move(*error);
        return o;
    }
    if (auto* outcome = std::get_if<ApplyOutcome>(&plan)) return std::move(*outcome);
    return std::move(std::get<ApplyReady>(plan));
}

}  // namespace

ApplyOutcome apply_staged_update(const CachePath& cache, const fs::path& keys_file, const fs::path& exe) {
    auto planned = apply_plan_or_outcome(cache, keys_file);
    if (auto* outcome = std::get_if<ApplyOutcome>(&planned)) return std::move(*outcome);
    auto& ready = std::get<ApplyReady>(planned);
    if (auto landed = land_staged_binary(cache, exe, ready.version, ready.bytes, apply_now_ms()); !landed) {
        auto o = apply_outcome_of(ApplyOutcome::Kind::Failed);
        o.text = landed.error();
        return o;
    }
    auto o = apply_outcome_of(ApplyOutcome::Kind::Landed);
    o.version = ready.version;
    o.product_version = ready.product_version;
    return o;
}

ApplyOutcome apply_staged_update_live(const CachePath& cache, const fs::path& keys_file, const fs::path& exe,
                                      const BrokerConnector& connect) {
    auto planned = apply_plan_or_outcome(cache, keys_file);
    if (auto* outcome = std::get_if<ApplyOutcome>(&planned)) return std::move(*outcome);
    auto& ready = std::get<ApplyReady>(planned);
    auto request = connect();
    if (!request) {
        auto o = apply_outcome_of(ApplyOutcome::Kind::Failed);
        o.text = fmt::format("broker connect: {}", request.error());
        return o;
    }
    if (auto landed = land_staged_binary(cache, exe, ready.version, ready.bytes, apply_now_ms()); !landed) {
        auto o = apply_outcome_of(ApplyOutcome::Kind::Failed);
        o.text = landed.error();
        return o;
    }
    auto honored = (*request)();
    if (!honored) {
        auto o = apply_outcome_of(ApplyOutcome::Kind::Failed);
        o.text = fmt::format(
            "binary swapped to v{}, but the brain-restart trigger failed: {} — the broker and every hosted "
            "endpoint are intact; retry `vyn update apply` (an older broker that predates the restart verb "
            "needs a one-time manual daemon restart to run the new code)",
            ready.version, honored.error());
        return o;
    }
    auto o = apply_outcome_of(ApplyOutcome::Kind::LiveApplied);
    o.honored = *honored;
    o.version = ready.version;
    o.product_version = ready.product_version;
    return o;
}

}  // namespace vyn::update
