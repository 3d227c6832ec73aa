// The pure parts of the seed-proof exchange: the phase cell, the proof
// entries, making and judging proofs, and the outcome. The stream steps are
// in exchange.cpp.
#include "vyn/net/seedproof/seed_proof.hpp"

#include <algorithm>
#include <mutex>

#include "vyn/net/pairing/crypto.hpp"

namespace vyn::net {

// Shared by all copies of a ProofPhase, so a word set through one copy is seen through the others.
// The mutex is needed because those copies may be used on different threads.
struct ProofPhase::Cell {
    mutable std::mutex mutex;
    std::string word = "quic-connect";
};

ProofPhase::ProofPhase() : cell_(std::make_shared<Cell>()) {}

void ProofPhase::set(std::string_view word) {
    std::lock_guard lock(cell_->mutex);
    cell_->word.assign(word);
}

// Returns a copy, since a reference into the cell would be read after the lock is gone.
std::string ProofPhase::get() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->word;
}

ProofPhase proof_phase_new() {
    return ProofPhase();
}

void proof_phase_set(const ProofPhase& phase, std::string_view word) {
    // A copy shares the cell.
    ProofPhase(phase).set(word);
}

std::string proof_phase_get(const ProofPhase& phase) {
    return phase.get();
}

ProofNonce proof_nonce_new() {
    ProofNonce nonce{};
    system_random(nonce);
    return nonce;
}

// The map points into the given vector, which must outlive it and must not grow or move its
// elements meanwhile. If a name occurs twice, the first seed is kept.
SeedMap seed_map_of(const std::vector<SubnetSeed>& seeds) {
    SeedMap map;
    for (const auto& s : seeds)
        map.try_emplace(s.name, &s);
    return map;
}

namespace {

// Derives the key from the same subnet and epoch that go into the context, so the two cannot
// disagree.
KeyedContext keyed_context(std::string_view subnet, const SeedSecret& seed, std::uint64_t epoch,
                           const proto::NodePublicKey& dialer_key, const proto::NodePublicKey& acceptor_key,
                           const ProofNonce& dialer_nonce, const ProofNonce& acceptor_nonce) {
    return KeyedContext{
        ProofContext{std::string(subnet), epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce},
        mesh_key(seed.expose(), subnet, epoch)};
}

// Some received proof of the context's epoch whose tag checks out.
bool matches(const KeyedContext& keyed, const Proofs& received, ProofRole peer) {
    // Entries are picked by epoch, not by position, so the order in which the peer sent them does
    // not matter. The epoch is compared first, which spares computing a tag for an entry that
    // cannot match.
    return std::any_of(received.entries.begin(), received.entries.end(), [&](const ProofEntry& e) {
        return e.epoch == keyed.context.epoch && proof_verify(keyed.context, keyed.key, peer, e.tag);
    });
}

}  // namespace

// Gives one entry per name, in the order of the names; proofs_verify later relies on that order.
std::optional<std::vector<SubnetProofEntry>> proof_entries_build(const std::vector<std::string>& names,
                                                                 const SeedMap& seeds,
                                                                 const proto::NodePublicKey& dialer_key,
                                                                 const proto::NodePublicKey& acceptor_key,
                                                                 const ProofNonce& dialer_nonce,
                                                                 const ProofNonce& acceptor_nonce) {
    std::vector<SubnetProofEntry> entries;
    entries.reserve(names.size());
    for (const auto& name : names) {
        auto it = seeds.find(name);
        // A single name without a seed fails the whole list. Leaving it out would shift the later
        // entries against the proofs received.
        if (it == seeds.end()) return std::nullopt;
        const SubnetSeed& s = *it->second;
        SubnetProofEntry entry{
            name,
            keyed_context(name, s.seed, s.epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce),
            std::nullopt};
        // The previous seed is used with its own epoch but with the same node keys and nonces.
        if (s.previous)
            entry.previous = keyed_context(name, s.previous->seed, s.previous->epoch, dialer_key,
                                           acceptor_key, dialer_nonce, acceptor_nonce);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Sends a tag for the current seed and, if there is one, for the previous seed, so a peer that has
// not yet moved to the new seed can still find a tag for its epoch.
Proofs proofs_make(const SubnetProofEntry& entry, ProofRole own_role) {
    Proofs out;
    out.entries.push_back(
        {entry.current.context.epoch, proof_tag(entry.current.context, entry.current.key, own_role)});
    if (entry.previous)
        out.entries.push_back({entry.previous->context.epoch,
                               proof_tag(entry.previous->context, entry.previous->key, own_role)});
    return out;
}

// Verified means the peer proved our current seed, Stale that it proved only our previous one. Say
// we hold epoch 5 and previously 4: a peer sending a good tag for 4 alone is Stale under AnySeed
// and otherwise Rejected. Seen from that peer, whose current epoch is 4, our second tag matches
// and we are Verified.
ProofVerdict proof_verdict(const SubnetProofEntry& entry, const Proofs& received, ProofRole peer,
                           SeedPolicy policy) {
    if (policy == SeedPolicy::Refuse) return ProofVerdict::Rejected;
    if (matches(entry.current, received, peer)) return ProofVerdict::Verified;
    if (policy == SeedPolicy::AnySeed && entry.previous && matches(*entry.previous, received, peer))
        return ProofVerdict::Stale;
    return ProofVerdict::Rejected;
}

ProofOutcome proofs_verify(const std::vector<SubnetProofEntry>& entries, const std::vector<Proofs>& received,
                           ProofRole peer, const std::function<SeedPolicy(std::string_view)>& policy_of) {
    ProofOutcome outcome;
    // Entries and received proofs are paired by position. If one list is shorter, the rest of the
    // other is ignored and appears nowhere in the outcome.
    for (std::size_t i = 0; i < entries.size() && i < received.size(); ++i) {
        // Without a policy function, every subnet is judged under AnySeed.
        const SeedPolicy policy = policy_of ? policy_of(entries[i].subnet) : SeedPolicy::AnySeed;
        switch (proof_verdict(entries[i], received[i], peer, policy)) {
            case ProofVerdict::Verified:
                outcome.verified.insert(entries[i].subnet);
                break;
            case ProofVerdict::Stale:
                outcome.stale.push_back(entries[i].subnet);
                break;
            case ProofVerdict::Rejected:
                break;
        }
    }
    return outcome;
}

// Three results must be kept apart: the verified names, an empty set when the peer proved only
// previous seeds, and nullopt when it proved nothing. Stale names are not reported when at least
// one subnet was verified.
std::optional<std::set<std::string>> proof_outcome_result(const ProofOutcome& outcome) {
    if (!outcome.verified.empty()) return outcome.verified;
    if (!outcome.stale.empty()) return std::set<std::string>{};
    return std::nullopt;
}

std::vector<std::string> common_subnets(const std::vector<std::string>& offered, const SeedMap& seeds) {
    std::vector<std::string> common;
    for (const auto& name : offered)
        if (seeds.contains(name)) common.push_back(name);
    // Sorting makes the result independent of the order of the offer, and puts repeats side by
    // side, which std::unique needs to remove them. An offer of b, a, b with seeds for both gives
    // a, b.
    std::sort(common.begin(), common.end());
    common.erase(std::unique(common.begin(), common.end()), common.end());
    return common;
}

}  // namespace vyn::net
