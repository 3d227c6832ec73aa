/*
 * Carries out the seal commands: minting a token for a text, enrolling this node's authenticator
 * and minting for a sealed send. All three follow one path: check the input, choose the subnet the
 * seal is bound to, try to start the daemon, connect, make one request and turn the reply into
 * text and an exit code. Whatever touches the machine is reached through a SealWorld, and the
 * overloads without one build the real world and pass it on. Local checks come before the daemon
 * is started, so a request that cannot work leaves it alone.
 */
#include "vyn/cli/sealverb/seal_verbs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "vyn/cli/core/stdin_text.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/net/registry/registry_merge.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/dispatchresults/dispatch_results.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/sys/stdio.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli::sealverb {

namespace {

// Lets code that writes to a proto::Sink reach a standard stream, passing a write error through to
// the caller.
class StdStreamSink final : public proto::Sink {
  public:
    explicit StdStreamSink(sys::StdStream stream) : stream_(stream) {}
    proto::WriteResult write_all(std::string_view bytes) override {
        auto written = sys::write_std(stream_, bytes);
        if (!written) return std::unexpected(written.error());
        return {};
    }

  private:
    sys::StdStream stream_;
};

// Returns the world's sink if one is set, else the real stream. The sink is borrowed, so it must
// outlive the world's use; the static fallback lives until the program ends.
proto::Sink& out_of(const SealWorld& world) {
    static StdStreamSink standard_out(sys::StdStream::Out);
    return world.out ? *world.out : standard_out;
}
proto::Sink& err_of(const SealWorld& world) {
    static proto::StderrSink standard_err;
    return world.err ? *world.err : standard_err;
}

// A diagnostic as it stands, with one line break.
void say_plain(const SealWorld& world, std::string_view text) {
    (void)err_of(world).write_all(fmt::format("{}\n", text));
}
// A diagnostic through the one-line emitter.
void say_line(const SealWorld& world, std::string_view text) {
    (void)proto::emit_line(err_of(world), text);
}

// The endpoint-id rule's refusal, before any file of the endpoint is opened.
bool refuse_bad_endpoint(const SealWorld& world, std::string_view id) {
    auto valid = proto::validate_endpoint_id(id);
    if (valid) return false;
    say_line(world, fmt::format("INVALID_ID:{}: {}", id, valid.error().text()));
    return true;
}

// Changes the letters a to z only, whatever the locale. The lambda takes unsigned char so that
// bytes above 0x7F are not seen as negative.
std::string upper_ascii(std::string_view word) {
    std::string out(word);
    std::ranges::transform(out, out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    });
    return out;
}

// The daemon's own detail is preferred. Without one a code is built from the outcome: "denied"
// with the prefix "SEAL_MINT_" reads SEAL_MINT_DENIED.
VerbOutcome refused_outcome(const wire::SealCeremonyReply& reply, std::string_view prefix) {
    VerbOutcome out;
    out.exit_code = 1;
    out.stderr_text =
        reply.detail.empty() ? fmt::format("{}{}", prefix, upper_ascii(reply.outcome)) : reply.detail;
    return out;
}

// The actor's subnets and anchor, and the binding subnet.
std::expected<std::string, SealSubnetError> binding_subnet_for(
    const SealWorld& world, std::string_view actor, const std::optional<std::string>& explicit_subnet,
    const std::optional<std::string>& destination) {
    // One snapshot serves both lookups, so the actor and the destination are judged on the same
    // state of the roster.
    const auto snapshot = world.roster_snapshot();
    const auto actor_subnets = endpoint_registered_subnets(snapshot, actor);
    // Unset means there is no destination to consider. That differs from an empty set, a
    // destination found in no subnet, which leads to a refusal when no subnet was named.
    std::optional<std::set<std::string>> destination_subnets;
    if (destination) destination_subnets = endpoint_registered_subnets(snapshot, *destination);
    return resolve_seal_subnet(explicit_subnet, world.anchor_subnet(actor), actor_subnets,
                               destination_subnets);
}

// A failed start is only a warning: the connection attempt that follows decides whether the
// command can go on.
void autostart_warned(const SealWorld& world) {
    if (auto started = world.autostart(); !started)
        say_line(world, fmt::format("DAEMON_START_WARN: {}", started.error()));
}

