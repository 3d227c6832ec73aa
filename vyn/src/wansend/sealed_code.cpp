/*
 * Turns a sealed code into a routing decision for this home. sealed_code_route tries the code
 * against the current and previous seeds of the stored subnets, and each payload that opens yields
 * a node prefix and an inner code, both as hex text. The prefixes are then looked up in the
 * registry snapshot of the subnet whose seed opened them. The result says whether the inner code
 * belongs to this node, to another node, or why it cannot be routed. Nothing is kept between
 * calls: the stores are read afresh each time.
 */
#include "vyn/cli/wansend/sealed_code.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "vyn/cli/wansend/members.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/store/home.hpp"

namespace vyn::cli::wansend {

// The inner code is masked, so printing a route does not disclose it; an empty code prints as
// nothing, which still shows whether one was set.
void PrintTo(const SealedCodeRoute& route, std::ostream* out) {
    *out << "SealedCodeRoute{kind=" << static_cast<int>(route.kind) << ", node=" << route.node
         << ", code=" << (route.code.empty() ? "" : "<redacted>") << ", subnet=" << route.subnet
         << ", node_text=" << route.node_text << ", text=" << route.text << "}";
}

// A subnet yields up to two pairs under the same name, so a code sealed under the previous seed
// still opens after the seed has changed.
std::vector<SeedPair> seed_pairs_of(const store::SubnetStore& subnets) {
    std::vector<SeedPair> pairs;
    for (const auto& record : subnets.subnets) {
        if (auto seed = store::subnet_record_seed(record)) pairs.push_back(SeedPair{record.name, *seed});
        if (auto prev = store::subnet_record_prev_seed(record)) pairs.push_back(SeedPair{record.name, prev->seed});
    }
    return pairs;
}

std::vector<SealedOpening> sealed_code_open_all(std::span<const SeedPair> pairs, std::string_view code) {
    std::vector<SealedOpening> openings;
    auto blocks = net::sealed_code_parse(code);
    // A code that does not parse gives the same empty result as one that no seed opens.
    if (!blocks) return openings;
    for (const auto& pair : pairs)
        if (auto payload = net::sealed_code_open(*blocks, pair.seed))
            openings.push_back(SealedOpening{pair.subnet, *payload});
    return openings;
}

std::string opened_node_text(const SealedOpening& opening) {
    return proto::hex_encode(opening.payload.route);
}

std::string opened_code_text(const SealedOpening& opening) {
    return proto::hex_encode(opening.payload.secret);
}

namespace {

std::string sealed_ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Case is ignored for ASCII letters only. An empty node_text is a prefix of every node, so it
// matches all of them.
PrefixMatch registry_node_prefix_match(const net::registry::SubnetRegistry& registry, std::string_view node_text) {
    const std::string wanted = sealed_ascii_lower(node_text);
    std::vector<std::string> nodes;
    auto consider = [&](const std::string& node) {
        if (!sealed_ascii_lower(node).starts_with(wanted)) return;
        // The same node can appear among the labels and again under several instances. Counted
        // twice, it would turn a single match into Several.
        if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
    };
    for (const auto& [node, label] : registry.node_labels)
        consider(node);
    for (const auto& [id, instances] : registry.by_id)
        for (const auto& instance : instances)
            consider(instance.node);
    PrefixMatch out;
    if (nodes.empty()) return out;
    if (nodes.size() == 1) {
        out.kind = PrefixMatch::Kind::One;
    } else {
        out.kind = PrefixMatch::Kind::Several;
        // Sorted so that the ids listed in the ambiguity message keep a fixed order.
        std::sort(nodes.begin(), nodes.end());
    }
    out.nodes = std::move(nodes);
    return out;
}

// The first candidate with exactly one matching node wins, even after an earlier ambiguous one.
// With no such candidate the last one's result stands: Several followed by None reports NotFound
// for the second. No candidates at all leaves the default result.
CandidateResolution code_candidates_resolve(std::span<const CodeCandidate> candidates,
                                            const RosterSnapshot& snapshot) {
    using K = CandidateResolution::Kind;
    CandidateResolution last;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& candidate = candidates[i];
        CandidateResolution here;
        auto it = snapshot.find(candidate.subnet);
        // A subnet without a registry in the snapshot counts as having no matching node.
        const PrefixMatch match =
            it == snapshot.end() ? PrefixMatch{} : registry_node_prefix_match(it->second, candidate.node_text);
        switch (match.kind) {
            case PrefixMatch::Kind::One:
                here.kind = K::Found;
                here.index = i;
                here.node = match.nodes.front();
                return here;
            case PrefixMatch::Kind::Several: {
                std::string ids;
                for (const auto& node : match.nodes) {
                    if (!ids.empty()) ids += ", ";
                    ids += proto::short_id(node);
                }
                here.kind = K::Ambiguous;
                here.text = fmt::format("{} names {} nodes in {}: {} \u2014 this code cannot be routed",
                                        candidate.node_text, match.nodes.size(), candidate.subnet, ids);
                break;
            }
            case PrefixMatch::Kind::None:
                here.kind = K::NotFound;
                here.subnet = candidate.subnet;
                here.node_text = candidate.node_text;
                break;
        }
        last = std::move(here);
    }
    return last;
}

SealedCodeRoute sealed_code_route(const std::filesystem::path& home, std::string_view code) {
    using K = SealedCodeRoute::Kind;
    SealedCodeRoute out;
    if (!net::is_sealed_knock_code(code)) {
        out.kind = K::NotSealed;
        return out;
    }
    const auto pairs = seed_pairs_of(store::subnet_store_read(store::subnet_path_in(home)));
    auto openings = sealed_code_open_all(pairs, code);
    // A subnet whose current and previous seeds both open the code counts once.
    std::sort(openings.begin(), openings.end());
    openings.erase(std::unique(openings.begin(), openings.end()), openings.end());
    if (openings.empty()) {
        out.kind = K::Unreadable;
        return out;
    }
    const auto snapshot = net::registry::roster_snapshot_read(store::registry_dir_in(home));
    std::vector<CodeCandidate> candidates;
    candidates.reserve(openings.size());
    for (const auto& opening : openings)
        candidates.push_back(CodeCandidate{opening.subnet, opened_node_text(opening)});
    auto resolved = code_candidates_resolve(candidates, snapshot);
    switch (resolved.kind) {
        case CandidateResolution::Kind::NoCandidate:
            out.kind = K::Unreadable;
            return out;
        case CandidateResolution::Kind::NotFound:
            out.kind = K::NodeNotFound;
            out.subnet = std::move(resolved.subnet);
            out.node_text = std::move(resolved.node_text);
            return out;
        case CandidateResolution::Kind::Ambiguous:
            out.kind = K::NodeAmbiguous;
            out.text = std::move(resolved.text);
            return out;
        case CandidateResolution::Kind::Found:
            break;
    }
    // The index counts candidates, which were built one for one from openings in the same order;
    // reordering either list between would pick another subnet's code.
    std::string inner = opened_code_text(openings[resolved.index]);
    auto own = own_node_identity(home);
    if (!own) {
        out.kind = K::Failed;
        out.text = own.error();
        return out;
    }
    // Compares the full node id from the registry, not the prefix from the code. For this node
    // itself, out.node stays empty.
    out.kind = resolved.node == *own ? K::ForThisNode : K::ForNode;
    if (out.kind == K::ForNode) out.node = std::move(resolved.node);
    out.code = std::move(inner);
    return out;
}

}  // namespace vyn::cli::wansend
