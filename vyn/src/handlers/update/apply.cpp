// `vyn update apply [--finish]`: installs the staged, verified release, through
// the running daemon (its brain is cycled onto the new bytes) or on disk when
// none runs; with --finish the daemon itself is restarted onto it. A
// successful apply then lands the staged docs bundle.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/groups/update.hpp"
#include "vyn/cli/handlers/node/status_report.hpp"
#include "vyn/cli/handlers/node/stop.hpp"
#include "vyn/cli/handlers/docs/docs.hpp"
#include "vyn/cli/handlers/update/release_stage.hpp"
#include "vyn/cli/handlers/update/update_pieces.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/runtime/exec/bounded_run.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/update/release/release_verify.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli {

namespace {

namespace fs = std::filesystem;
using update::ApplyOutcome;

// The longest the finish path waits for a stopped daemon to stop answering.
constexpr std::chrono::seconds RESTART_STOP_WAIT{10};

std::uint64_t update_apply_now_ms() { return update::apply_now_ms(); }

// The node's local docs address when the running daemon reports one; without
// it the changelog points at the releases page.
std::optional<std::string> update_docs_url() {
    // Any failure to resolve the address becomes an empty optional, so the texts built from it
    // need only one fallback.
    auto url = resolve_docs_url(false);
    return url ? std::optional(*url) : std::nullopt;
}

// Every failure ends in an empty optional: no live daemon, no connection, a failed request or a
// broker that reports no image. Callers therefore cannot tell these apart and must treat the
// version as merely unknown.
std::optional<std::string> running_broker_image_version(const fs::path& home) {
    if (!daemon::daemon_probe_alive_in(home)) return std::nullopt;
    auto client = wire::broker_connect_with_reader(daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker),
                                                   update_apply_now_ms(), std::chrono::milliseconds(1000), true);
    if (!client) return std::nullopt;
    auto image = wire::broker_image(*client);
    // The reply has two layers: the outer one fails when the request fails, the inner one is empty
    // when the broker has no image to report. Both must hold before the version is read.
    if (!image || !*image) return std::nullopt;
    return (*image)->version;
}

std::vector<std::string> hosted_session_ids(const fs::path& home) {
    std::vector<std::string> ids;
    for (const auto& s : hosted_session_refs(home)) ids.push_back(s.endpoint);
    return ids;
}

// Builds a two-stage callable. Calling the first stage connects to the broker, and the callable it
// returns sends the brain restart over that same connection. The connector thus costs nothing
// until it is called. It holds its own copy of the home path, since it can outlive the caller's
// reference.
update::BrokerConnector broker_connector_for(const fs::path& home) {
    return [home]() -> std::expected<update::BrainRestartRequest, std::string> {
        // Shared ownership lets copies of the restart callable use one connection and keeps it
        // open until the last copy is gone.
        auto client = std::make_shared<std::expected<wire::BrokerClient, wire::IoError>>(wire::broker_connect_retrying(
            daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker), 300, std::chrono::milliseconds(10)));
        if (!*client) return std::unexpected((*client).error().text());
        return [client]() -> std::expected<bool, std::string> {
            // Two different negatives come back: an error when the request itself fails, and a
            // plain false when the broker answers but does not honor the restart.
            auto honored = wire::broker_brain_restart(**client);
            if (!honored) return std::unexpected(honored.error().text());
            return *honored;
        };
    };
}