std::uint64_t seal_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A system clock set before 1970 gives 0 instead of a wrapped, huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// An empty text prints nothing, not even a line break. Write failures are ignored, so the exit
// code reports the seal's result and not the printing.
int print_verb_outcome(const VerbOutcome& outcome, proto::Sink& out, proto::Sink& err) {
    if (!outcome.stdout_text.empty()) (void)out.write_all(fmt::format("{}\n", outcome.stdout_text));
    if (!outcome.stderr_text.empty()) (void)err.write_all(fmt::format("{}\n", outcome.stderr_text));
    return outcome.exit_code;
}

int print_verb_outcome(const VerbOutcome& outcome) {
    // Counts on a new SealWorld having no sinks, which makes both lookups fall back to the
    // standard streams.
    SealWorld standard;
    return print_verb_outcome(outcome, out_of(standard), err_of(standard));
}

std::string seal_subnet_error_text(const SealSubnetError& error) {
    if (const auto* not_member = std::get_if<NotMinterMember>(&error))
        return fmt::format(
            "SEAL_SUBNET_NOT_MINTER_MEMBER:{}: the minter endpoint is not a member of that subnet, so no "
            "ceremony "
            "code could ever verify in it",
            not_member->subnet);
    if (std::holds_alternative<NoAnchor>(error))
        return "SEAL_NO_ANCHOR_SUBNET: the minter endpoint has no anchor subnet on record — pass --subnet "
               "<name>";
    // What remains after the two cases above is NoShared. A new alternative in the variant would
    // get this text too unless it is handled before.
    return "SEAL_NO_SHARED_SUBNET: the minter and the destination share no subnet — a seal bound to a subnet "
           "the "
           "receiver's nodes cannot verify in would be a citation they structurally cannot check. Nothing "
           "was "
           "minted, nothing was sent.";
}

// The names of the subnets whose registry holds at least one instance of the endpoint. An endpoint
// unknown everywhere gives an empty set.
std::set<std::string> endpoint_registered_subnets(const net::registry::RosterSnapshot& snapshot,
                                                  std::string_view endpoint) {
    std::set<std::string> out;
    for (const auto& [subnet, registry] : snapshot)
        if (!net::registry::registry_instances_of(registry, endpoint).empty()) out.insert(subnet);
    return out;
}

// Picks the binding subnet. An explicit one is decided first, by the minter's membership alone.
// With a destination the anchor is taken if the destination is in it, else the first subnet the
// two share: anchor "a", minter in {a, b} and destination in {b, c} gives "b". Without a
// destination the anchor is the only candidate.
std::expected<std::string, SealSubnetError> resolve_seal_subnet(
    const std::optional<std::string>& explicit_subnet, const std::optional<std::string>& anchor,
    const std::set<std::string>& actor_subnets,
    const std::optional<std::set<std::string>>& destination_subnets) {
    if (explicit_subnet) {
        if (actor_subnets.contains(*explicit_subnet)) return *explicit_subnet;
        return std::unexpected(SealSubnetError(NotMinterMember{*explicit_subnet}));
    }
    if (destination_subnets) {
        if (anchor && destination_subnets->contains(*anchor)) return *anchor;
        // The set is ordered by name, so the same memberships give the same choice on every run.
        for (const auto& name : actor_subnets)
            if (destination_subnets->contains(name)) return name;
        return std::unexpected(SealSubnetError(NoShared{}));
    }
    if (anchor) return *anchor;
    return std::unexpected(SealSubnetError(NoAnchor{}));
}

// Success needs both an admitted outcome and a token, which then goes to standard output alone so
// that it can be captured. An admitted reply without a token is treated as a failure with exit
// code 1.
VerbOutcome seal_mint_reply_outcome(const wire::SealCeremonyReply& reply) {
    if (reply.outcome != wire::seal_admitted) return refused_outcome(reply, "SEAL_MINT_");
    if (!reply.token) {
        VerbOutcome out;
        out.exit_code = 1;
        out.stderr_text =
            "SEAL_MINT_NO_TOKEN: the ceremony admitted but the reply carried no token — nothing citable was "
            "returned";
        return out;
    }
    return VerbOutcome{*reply.token, 0, {}};
}

