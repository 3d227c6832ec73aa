#include "vyn/cli/handlers/endpoint/fork.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/cli/handlers/endpoint/purge_endpoint.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/net/registry/registry_resolve.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/sys/remove_tree.hpp"

namespace vyn::cli {

namespace {

int fork_say(proto::Sink& err, std::string_view line, int code) {
    (void)proto::emit_line(err, line);
    return code;
}

// Texts that came from a peer or from its labels, made safe to show.
std::string fork_shown(std::string_view text) {
    return daemon::lifecycle::listing_safe_text(text);
}

std::string fork_node(std::string_view node) {
    return net::registry::node_display_name(node, std::nullopt);
}

std::string forked_line(const ForkRequest& request) {
    return fmt::format("FORKED:{} -> {} (home={}, copied-then-independent)", request.source, request.new_id,
                       request.subnet);
}

std::uint64_t fork_now_s() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The source's local id when the fork may be made here. A source that names
// another node which no longer shows it is not this node's endpoint of the
// same name: forking (and maybe deleting) that one would touch the wrong endpoint.
std::optional<std::string> fork_local_source(std::string_view source, bool no_node_holds_it) {
    auto addr = proto::parse_qualified_addr(source);
    if (!addr) return std::nullopt;
    if (no_node_holds_it && addr->node) {
        const std::string own = store::local_node_id_or_empty();
        if (own.empty() || !net::registry::node_matches_qualifier(own, std::nullopt, *addr->node))
            return std::nullopt;
    }
    return addr->endpoint;
}

int fork_delete_fail(proto::Sink& err, const ForkRequest& request, std::string_view error) {
    return fork_say(err,
                    fmt::format("DELETE_SOURCE_FAIL:{}: {} (the fork is complete; re-run to delete)",
                                request.source, error),
                    1);
}

// The source goes after the fork is complete: its context first, its perch
// last, so a failure midway leaves something a re-run finds and finishes.
int fork_delete_source(const ForkRequest& request, std::string_view source, const ForkSeams& seams,
                       proto::Sink& err) {
    auto context = seams.open_context ? seams.open_context()
                                      : std::expected<hubs::livehost::ForkContextArm, std::string>(
                                            std::unexpected(std::string("no context store")));
    if (!context) return fork_delete_fail(err, request, context.error());
    if (auto removed = context->remove(source); !removed)
        return fork_delete_fail(err, request, removed.error());

    if (auto ready = store::endpoint_ready_path(source)) {
        std::error_code ignored;
        std::filesystem::remove(*ready, ignored);  // a link is removed as a link
    }
    if (auto root = store::endpoint_root_dir()) (void)store::registry_remove(source, *root);

    auto dir = store::endpoint_dir(source);
    if (!dir) return fork_delete_fail(err, request, dir.error().text());
    // Never follows a link: one planted in the perch goes, what it names stays.
    if (auto gone = sys::remove_tree(*dir); !gone && gone.error() != std::errc::no_such_file_or_directory)
        return fork_delete_fail(err, request, gone.error().message());

    (void)proto::emit_line(err, fmt::format("SOURCE_DELETED:{}", request.source));
    return fork_say(err, forked_line(request), 0);
}

int fork_here(const ForkRequest& request, std::string_view source, const ForkSeams& seams, proto::Sink& err) {
    using hubs::livehost::ForkResult;
    using net::wire::ForkOutcome;
    const ForkResult result = seams.livehost_fork(source, request.new_id, request.subnet, seams.now_s());
    switch (result.kind) {
        case ForkOutcome::NoSource:
            return fork_say(err,
                            fmt::format("NO_SOURCE:{} \u2014 not on this node, and no node in view holds it",
                                        request.source),
                            1);
        case ForkOutcome::Taken:
            return fork_say(err, fmt::format("TAKEN:{} \u2014 {}", request.new_id, result.reason), 1);
        case ForkOutcome::NoSubnet:
            return fork_say(
                err,
                fmt::format("NO_SUBNET:{} \u2014 this node is not a member; the fork's home must be held",
                            request.subnet),
                1);
        case ForkOutcome::BadRequest:
            return fork_say(
                err, fmt::format("BAD_FORK:{} -> {}: {}", request.source, request.new_id, result.reason),
                result.reason.starts_with("invalid new id") ? 2 : 1);
        case ForkOutcome::Failed:
            return fork_say(err, fmt::format("FORK_FAIL:{}", result.reason), 1);
        case ForkOutcome::Forked:
            break;
    }
    if (!request.delete_source) return fork_say(err, forked_line(request), 0);
    return fork_delete_source(request, source, seams, err);
}

}  // namespace

ForkSeams fork_seams_default() {
    ForkSeams seams;
    seams.remote_fork_attempt = [](const wansend::ForkFields& fields) {
        auto home = store::home_dir();
        if (!home) {
            wansend::ForkRemoteOutcome failed;
            failed.text = home.error().text();
            return failed;
        }
        return wansend::fork_remote(*home, fields);
    };
    seams.livehost_fork = [](std::string_view source, std::string_view new_id, std::string_view subnet,
                             std::uint64_t started) {
        return hubs::livehost::livehost_fork(source, new_id, subnet, started);
    };
    seams.open_context = hubs::livehost::fork_context_open;
    seams.now_s = fork_now_s;
    seams.source_running = endpoint_reads_running;
    return seams;
}

int endpoint_fork_command(const ForkRequest& request, const ForkSeams& seams, proto::Sink& err) {
    // The new id is checked before any node is asked: a remote fork would carry
    // it to a peer only to be refused there.
    if (auto valid = proto::validate_endpoint_id(request.new_id); !valid)
        return fork_say(err,
                        fmt::format("BAD_FORK:{} -> {}: invalid new id: {}", request.source, request.new_id,
                                    valid.error().text()),
                        2);

    using K = wansend::ForkRemoteOutcome::Kind;
    const auto attempt = seams.remote_fork_attempt(
        wansend::ForkFields{std::string(request.source), std::string(request.new_id),
                            std::string(request.subnet), request.delete_source});
    const std::string node = fork_node(attempt.node);
    switch (attempt.kind) {
        case K::Local:
        case K::NoSource: {
            const auto source = fork_local_source(request.source, attempt.kind == K::NoSource);
            if (!source)
                return fork_say(
                    err,
                    fmt::format("NO_SOURCE:{} \u2014 not on this node, and no node in view holds it",
                                request.source),
                    1);
            // Deleting the perch of a running session would strand it, so the
            // refusal comes before anything is forked.
            if (request.delete_source && seams.source_running && seams.source_running(*source))
                return fork_say(err,
                                fmt::format("DELETE_SOURCE_RUNNING:{} \u2014 it is still running; stop it first "
                                            "(vyn endpoint stop {}). NOTHING was forked and NOTHING was deleted.",
                                            request.source, *source),
                                1);
            return fork_here(request, *source, seams, err);
        }
        case K::Ambiguous:
            return fork_say(err, fork_shown(attempt.text), 1);
        case K::Forked:
            return fork_say(err,
                            fmt::format("FORKED:{} -> {} on {} (home={}, copied-then-independent)",
                                        request.source, request.new_id, node, request.subnet),
                            0);
        case K::Refused:
            return fork_say(err,
                            fmt::format("FORK_REFUSED:{} on {} \u2014 {}{}", request.source, node,
                                        fork_shown(attempt.word),
                                        attempt.detail ? ": " + fork_shown(*attempt.detail) : std::string()),
                            1);
        case K::NoReply:
            return fork_say(
                err,
                fmt::format("FORK_UNCONFIRMED:{} on {} \u2014 no answer. Either that node does not know "
                            "this verb yet, or it did not admit this node for FORK. Nothing is confirmed "
                            "forked.",
                            request.source, node),
                1);
        case K::TimedOut:
            return fork_say(
                err,
                fmt::format("FORK_PEER_SILENT:{} on {} \u2014 that node accepted the request and never "
                            "answered within the reply budget; it may be wedged or overloaded. Nothing is "
                            "confirmed forked.",
                            request.source, node),
                1);
        case K::DeleteSourceRemote:
            (void)proto::emit_line(
                err, fmt::format(
                         "REMOTE_FORK_NO_DELETE:{} lives on {} \u2014 a fork across nodes never deletes the "
                         "source, so --delete-source cannot be honoured here. NOTHING was forked and NOTHING "
                         "was deleted.",
                         request.source, node));
            return fork_say(
                err,
                "  re-run without --delete-source to fork it, or delete the source from the node that "
                "holds it",
                1);
        case K::Failed:
            break;
    }
    return fork_say(err, fmt::format("FORK_FAIL:{}: {}", request.source, fork_shown(attempt.text)), 1);
}

void endpoint_action::define_fork(Command& cmd) {
    constexpr const char* about = "Fork an endpoint into another subnet as a NEW identity";
    cmd.arg(positional(&Fork::src)
                .required()
                .help("The source endpoint (qualified `id@node` forks one a paired peer holds)"))
        .arg(positional(&Fork::new_id)
                 .required()
                 .help("The fork's id (must differ from the source on the same node)"))
        .arg(
            option(&Fork::subnet).required().help("The fork's anchor subnet — the target (must be a member)"))
        .arg(flag(&Fork::delete_source)
                 .help("Delete the source endpoint (perch + tracked mind) after the copy"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Anchor subnets are immutable — fork is the cross-subnet move, never a re-home. Seeds the fork "
             "with a one-time copy of the source's mind (live + project tiers, monics included); the two "
             "diverge immediately (no ongoing sync). The source is untouched unless --delete-source.",
             "The source may live on ANOTHER node: name it `id@node` and the fork is made where the source "
             "is, by that node. That needs the source's owner to admit you for BOTH `FORK` and `DISCOVER` on "
             "it — `FORK` alone cannot be exercised, because without `DISCOVER` you cannot resolve the "
             "endpoint you were given permission to fork. `--delete-source` is LOCAL ONLY: a fork across "
             "nodes never deletes, and asking for one is refused rather than quietly downgraded to a "
             "copy."}));
}

int endpoint_action::handle_fork(const Fork& fork, const Invocation&) {
    proto::StderrSink err;
    return endpoint_fork_command(ForkRequest{fork.src, fork.new_id, fork.subnet, fork.delete_source},
                                 fork_seams_default(), err);
}

}  // namespace vyn::cli
