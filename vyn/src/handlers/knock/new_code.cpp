// `vyn knock new-code`: mints a single-use invite code, records its secret in
// the knock store and prints it once to whoever minted it. When this node is
// in subnets the printed code is sealed to them; only the hex secret is kept.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iostream>

#include "vyn/cli/groups/knock.hpp"
#include "vyn/cli/handlers/knock/shared.hpp"
#include "vyn/cli/handlers/knock/verbs.hpp"
#include "vyn/net/codeseal/knock_code.hpp"
#include "vyn/policy/access/surfaces.hpp"
#include "vyn/policy/knock/knock_codes.hpp"
#include "vyn/policy/knock/knock_ops.hpp"
#include "vyn/policy/knock/knock_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::cli::knockcmd {

namespace {

// 86,400,000 ms is 24 hours, the figure printed to the minter after dividing by 3,600,000.
constexpr std::uint64_t code_lifetime_ms = 86'400'000;
// Ten random bytes give 20 hex digits in the store. The same bytes fill a net::KnockSecret, so
// this must not be smaller than that type or the copy would read past the end.
constexpr std::size_t sealed_secret_bytes = 10;
// Sixteen random bytes give the 32 hex digits of a code that is not sealed.
constexpr std::size_t legacy_secret_bytes = 16;

// std::unique drops only neighbouring duplicates, so the sort has to come first: b, a, b becomes
// a, b.
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// The 4 leading bytes of this node's public key; none without a key.
std::optional<net::KnockRoute> node_key_hint() {
    auto key = store::node_key_load_or_create();
    if (!key) return std::nullopt;
    net::KnockRoute hint{};
    const auto& bytes = key->public_key().bytes();
    // The count comes from the hint's own size, so the width of the route is set by its type and
    // not repeated here.
    std::copy_n(bytes.begin(), hint.size(), hint.begin());
    return hint;
}

// Prints the lines in order and returns the failing status, so a caller can refuse in a single
// return statement.
int new_code_refuse(std::initializer_list<std::string_view> lines) {
    for (auto line : lines)
        (void)proto::emit_line(line);
    return 1;
}

}  // namespace

// An empty list stands for every surface and so counts as reaching past the sender. Otherwise one
// surface without a proven sender is enough to make the whole grant do so, whatever else is in the
// list.
bool grant_reaches_past_sender(const std::vector<std::string>& surfaces) {
    if (surfaces.empty()) return true;
    return std::ranges::any_of(surfaces, [](const std::string& s) { return !single_sender_surface(s); });
}

// With members b and a, asking for nothing gives a, b; asking for a twice gives a; asking for c is
// refused. Names must match exactly. The result is empty only when the node belongs to no subnet,
// because a wanted name that is not a member ends in an error. The caller relies on that to choose
// an unsealed code.
std::expected<std::vector<std::string>, std::string> seal_subnets_resolve(const std::vector<std::string>& members,
                                                                          const std::vector<std::string>& wanted) {
    if (wanted.empty()) return sorted_unique(members);
    for (const auto& name : wanted) {
        if (std::ranges::find(members, name) != members.end()) continue;
        // Without memberships there is no list to offer, so the text suggests joining a subnet or
        // dropping the option instead.
        if (members.empty())
            return std::unexpected(fmt::format(
                "KNOCK_NO_SUCH_SUBNET: this node belongs to no subnet, so it cannot seal a code to {} \u2014 join "
                "one, or drop --subnet to mint a local-only code",
                knock_shown(name)));
        return std::unexpected(fmt::format("KNOCK_NO_SUCH_SUBNET: this node does not belong to {} \u2014 it belongs to: {}",
                                           knock_shown(name), fmt::join(members, ", ")));
    }
    return sorted_unique(wanted);
}

// The sealed text when there is one, otherwise the hex secret itself, which is then the whole
// code.
std::string code_display_text(const std::optional<std::string>& sealed, std::string_view code) {
    return sealed ? *sealed : std::string(code);
}

