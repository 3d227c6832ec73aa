#pragma once
// Seed sharing, the last step of the seed-proof stream: for each subnet in
// which the peer proved only the previous seed (it missed a rotation), a side
// sends its current member seed and, when it holds one, the subnet's admin
// seed; the receiver adopts them only for subnets it verified the sender in,
// and only when they are newer. The next connection then proves with the
// current seed. The steps run inside the exchange; storing is the hooks'.
//
// Payload: record count u32, then per record name (text), seed (bytes) and
// epoch (u64). An admin seed travels under "admin:" + the subnet's name, with
// the epoch of the subnet's current member seed, right after the member seed.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/pairing/secret.hpp"
#include "vyn/net/seedproof/seed_proof.hpp"

namespace vyn::net {

inline constexpr std::string_view ADMIN_SEED_PREFIX = "admin:";

struct SeedShareRecord {
    std::string name;
    SecretBuffer seed;  // any length as read; only 20 bytes are ever stored
    std::uint64_t epoch = 0;
};

// For each stale name with a seed, in order: its current seed, then its
// admin seed when there is one. Names without a seed are skipped.
std::vector<SeedShareRecord> seed_share_list(const std::vector<std::string>& stale, const SeedMap& seeds);
proto::Bytes seed_share_encode(const std::vector<SeedShareRecord>& records);
// Nothing for a short body, bytes left over or a name that is not UTF-8.
std::optional<std::vector<SeedShareRecord>> seed_share_decode(std::span<const std::uint8_t> body);
// Routes one received record to apply_member_seed or apply_admin_seed, when
// its subnet was verified in this exchange; true when the hook stored it.
bool seed_share_apply(const SeedProofHooks& hooks, const SeedShareRecord& record,
                      const std::set<std::string>& verified);

}  // namespace vyn::net