// Installs first and touches the daemon only afterwards, so a failed or refused install leaves the
// running daemon alone. From the stop onwards a failure returns 1 with the new version already on
// disk, which is why those messages name the command that completes the job.
int apply_finish(const fs::path& home, const fs::path& cache, const fs::path& keys, const fs::path& exe) {
    const auto outcome = update::apply_staged_update(cache, keys, exe);
    bool already_installed = false;
    switch (outcome.kind) {
    case ApplyOutcome::Kind::Failed: print_stderr(fmt::format("UPDATE_APPLY_FAIL:{}\n", outcome.text)); return 1;
    case ApplyOutcome::Kind::NothingStaged: print_stdout("NO_UPDATE\n"); return 0;
    // These three end the run without a restart; the shared report prints the reason and gives 3
    // for a needed full restart, 1 for the other two.
    case ApplyOutcome::Kind::Refused:
    case ApplyOutcome::Kind::NeedsFullRestart:
    case ApplyOutcome::Kind::Quarantined: return apply_outcome_report(outcome);
    // Being current on disk does not end the run, because the daemon may still be running older
    // bytes. The flag only changes the closing text.
    case ApplyOutcome::Kind::UpToDate: already_installed = true; break;
    case ApplyOutcome::Kind::Landed:
    case ApplyOutcome::Kind::LiveApplied: break;
    }
    const auto control = daemon::daemon_control_for_home(home);
    if (daemon::daemon_probe_alive_in(home)) {
        // The list is taken before the stop, while there is still a daemon hosting the sessions.
        // It serves the message only; nothing here restarts the sessions one by one.
        const auto ids = hosted_session_ids(home);
        if (!ids.empty())
            print_stderr(fmt::format(
                "Cycling {} hosted session(s) onto the new version (they come back automatically): {}\n", ids.size(),
                fmt::join(ids, ", ")));
        if (auto stopped = daemon::daemon_stop(control); !stopped) {
            print_stderr(fmt::format(
                "DAEMON_STOP_FAIL: {} — the new version is on disk; run `vyn node start` to finish.\n",
                stopped.error().text()));
            return 1;
        }
        // A successful stop call is not taken as proof that the daemon is gone, so its liveness is
        // polled. The steady clock keeps changes to the system time from stretching or cutting the
        // wait. A daemon that is already gone costs no sleep; otherwise there are at most about
        // 200 probes, 10 s divided by 50 ms.
        const auto since = std::chrono::steady_clock::now();
        bool alive = daemon::daemon_probe_alive_in(home);
        while (alive && std::chrono::steady_clock::now() - since < RESTART_STOP_WAIT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            alive = daemon::daemon_probe_alive_in(home);
        }
        // The last probe decides, not the clock, so a daemon that goes away during the final sleep
        // still counts as stopped. The start below must not run while the old daemon answers.
        if (alive) {
            print_stderr(
                "DAEMON_STOP_TIMEOUT: the daemon did not stop within 10s — the new version is on disk; run `vyn "
                "node start` once it stops to finish.\n");
            return 1;
        }
    }
    // Also reached when no daemon was alive at the outset, so finishing leaves one running either
    // way.
    if (auto started = daemon::daemon_ensure_running(control); !started) {
        print_stderr(fmt::format(
            "DAEMON_START_FAIL: {} — the new version is on disk; run `vyn node start` to finish.\n",
            started.error().text()));
        return 1;
    }
    // The docs address is looked up only now, so it comes from the daemon that is running after
    // the restart.
    print_stdout(restarted_text(outcome.version, outcome.product_version, already_installed, update_docs_url()) +
                 "\n");
    return 0;
}

}  // namespace

// Swaps the fresh tree in with two renames, because a rename cannot replace a directory that has
// files in it. The caller gives up the fresh tree: it becomes docs on success and is deleted on
// failure. Between the renames there is briefly no docs directory.
std::expected<void, std::string> promote_landed_docs(const fs::path& fresh, const fs::path& home) {
    const auto docs = home / "docs";
    const auto old = home / "docs.old";
    std::error_code ec;
    // A docs.old left by an earlier run would block the first rename. The result of this removal
    // is dropped, since a leftover that matters makes that rename fail and be reported.
    fs::remove_all(old, ec);
    ec.clear();
    if (fs::exists(docs, ec)) {
        fs::rename(docs, old, ec);
        if (ec) {
            // A separate error code for the cleanup keeps the rename's error intact for the
            // message.
            std::error_code ignored;
            fs::remove_all(fresh, ignored);
            return std::unexpected(fmt::format("retire old docs: {}", ec.message()));
        }
    }
    fs::rename(fresh, docs, ec);
    if (ec) {
        std::error_code ignored;
        // Puts the previous docs back. If there were none, this rename fails and is ignored.
        fs::rename(old, docs, ignored);
        fs::remove_all(fresh, ignored);
        return std::unexpected(fmt::format("promote docs: {}", ec.message()));
    }
    // The new docs are already in place, so a failed removal is not an error; the next promotion
    // tries it again.
    fs::remove_all(old, ec);
    return {};
}