// Every refusal comes before the update that stores the code, and the code is printed only after
// that update succeeds, so nobody is handed a code the store does not hold. Output is built from
// the same values that went into the record.
int knock_new_code_command(const NewCodeRequest& request) {
    auto caller = caller_agent_classify(std::nullopt);
    if (!caller) return new_code_refuse({caller.error()});
    std::string issuer;
    policy::knock::TargetTier tier = policy::knock::TargetTier::Endpoint;
    if (request.for_node) {
        // An empty caller, meaning a session that is not an agent, is refused here too: --for-node
        // needs the engine room's own session.
        if (!*caller || !proto::is_engine_room_id(**caller))
            return new_code_refuse({"KNOCK_FOR_NODE_IS_ENGINE_ROOM_ONLY: a node-target code grants what no single "
                                    "endpoint owns \u2014 mint it from the engine room"});
        issuer = local_node_id();
        tier = policy::knock::TargetTier::Node;
    } else {
        // A caller that is not an agent has no endpoint to admit anyone to, so there is nothing
        // the code could point at.
        if (!*caller)
            return new_code_refuse({"KNOCK_WHICH_ENDPOINT: a code is minted BY the endpoint it admits to \u2014 run "
                                    "this from that endpoint's session, or use --for-node from the engine room"});
        issuer = **caller;
    }
    // Read first only so a store that does not load is reported before any
    // other refusal; the code is added in one locked update below.
    if (auto opened = knock_store_open(); !opened) return opened.error();
    // One reading serves both the creation and the expiry time, so the two differ by exactly the
    // lifetime.
    const std::uint64_t now = now_ms();

    // Leaving out --surfaces gives an empty list, which means every surface, so a plain `new-code`
    // also has to carry --admit-node to pass the check below.
    auto surfaces = knock_surfaces_parse(request.surfaces);
    if (!surfaces) return new_code_refuse({surfaces.error()});
    if (grant_reaches_past_sender(*surfaces) && !request.admit_node) {
        const std::string first = fmt::format(
            "KNOCK_CODE_ADMITS_THE_NODE: {} carries no proven sender, so redeeming this code admits the redeemer's "
            "whole MACHINE, not just the endpoint that presents it",
            surfaces_words(*surfaces));
        return new_code_refuse({first, "  mint it anyway with --admit-node, or grant only MSG"});
    }

    // A single load supplies both the names and, further down, the seeds, so a name accepted here
    // is looked up again in the same snapshot.
    const store::SubnetStore subnet_store = store::subnet_store_load();
    std::vector<std::string> members;
    for (const auto& record : subnet_store.subnets)
        members.push_back(record.name);
    auto sealed_to = seal_subnets_resolve(members, request.subnet);
    if (!sealed_to) return new_code_refuse({sealed_to.error()});

    policy::knock::KnockCode code;
    std::optional<std::string> sealed;
    // No subnet means there is nothing to seal with: the secret itself is the code, in the longer
    // unsealed form.
    if (sealed_to->empty()) {
        code.code = random_hex(legacy_secret_bytes);
        code.form = policy::knock::CodeForm::Legacy;
    } else {
        std::vector<proto::Bytes> seeds;
        for (const auto& name : *sealed_to) {
            const auto record = std::ranges::find(subnet_store.subnets, name, &store::SubnetRecord::name);
            // The names were already checked against this store, so the end test only guards the
            // dereference; what can really fail is reading the seed.
            const auto seed = record == subnet_store.subnets.end() ? std::nullopt : store::subnet_record_seed(*record);
            // One unreadable seed stops the whole command, so a code is never sealed to fewer
            // subnets than the output would claim.
            if (!seed)
                return new_code_refuse({fmt::format(
                    "KNOCK_SUBNET_SEED_UNREADABLE: {} holds no readable seed, so a code cannot be sealed to it", name)});
            seeds.emplace_back(seed->begin(), seed->end());
        }
        const auto hint = node_key_hint();
        if (!hint)
            return new_code_refuse({"KNOCK_NO_NODE_IDENTITY: this node has no key, so a sealed code would carry no "
                                    "route home"});
        // The same bytes go two ways: as hex into the stored record and raw into the sealed text.
        // They must stay identical, because the record is what remains on this node once the code
        // is handed out.
        const auto bytes = random_bytes(sealed_secret_bytes);
        net::KnockSecret secret{};
        std::copy_n(bytes.begin(), secret.size(), secret.begin());
        code.code = proto::hex_encode(bytes);
        sealed = net::knock_code_seal(seeds, *hint, secret);
        code.form = policy::knock::CodeForm::Sealed;
    }
    code.target = issuer;
    code.tier = tier;
    code.surfaces = *surfaces;
    code.created_ms = now;
    // The limit is tested before the addition, which would otherwise wrap. With now one below the
    // maximum, the sum would come out as 86,399,998 and the code would be long expired; it is held
    // at the maximum instead.
    code.expires_ms = now > UINT64_MAX - code_lifetime_ms ? UINT64_MAX : now + code_lifetime_ms;
    // For a node code the issuer is the node's key and not an endpoint, so the note is addressed
    // to the engine room's id; otherwise it goes to the minting endpoint.
    if (request.monic)
        code.monic = policy::knock::MonicImprint{request.for_node ? std::string(proto::engine_room_id) : issuer,
                                                 *request.monic};
    code.directionality = policy::knock::Directionality::OneWay;
    code.admit_node = request.admit_node;
    if (!policy::knock::secret_is_well_formed(code)) {
        // Generated above in the right form; a code that is not is a bug, never stored.
        (void)proto::emit_line("KNOCK_FAIL: internal fault: a freshly minted code is not well formed; nothing was stored");
        return 1;
    }

    // Appends to the store as this update sees it and not to the copy opened earlier, so codes
    // saved in between are kept.
    auto saved = policy::knock::knock_store_update([&](policy::knock::KnockStore& store) {
        store.codes.push_back(code);
        return true;
    });
    if (!saved) {
        (void)proto::emit_line(fmt::format("KNOCK_FAIL: {}", saved.error()));
        return 1;
    }

    // One string feeds both the code line and the redeem command, so the two cannot differ.
    const std::string shown = code_display_text(sealed, code.code);
    std::ostream& out = std::cout;
    (void)proto::emit_line(out, fmt::format("minted an invite code for {}:", issuer));
    (void)proto::emit_line(out, fmt::format("  {}", shown));
    (void)proto::emit_line(out, fmt::format("  grants: {}", surfaces_words(*surfaces)));
    (void)proto::emit_line(out, fmt::format("  single use, expires in {} hours", code_lifetime_ms / 3'600'000));
    // Also prints for an empty list, where the line says that the code redeems on this machine
    // alone.
    for (const auto& line : code_seal_scope_lines(*sealed_to))
        (void)proto::emit_line(out, fmt::format("  {}", line));
    if (request.admit_node)
        (void)proto::emit_line(
            out, "  --admit-node: redeeming admits the redeemer's whole machine, not just the endpoint that presents this");
    if (request.monic)
        (void)proto::emit_line(out,
                               fmt::format("  note about the redeemer, imparted when it is redeemed: {}", *request.monic));
    (void)proto::emit_line(
        out, fmt::format("  reach opens toward {} only \u2014 whoever redeems chooses whether to open", issuer));
    (void)proto::emit_line(out, "  their own side with --send-receive; to reach them, knock them once they redeem");
    (void)proto::emit_line(out, fmt::format("Redeem with: vyn knock redeem {}", shown));
    return 0;
}

}  // namespace vyn::cli::knockcmd

