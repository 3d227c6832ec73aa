// Where a sealed knock code points, settled from this node's own files
// before anything is sent: whether the text is sealed at all, whether a seed
// of one of this node's subnets (current or previous) opens it, and which
// node of that subnet its node prefix names: this one (redeem here) or
// another (redeem there). Reads the subnet store, the roster snapshot and
// the node key; starts no daemon and contacts no node.
//
// The inner code is a credential: it is carried as data for the redemption
// and never written into a message of this unit.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/wansend/frame.hpp"
#include "vyn/net/codeseal/knock_code.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"

namespace vyn::cli::wansend {

struct SealedCodeRoute {
    enum class Kind { NotSealed, ForThisNode, ForNode, Unreadable, NodeNotFound, NodeAmbiguous, Failed };
    Kind kind = Kind::Unreadable;
    std::string node;       // ForNode: the full node id
    std::string code;       // ForThisNode, ForNode: the inner code, 20 hex digits; a credential
    std::string subnet;     // NodeNotFound
    std::string node_text;  // NodeNotFound
    std::string text;       // NodeAmbiguous, Failed
    bool operator==(const SealedCodeRoute&) const = default;
};
// Every field but the code, which reads "<redacted>".
void PrintTo(const SealedCodeRoute& route, std::ostream* out);

struct SeedPair {
    std::string subnet;
    store::SubnetSeed seed{};
};
// Each subnet's current seed, then its previous one, in store order.
std::vector<SeedPair> seed_pairs_of(const store::SubnetStore& subnets);

// What a code yields under one subnet's seed.
struct SealedOpening {
    std::string subnet;
    net::KnockCodePayload payload;
    bool operator==(const SealedOpening&) const = default;
    auto operator<=>(const SealedOpening&) const = default;
};
// One opening per pair that opens the code, in the order of the pairs; none
// for a text that does not parse.
std::vector<SealedOpening> sealed_code_open_all(std::span<const SeedPair> pairs, std::string_view code);

std::string opened_node_text(const SealedOpening& opening);  // 8 lower-case hex digits
std::string opened_code_text(const SealedOpening& opening);  // 20 lower-case hex digits

struct PrefixMatch {
    enum class Kind { One, Several, None } kind = Kind::None;
    std::vector<std::string> nodes;  // One: the node; Several: sorted
};
// Node ids of the registry's node labels and instances that begin with the
// node text, ASCII case ignored; ids are kept as the registry writes them.
PrefixMatch registry_node_prefix_match(const net::registry::SubnetRegistry& registry, std::string_view node_text);

struct CodeCandidate {
    std::string subnet;
    std::string node_text;
};
struct CandidateResolution {
    enum class Kind { Found, NotFound, Ambiguous, NoCandidate } kind = Kind::NoCandidate;
    std::size_t index = 0;  // Found
    std::string node;       // Found
    std::string subnet;     // NotFound
    std::string node_text;  // NotFound
    std::string text;       // Ambiguous
};
// The first candidate that names exactly one node wins; otherwise the last
// candidate's failure stands.
CandidateResolution code_candidates_resolve(std::span<const CodeCandidate> candidates,
                                            const RosterSnapshot& snapshot);

SealedCodeRoute sealed_code_route(const std::filesystem::path& home, std::string_view code);

}  // namespace vyn::cli::wansend