namespace {

// Unpacks the bundle into docs.new and swaps it in for docs, keeping the old
// docs until the new ones are in place.
void land_docs_swap(const fs::path& cache, const fs::path& home) {
    const auto bundle = update::relcache_docs_path(cache);
    const auto docs = home / "docs";
    const auto fresh = home / "docs.new";
    std::error_code ec;
    // Clears what an interrupted run left behind, so old files cannot mix with the newly unpacked
    // ones.
    fs::remove_all(fresh, ec);
    if (auto made = store::create_private_dirs(fresh); !made) {
        print_stderr(fmt::format("UPDATE_DOCS_SKIPPED: create {}: {} — docs retry next fetch\n", fresh.string(),
                                 made.error().text()));
        return;
    }
    runtime::TemplateVars vars{{"bundle", bundle.string()}, {"dest", fresh.string()}};
    // The bundle is signed, and still no member may land outside docs.new or
    // keep its owner: the unpacker strips absolute names and refuses ".."
    // ones, and links are refused below.
    auto ran = runtime::run_command_template_plain("tar --no-same-owner --no-same-permissions -xzf {bundle} -C {dest}",
                                                   vars, proto::limits::docs_bundle_unpack_wait, std::nullopt);
    // This branch covers a command that gave no result at all; a tar that ran and failed is
    // handled next. Either way the half-filled directory goes, while the current docs and the
    // cached bundle stay for another try.
    if (!ran) {
        fs::remove_all(fresh, ec);
        print_stderr(fmt::format("UPDATE_DOCS_SKIPPED: tar: {} — docs retry next fetch\n", ran.error().text()));
        return;
    }
    if (!runtime::output_succeeded(*ran)) {
        fs::remove_all(fresh, ec);
        // Trailing newlines and spaces are trimmed so that the suffix stays on the same line: "bad
        // archive\n" becomes "bad archive". Without an exit code the message says "signal".
        std::string err = ran->stderr;
        while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.pop_back();
        print_stderr(fmt::format("UPDATE_DOCS_SKIPPED: tar exit {}: {} — docs retry next fetch\n",
                                 ran->exit_code ? std::to_string(*ran->exit_code) : std::string("signal"), err));
        return;
    }
    // The check has to come before promotion, while the tree is still apart from the docs in use.
    // One hit rejects the whole bundle.
    if (auto hazard = unpacked_tree_hazard(fresh); !hazard.empty()) {
        fs::remove_all(fresh, ec);
        print_stderr(fmt::format("UPDATE_DOCS_SKIPPED: tar: {} is a link or special file — docs retry next fetch\n",
                                 hazard.string()));
        return;
    }
    if (auto promoted = promote_landed_docs(fresh, home); !promoted) {
        print_stderr(fmt::format("UPDATE_DOCS_SKIPPED: {} — docs retry next fetch\n", promoted.error()));
        return;
    }
    // The cached bundle is dropped only after the swap has succeeded, so every earlier return
    // keeps it. Once it is gone, later runs find nothing to land.
    update::relcache_remove_docs(cache);
    print_stdout(update_docs_landed_line(docs, update_docs_url()) + "\n");
}

std::expected<fs::path, std::string> update_current_exe() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return exe;
}

}  // namespace

// An empty product version falls back to the release counter: counter 42 gives "Updated vyn-core
// (release 42).", while "1.3.0" gives "Updated vyn-core to v1.3.0.". The broker advisory is added
// as a last line only when there is one.
std::string applied_text(std::uint64_t counter, std::string_view product_version,
                         const std::optional<std::string>& broker_image, const std::optional<std::string>& docs_url) {
    const auto head = product_version.empty() ? fmt::format("Updated vyn-core (release {}).", counter)
                                              : fmt::format("Updated vyn-core to v{}.", product_version);
    auto [base, page] = changelog_link(docs_url);
    auto text = fmt::format("{}\nChangelog: {}{}", head, base, page);
    if (auto advisory = broker_image_advisory(broker_image, product_version)) text += "\n" + *advisory;
    return text;
}

// Prints one outcome and maps it to the exit code. Nothing staged, up to date, applied live and
// landed on disk give 0; refused, quarantined and failed give 1; a needed full restart gives 3.
// Successes go to standard output and the rest to standard error, so scripts can rely on both.
int apply_outcome_report(const ApplyOutcome& outcome) {
    switch (outcome.kind) {
    case ApplyOutcome::Kind::NothingStaged: print_stdout("NO_UPDATE\n"); return 0;
    case ApplyOutcome::Kind::UpToDate:
        print_stdout(already_current_text(outcome.version, outcome.product_version) + "\n");
        return 0;
    case ApplyOutcome::Kind::Refused: print_stderr(fmt::format("UPDATE_APPLY_REJECTED:{}\n", outcome.text)); return 1;
    case ApplyOutcome::Kind::NeedsFullRestart:
        print_stderr(fmt::format("UPDATE_APPLY_REFUSED:{} (full-swap orchestration is not M5 scope)\n",
                                 update::compat_class_name(outcome.compat_class)));
        return 3;
    case ApplyOutcome::Kind::Quarantined:
        print_stderr(fmt::format("UPDATE_APPLY_QUARANTINED:v{} failed readiness on this node and was "
                                 "auto-rolled-back — refusing to re-apply it. Stage a newer version; the daemon is "
                                 "healthy on the previous one.\n",
                                 outcome.version));
        return 1;
    case ApplyOutcome::Kind::LiveApplied: {
        std::optional<std::string> image;
        // A live apply cycles the brain, not the broker, so the broker's image is asked for
        // separately to feed the advisory. With no home directory the version stays empty and the
        // update still counts as a success.
        if (auto home = store::home_dir()) image = running_broker_image_version(*home);
        print_stdout(applied_text(outcome.version, outcome.product_version, image, update_docs_url()) + "\n");
        return 0;
    }
    case ApplyOutcome::Kind::Landed:
        print_stdout(installed_offline_text(outcome.version, outcome.product_version, update_docs_url()) + "\n");
        return 0;
    case ApplyOutcome::Kind::Failed: print_stderr(fmt::format("UPDATE_APPLY_FAIL:{}\n", outcome.text)); return 1;
    }
    // Reached only by a kind that has no case above, which then counts as a failure.
    return 1;
}