namespace vyn::cli {

void knock_action::define_new_code(Command& cmd) {
    cmd.arg(option(&NewCode::surfaces)
                .value_name("S1,S2|ALL")
                .help("Surfaces the code grants: a comma list, or ALL. Case is ignored; an "
                      "unrecognised "
                      "name is refused and the known ones are listed"))
        .arg(flag(&NewCode::for_node).help("Mint a NODE-target code (engine room only)"))
        .arg(flag(&NewCode::admit_node)
                 .help("Acknowledge that redeeming this code admits the redeemer's whole MACHINE. "
                       "Required "
                       "when the code grants a surface that carries no proven sender, because such a "
                       "surface "
                       "can only bind a node subject"))
        .arg(option(&NewCode::subnet)
                 .value_name("NAME[,NAME…]")
                 .split_on(',')
                 .help("Which of your subnets to seal the code to — a comma list, or repeat the "
                       "flag. OMIT "
                       "IT to seal for every subnet you belong to, which is the default. A redeemer "
                       "must "
                       "share one of the sealed subnets to read the code's route at all, so naming "
                       "fewer "
                       "narrows who can redeem"))
        .arg(option(&NewCode::monic)
                 .value_name("MESSAGE")
                 .help("Record a standing note about whoever redeems this code, imparted into your own mind "
                       "when they do"))
        .about("Mint an invite code that grants the named surfaces when redeemed");
}

// The request is filled by position, and two neighbouring members are both bool: swapping for_node
// and admit_node would still compile and change what the code grants.
int knock_action::handle_new_code(const NewCode& request, const Invocation&) {
    return knockcmd::knock_new_code_command(
        {request.surfaces, request.for_node, request.admit_node, request.subnet, request.monic});
}

}  // namespace vyn::cli