// Enrolling returns no token, so an admitted reply counts as success at once and its detail is
// what gets printed.
VerbOutcome seal_enroll_reply_outcome(const wire::SealCeremonyReply& reply) {
    if (reply.outcome != wire::seal_admitted) return refused_outcome(reply, "SEAL_ENROLL_");
    return VerbOutcome{reply.detail, 0, {}};
}

// Leaves the result of a shortform mint in the minter's dispatch results, for a caller that does
// not see the exit code. The code is used only for a refusal. Trouble in writing the record is a
// warning and does not change the outcome of the mint.
void record_shortform_mint_result(std::string_view minter, bool minted, std::string_view code,
                                  const SealWorld& world) {
    store::DispatchResult result;
    result.from = std::string(minter);
    result.status = minted ? store::DispatchStatus::seal_minted()
                           : store::DispatchStatus::seal_refused(std::string(code));
    result.at_ms = world.now_ms();
    auto dir = store::endpoint_dir_in(world.endpoint_root, minter);
    if (!dir) {
        say_line(world, fmt::format("DISPATCH_RESULTS_WARN:{}: {}", minter, dir.error().text()));
        return;
    }
    if (auto appended = store::dispatch_results_append(*dir, std::span(&result, 1)); !appended)
        say_line(world, fmt::format("DISPATCH_RESULTS_WARN:{}: {}", minter, appended.error().text()));
}

// ---- vyn seal mint ----------------------------------------------------------------------

int seal_mint_command(const std::optional<std::string>& minter_arg, const std::optional<std::string>& subnet,
                      bool from_shortform, const SealWorld& world) {
    const std::string raw = world.read_stdin();
    // The trimmed text is what gets sealed, so white space around the input is not part of it, and
    // input of nothing but white space counts as empty.
    const std::string content(proto::trim_unicode_white_space(raw));
    if (content.empty()) {
        say_plain(world, "SEAL_MINT_NO_CONTENT: seal mint takes the text to seal on stdin — nothing to seal");
        return 1;
    }

    // A named minter wins; the session's endpoint is looked up only without one.
    const auto minter = minter_arg ? minter_arg : world.resolve_session_endpoint();
    if (!minter) {
        say_line(world, "NO_SELF: seal mint needs a minter endpoint (--minter <id> or $QAV_SESSION_ID)");
        return 1;
    }
    // Must come before the first use of refuse, which opens a directory under the minter's name.
    // The failures up to here are therefore not recorded.
    if (refuse_bad_endpoint(world, *minter)) return 1;

    // The shared exit for failures once the minter is known to be well formed: it records the
    // refusal for a shortform mint and gives exit code 1. Each caller prints its own message
    // first.
    const auto refuse = [&](std::string_view code) {
        if (from_shortform) record_shortform_mint_result(*minter, false, code, world);
        return 1;
    };

    // There is no destination, so without a named subnet the minter's anchor is used or the mint
    // is refused.
    auto binding = binding_subnet_for(world, *minter, subnet, std::nullopt);
    if (!binding) {
        say_plain(world, seal_subnet_error_text(binding.error()));
        return refuse("SEAL_SUBNET_UNRESOLVED");
    }

    autostart_warned(world);

    auto client = world.broker_connect();
    if (!client) {
        say_line(world, fmt::format("SEAL_MINT_NO_DAEMON: cannot reach the daemon ({}) — nothing was minted",
                                    client.error()));
        return refuse("SEAL_MINT_NO_DAEMON");
    }

    // The last argument is the destination, which a plain mint does not have. No reply at all is
    // reported apart from a refusal, which arrives as a reply.
    auto reply = wire::broker_seal_ceremony(*client, *minter, *binding, content, std::nullopt);
    if (!reply) {
        say_plain(world, reply.error().text());
        return refuse("SEAL_CEREMONY_UNREACHABLE");
    }

    const auto outcome = seal_mint_reply_outcome(*reply);
    // Whether it was minted is taken from the exit code and not from the outcome, so an admitted
    // reply without a token is not recorded as minted.
    if (from_shortform) record_shortform_mint_result(*minter, outcome.exit_code == 0, reply->outcome, world);
    return print_verb_outcome(outcome, out_of(world), err_of(world));
}

int seal_mint_command(const std::optional<std::string>& minter, const std::optional<std::string>& subnet,
                      bool from_shortform) {
    // Without a home directory the command ends here, before standard input is read.
    auto world = seal_world_default();
    if (!world) {
        (void)proto::emit_line(fmt::format("SEAL_MINT_NO_HOME: {} — nothing was minted", world.error()));
        return 1;
    }
    return seal_mint_command(minter, subnet, from_shortform, *world);
}