// Returns nothing on purpose: trouble with the docs is printed but never changes the exit code of
// an update that has already succeeded. A missing bundle is normal and passes silently.
void land_docs_bundle(const fs::path& cache, const fs::path& home) {
    auto bundle = update::relcache_load_docs(cache);
    if (!bundle) return;
    auto staged = update::relcache_load_staged(cache);
    // Starts as false and turns true only when a staged release of the set kind is present and its
    // metadata matches the bundle's bytes. A bundle without such a release is therefore skipped,
    // not landed.
    bool verified = false;
    if (staged && staged->kind == update::StagedRelease::Kind::Set)
        verified = update::release_verify_docs_digest(
                       staged->set_metadata,
                       std::span(reinterpret_cast<const std::uint8_t*>(bundle->data()), bundle->size()))
                       .has_value();
    if (!verified) {
        print_stderr(
            "UPDATE_DOCS_SKIPPED: staged docs bundle failed re-verification against the signed set — docs retry "
            "next fetch\n");
        return;
    }
    land_docs_swap(cache, home);
}

int update_apply_command(bool finish) {
    // The path is read before anything is installed, because Linux appends " (deleted)" to this
    // link once the running file has been unlinked.
    auto exe = update_current_exe();
    if (!exe) {
        print_stderr(fmt::format("CURRENT_EXE_FAIL: {}\n", exe.error()));
        return 1;
    }
    auto home = store::home_dir();
    if (!home) {
        print_stderr(fmt::format("UPDATE_APPLY_FAIL:{}\n", home.error().text()));
        return 1;
    }
    const auto cache = store::releases_dir_in(*home);
    const auto keys = store::identity_dir_in(*home) / "release-keys.json";
    int code = 0;
    if (finish) {
        // The guard runs before the install, so a refusal with 3 leaves both the disk and the
        // daemon untouched. It weighs the hosted sessions against this process's ancestry, as
        // finishing stops the daemon that hosts them.
        const auto hosted = hosted_session_refs(*home);
        std::vector<std::string> ids;
        for (const auto& s : hosted) ids.push_back(s.endpoint);
        if (auto refusal = broker_stop_guard(caller_endpoint_evidence(hosted, sys::process_ancestry()), ids)) {
            print_stderr(fmt::format("UPDATE_FINISH_REFUSED: {}\n", *refusal));
            return 3;
        }
        code = apply_finish(*home, cache, keys, *exe);
    } else {
        // Liveness picks the path: a running daemon gets the live apply, which receives a
        // connector and not an open connection, and otherwise the files are only replaced on disk.
        const auto outcome = daemon::daemon_probe_alive_in(*home)
                                 ? update::apply_staged_update_live(cache, keys, *exe, broker_connector_for(*home))
                                 : update::apply_staged_update(cache, keys, *exe);
        if (outcome.kind == ApplyOutcome::Kind::Failed) {
            print_stderr(fmt::format("UPDATE_APPLY_FAIL:{}\n", outcome.text));
            return 1;
        }
        code = apply_outcome_report(outcome);
    }
    // Zero also covers "nothing staged" and "up to date", so a bundle kept after an earlier docs
    // failure can still land on a later run, provided it passes the check against the staged set.
    if (code == 0) land_docs_bundle(cache, *home);
    return code;
}

void update_action::define_apply(Command& cmd) {
    cmd.arg(flag(&Apply::finish)
                .help("Finish onto the new version in one step: install it, then "
                      "restart the daemon so both the "
                      "coordinator and every live agent run the new version. "
                      "Hosted sessions come back automatically "
                      "— no manual restart. Without this flag, install alone "
                      "leaves the running daemon on the previous "
                      "version until you restart it yourself"))
        .about("Apply the staged, verified self-update now");
}

int update_action::handle_apply(const Apply& apply, const Invocation&) { return update_apply_command(apply.finish); }

}  // namespace vyn::cli
