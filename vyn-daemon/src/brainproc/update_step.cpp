/*
 * Runs one update exchange with a peer and keeps the notices about staged releases in line with
 * the version that is running. A run first clears notices the running version has caught up with,
 * then builds a query from the release keys and the staged release, pulls once, and turns the
 * outcome into log lines, a recorded outcome and, for a staged release, a notice. The steps share
 * state through the release cache directory and the notification store, both found by paths in
 * UpdateStep. update_pump_step wraps the run, with its settings, as a step for the pump.
 */
#include "vyn/daemon/brainproc/update_step.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include "vyn/daemon/brainproc/release_propagate.hpp"
#include "vyn/msg/notif/update_notices.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/update/compat/update_compat.hpp"
#include "vyn/update/relcache/relcache.hpp"
#include "vyn/update/release/release_verify.hpp"

namespace vyn::daemon {

namespace {

// Dismissal picks its rows by this key, so rows stored without it have to be recognised by their
// text instead, in update_notice_retire_legacy.
constexpr std::string_view staged_coalesce_key = "vyn-core:update-staged";

// Plain range tests do not depend on the locale and, unlike std::isdigit, are defined for negative
// char values.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool word_keeps(char c) { return ascii_alnum(c) || c == '.'; }

// Takes off every leading lower-case v, so "vv1.2" becomes "1.2", while "V1.2" stays as it is.
std::string_view drop_leading_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

// A reason or an error on one line, whatever it holds.
std::string one_line(std::string_view text) {
    // A backslash already in the text is copied as it is, so the result is for reading and cannot
    // be turned back into the original with certainty.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::uint64_t wall_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge time;
    // 0 stands in for it.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Only a timeout sets the second field; every other kind of I/O error is told by its text alone.
net::pump::PumpError step_error(const wire::IoError& e) {
    return net::pump::PumpError{"update: " + e.text(), e.kind == wire::IoError::Kind::TimedOut};
}

// The staged release's notice: label, then posting under the epoch lock. Only
// a store that does not open fails the step; a post that fails is one line.
std::expected<void, net::pump::PumpError> announce_staged(const UpdateStep& step, const update::CachePath& cache, std::string_view subnet,
                     const net::pump::PumpPass& pass) {
    // The label is built from what the cache now holds. A product version "1.4.0" gives "v1.4.0";
    // release number 12 without a product version gives "(release 12)"; a staged release that
    // cannot be loaded gives "(release ?)".
    const auto staged = update::relcache_load_staged(cache);
    const auto version = staged ? update::staged_version(*staged) : std::nullopt;
    const std::string version_text = version ? std::to_string(*version) : "?";
    const auto product = staged ? update::staged_product_version(*staged) : std::nullopt;
    const std::string label =
        product && !product->empty() ? "v" + *product : fmt::format("(release {})", version_text);
    (void)update::relcache_record_outcome(cache, "staged");
    if (step.auto_update) return {};  // applied without asking: nobody is to be told
    const std::optional<std::string> docs = step.docs_url ? step.docs_url() : std::nullopt;

    msg::NotifAudience audience;
    audience.subnets = pass.subnet_hide_new;
    audience.visibility = std::make_shared<const store::VisibilityStore>(store::visibility_load_at(step.visibility_path));
    auto db = store::notifs_open(step.notifs_path);
    if (!db) return std::unexpected(net::pump::PumpError{"notif store: " + db.error().text()});
    // The callback's error is copied out here and logged after with_epoch returns, so logging is
    // not part of the work done with the epoch counter.
    std::optional<std::string> failure;
    step.with_epoch([&](store::EpochCounter& epoch) {
        auto posted = msg::update_staged_notice(msg::UpdateNoticeGate::Post, label, docs, *db, step.node_id, epoch,
                                                subnet, audience, step.endpoint_root, wall_ms(),
                                                net::notif::notif_hooks_default());
        if (!posted) failure = posted.error();
    });
    if (failure) step.log(fmt::format("UPDATE_NOTIF_FAIL:{}", one_line(*failure)));
    return {};
}

}  // namespace

// Finds the first word that, trimmed of surrounding punctuation, is digits separated by dots, with
// or without a leading v. In "Update (v1.4.2), restart" the first word has no dot, the second is
// trimmed to "v1.4.2", and its parts 1, 4 and 2 are all digits, so "v1.4.2" is returned.
std::optional<std::string> notice_version_word(std::string_view body) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t at = 0;
    while (at < body.size()) {
        while (at < body.size() && space(body[at])) ++at;
        // With only white space left, at and end both equal body.size(); the word is then empty,
        // fails the dot test below, and the loop ends.
        std::size_t end = at;
        while (end < body.size() && !space(body[end])) ++end;
        std::string_view word = body.substr(at, end - at);
        at = end;
        while (!word.empty() && !word_keeps(word.front())) word.remove_prefix(1);
        while (!word.empty() && !word_keeps(word.back())) word.remove_suffix(1);
        const std::string_view bare = drop_leading_v(word);
        // A dot is required, so a bare count such as "3" in a sentence is not taken for a version.
        if (bare.find('.') == std::string_view::npos) continue;
        bool digits = true;
        std::size_t from = 0;
        for (;;) {
            const auto dot = bare.find('.', from);
            const std::string_view part = bare.substr(from, dot == std::string_view::npos ? dot : dot - from);
            // all_of holds for an empty range, so the emptiness test is what turns away "1..2" and
            // ".5".
            if (part.empty() || !std::ranges::all_of(part, ascii_digit)) digits = false;
            if (dot == std::string_view::npos || !digits) break;
            from = dot + 1;
        }
        // The word is returned with its leading v, since bare served only for the check.
        if (digits) return std::string(word);
    }
    return std::nullopt;
}

// Either of two signs is enough to dismiss: the applied release number is at least the staged one,
// or the running version reaches the staged product version. With no staged release, or one
// without a number, nothing is touched.
void update_notice_dismiss_applied(store::Database& db, const std::filesystem::path& releases_dir,
                                   std::string_view subnet, std::string_view running_version) {
    const auto staged = update::relcache_load_staged(releases_dir);
    const auto version = staged ? update::staged_version(*staged) : std::nullopt;
    if (!version) return;
    // No applied version on record counts as 0, which lies below any staged number from 1 up, so
    // the product version then decides.
    const std::uint64_t applied = update::relcache_applied_version(releases_dir).value_or(0);
    const auto product = update::staged_product_version(*staged);
    const bool reached = product && !product->empty() && proto::version_reaches(running_version, *product);
    if (applied >= *version || reached) (void)store::notifs_dismiss_coalesced(db, subnet, staged_coalesce_key);
}

// Judges a row by the version named in its body, as there is no key to go by. The count returned
// covers only rows this call dismissed; a list that cannot be read gives 0, just as an empty one
// does.
std::size_t update_notice_retire_legacy(store::Database& db, std::string_view subnet,
                                        std::string_view running_version, const net::pump::PumpLog& log) {
    auto rows = store::notifs_select_active(db, subnet);
    if (!rows) return 0;
    std::size_t retired = 0;
    for (const auto& row : *rows) {
        if (row.from_id != "vyn-update") continue;
        const auto word = notice_version_word(row.body);
        // A row that names no version, or one the running version has not reached, stays active.
        if (!word || !proto::version_reaches(running_version, *word)) continue;
        auto dismissed = store::notif_dismiss(db, row.notif_id);
        // A failed dismissal and one that answers false are both passed over, neither counted nor
        // logged.
        if (!dismissed || !*dismissed) continue;
        ++retired;
        log(fmt::format("NOTIF_UPDATE_RETIRE:{}: advertised {} <= running {} (keyless legacy row) "
                        "[REQ-NOTIF-UPDATE-ROW-VERSION-RETIRE]",
                        row.notif_id, *word, running_version));
    }
    return retired;
}

std::expected<void, net::pump::PumpError> update_step_run(const UpdateStep& step, net::pump::PumpLink& link,
                                                          std::string_view subnet, std::string_view peer,
                                                          const net::pump::PumpPass& pass) {
    const update::CachePath& cache = step.releases_dir;
    // A store that does not open skips this tidying but not the pull. The handle lives only in
    // this block, so it is released before the network exchange, and announce_staged opens its
    // own.
    if (auto db = store::notifs_open(step.notifs_path)) {
        update_notice_dismiss_applied(*db, cache, subnet, step.running_version);
        (void)update_notice_retire_legacy(*db, subnet, step.running_version, step.log);
    }
    UpdateQuery query;
    query.trust = update::release_keys_load_or_pinned(step.keys_path, 0, wall_ms());
    query.channel = query.trust.channel;
    // The staged version counts only if the cache's staged summary equals the channel of the
    // loaded keys; otherwise have keeps its initial value, and so does the floor taken from it
    // below.
    if (update::relcache_staged_summary(cache) == query.channel)
        query.have = update::relcache_staged_version(cache).value_or(0);
    // Without keys the step succeeds quietly, before an operation id is drawn or the peer is
    // asked.
    if (query.trust.keys.empty()) return {};
    // What is staged already is not traded for an older release.
    query.trust.current_version = query.have;

    auto op = link.next_op_id();
    if (!op) return std::unexpected(op.error());
    auto pulled = propagate_pull_once(link.client(), link.conn_id(), *op, update::compat_stamps_current(), query,
                                      cache, step.scratch_dir);
    if (!pulled) return std::unexpected(step_error(pulled.error()));
    switch (pulled->kind) {
        case PropagatePullOutcome::Kind::UpToDate:
            break;
        case PropagatePullOutcome::Kind::Staged: {
            // Read again, because query.have still holds the number from before the pull.
            const auto version = update::relcache_staged_version(cache);
            step.log(fmt::format("UPDATE_STAGED:{}:{} (from {})", version ? std::to_string(*version) : "?",
                                 update::compat_class_name(pulled->compat_class), peer));
            return announce_staged(step, cache, subnet, pass);
        }
        // A rejected release does not fail the step. The log gets the reason on one line, while
        // the recorded outcome keeps its line breaks.
        case PropagatePullOutcome::Kind::Rejected: {
            const std::string reason = pulled->reason.message();
            step.log(fmt::format("UPDATE_REJECTED:{}:{}", peer, one_line(reason)));
            (void)update::relcache_record_outcome(cache, "rejected:" + reason);
            break;
        }
    }
    return {};
}

net::pump::PumpStep update_pump_step(UpdateStep step) {
    net::pump::PumpStep out;
    out.name = "update";
    // The period is copied out here because step is moved from when run is set below.
    out.period = [period = step.period] { return period; };
    net::pump::pump_step_untriggered(out);
    out.begin_pass = [](const net::pump::PumpPass&) {};
    // Copies of the callable share one read-only UpdateStep instead of each carrying its own.
    out.run = [step = std::make_shared<const UpdateStep>(std::move(step))](
                  net::pump::PumpLink& link, std::string_view subnet, std::string_view peer,
                  const net::pump::PumpPass& pass) { return update_step_run(*step, link, subnet, peer, pass); };
    return out;
}

}  // namespace vyn::daemon