// ---- vyn seal enroll-authenticator ------------------------------------------------------

int seal_enroll_authenticator_command(const std::optional<std::string>& endpoint_arg,
                                      const std::optional<std::string>& subnet, const SealWorld& world) {
    // The same choice as for a mint: the named endpoint, else the one of the session.
    const auto endpoint = endpoint_arg ? endpoint_arg : world.resolve_session_endpoint();
    if (!endpoint) {
        say_line(world,
                 "NO_SELF: seal enroll-authenticator needs an endpoint whose session hosts the ceremony "
                 "(--endpoint "
                 "<id> or $QAV_SESSION_ID)");
        return 1;
    }
    if (refuse_bad_endpoint(world, *endpoint)) return 1;

    auto binding = binding_subnet_for(world, *endpoint, subnet, std::nullopt);
    if (!binding) {
        say_plain(world, seal_subnet_error_text(binding.error()));
        return 1;
    }

    // Dereferenced without a test, so a SealWorld used for enrolling must carry an authenticator.
    auto& authenticator = *world.authenticator;
    // Asked before anything is created, so a machine whose authenticator cannot be used stops here
    // without a new key.
    if (auto probed = authenticator.probe(); !probed) {
        say_plain(world, probed.error());
        return 1;
    }

    // Enrollments are immutable: a pair already enrolled is refused before a
    // key is made or the daemon is asked.
    if (auto node = world.node_id()) {
        const std::string short_id = proto::short_id(*node);
        const auto enrollments = world.enroll_store();
        if (const auto* held = store::enroll_find(enrollments, short_id, *binding)) {
            say_line(world, fmt::format(
                                "SEAL_ENROLL_ALREADY_ENROLLED: node {} x subnet '{}' already holds pubkey {} "
                                "({}); records are immutable in v1 — re-enrollment or revocation needs an "
                                "operator ruling.",
                                short_id, *binding, held->pubkey_hex, held->backend_kind));
            return 1;
        }
    }

    // A key made here stays if a later step fails, as nothing below removes it.
    auto key = authenticator.get_or_create_key();
    if (!key) {
        say_plain(world, key.error());
        return 1;
    }

    autostart_warned(world);

    auto client = world.broker_connect();
    if (!client) {
        say_line(world,
                 fmt::format("SEAL_ENROLL_NO_DAEMON: cannot reach the daemon ({}) — nothing was enrolled",
                             client.error()));
        return 1;
    }

    // The request carries the public key and the kind of backend, along with the endpoint and
    // subnet. Their order must match the fields of SealEnrollReq, since they are set by position.
    wire::SealEnrollReq req{*endpoint, *binding, key->pubkey_hex, key->backend_kind};
    auto reply = wire::broker_seal_enroll(*client, req);
    if (!reply) {
        say_plain(world, reply.error().text());
        return 1;
    }
    return print_verb_outcome(seal_enroll_reply_outcome(*reply), out_of(world), err_of(world));
}

int seal_enroll_authenticator_command(const std::optional<std::string>& endpoint,
                                      const std::optional<std::string>& subnet) {
    auto world = seal_world_default();
    if (!world) {
        (void)proto::emit_line(fmt::format("SEAL_ENROLL_NO_HOME: {} — nothing was enrolled", world.error()));
        return 1;
    }
    return seal_enroll_authenticator_command(endpoint, subnet, *world);
}

// ---- the sealed send --------------------------------------------------------------------

std::expected<std::string, std::string> sealed_send(std::string_view target,
                                                    const std::optional<std::string>& sender,
                                                    const std::optional<std::string>& subnet,
                                                    std::string_view body, const SealWorld& world) {
    // The body is taken as it comes, without the trimming a plain mint does; only a body of zero
    // bytes is refused.
    if (body.empty())
        return std::unexpected(
            std::string("SEAL_SEND_NO_CONTENT: a sealed send needs a message body on stdin — there is "
                        "nothing to seal (nothing "
                        "was sent)"));
    // The sender is not looked up here. The caller must pass the one proven by its session, or the
    // send is refused.
    if (!sender)
        return std::unexpected(
            std::string("NO_SELF: a sealed send needs a session-proven sender to mint as — run it from the "
                        "endpoint's own "
                        "session (nothing was sent)"));

    // Only the endpoint part is used for the subnet lookup and the ceremony. A target that does
    // not parse is used whole.
    std::string destination(target);
    if (auto addr = proto::parse_qualified_addr(target)) destination = addr->endpoint;

    // Giving the destination makes the choice look for a subnet both sides are in, so that the
    // receiver can check the seal.
    auto binding = binding_subnet_for(world, *sender, subnet, destination);
    if (!binding) return std::unexpected(seal_subnet_error_text(binding.error()));

    autostart_warned(world);

    auto client = world.broker_connect();
    if (!client)
        return std::unexpected(fmt::format(
            "SEAL_SEND_NO_DAEMON: cannot reach the daemon ({}) — nothing was sent", client.error()));

    // Unlike a plain mint this names the destination in the ceremony request.
    auto reply = wire::broker_seal_ceremony(*client, *sender, *binding, body, destination);
    if (!reply) return std::unexpected(reply.error().text());

    auto outcome = seal_mint_reply_outcome(*reply);
    // The text of a successful outcome is the token, which is what the caller gets back. It is
    // moved out, so outcome must not be read after this line on the success path.
    if (outcome.exit_code == 0) return std::move(outcome.stdout_text);
    // The reason comes first and a second line names the target as the user typed it and says that
    // nothing was delivered.
    return std::unexpected(fmt::format("{}\nSEAL_SEND_NOT_SENT:{}: not delivered (nothing was spooled)",
                                       outcome.stderr_text, target));
}

std::expected<std::string, std::string> sealed_send(std::string_view target,
                                                    const std::optional<std::string>& sender,
                                                    const std::optional<std::string>& subnet,
                                                    std::string_view body) {
    auto world = seal_world_default();
    if (!world)
        return std::unexpected(fmt::format("SEAL_SEND_NO_HOME: {} (nothing was sent)", world.error()));
    return sealed_send(target, sender, subnet, body, *world);
}

// ---- the real world ---------------------------------------------------------------------

std::expected<SealWorld, std::string> seal_world_default() {
    auto home = store::home_dir();
    if (!home) return std::unexpected(home.error().text());
    // The sinks are not set here, so output goes to the standard streams.
    SealWorld world;
    const auto root = store::endpoint_root_dir_in(*home);
    const auto registry = store::registry_dir_in(*home);
    const auto broker = daemon::daemon_socket_name_in(*home, daemon::DaemonSocket::Broker);
    world.endpoint_root = root;
    world.read_stdin = [] { return read_stdin_string(); };
    world.resolve_session_endpoint = [] { return msg::resolve_session_endpoint(); };
    // The paths are captured by value, here and below, because the closures outlive this function
    // and its locals.
    world.roster_snapshot = [registry] { return net::registry::roster_snapshot_read(registry); };
    // An endpoint directory that cannot be resolved and a record that cannot be read look the same
    // as a missing anchor, and the user is told to name a subnet.
    world.anchor_subnet = [root](std::string_view endpoint) -> std::optional<std::string> {
        auto dir = store::endpoint_dir_in(root, endpoint);
        if (!dir) return std::nullopt;
        auto info = store::info_read(*dir);
        if (!info) return std::nullopt;
        return info->home_subnet;
    };
    world.autostart = []() -> std::expected<void, std::string> {
        auto started = daemon::daemon_autostart_if_needed();
        if (!started) return std::unexpected(started.error().text());
        return {};
    };
    world.broker_connect = [broker]() -> std::expected<wire::BrokerClient, std::string> {
        // The time is taken at each connect and not when the world is built.
        auto client = wire::broker_connect(broker, seal_now_ms());
        if (!client) return std::unexpected(client.error().text());
        return std::move(*client);
    };
    world.now_ms = seal_now_ms;
    // Loads the key on each call and hands out only its public half as hex.
    world.node_id = []() -> std::optional<std::string> {
        auto key = store::node_key_load();
        if (!key) return std::nullopt;
        return proto::public_key_hex(key->public_key());
    };
    world.enroll_store = [] { return store::enroll_store_load(); };
    world.authenticator = authseam::platform_authenticator();
    return world;
}

}  // namespace vyn::cli::sealverb
