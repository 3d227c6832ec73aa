#include "vyn/net/seedproof/seed_share.hpp"

#include "vyn/net/seedproof/payload.hpp"

namespace vyn::net {

std::vector<SeedShareRecord> seed_share_list(const std::vector<std::string>& stale, const SeedMap& seeds) {
    std::vector<SeedShareRecord> out;
    for (const auto& name : stale) {
        auto it = seeds.find(name);
        if (it == seeds.end()) continue;
        const SubnetSeed& s = *it->second;
        out.push_back(SeedShareRecord{name, SecretBuffer(s.seed.expose()), s.epoch});
        if (s.admin_seed)
            out.push_back(SeedShareRecord{std::string(ADMIN_SEED_PREFIX) + name,
                                          SecretBuffer(s.admin_seed->expose()), s.epoch});
    }
    return out;
}

proto::Bytes seed_share_encode(const std::vector<SeedShareRecord>& records) {
    proto::Bytes out;
    payload_put_u32(out, static_cast<std::uint32_t>(records.size()));
    for (const auto& r : records) {
        payload_put_text(out, r.name);
        payload_put_bytes(out, r.seed.expose());
        payload_put_u64(out, r.epoch);
    }
    return out;
}

std::optional<std::vector<SeedShareRecord>> seed_share_decode(std::span<const std::uint8_t> body) {
    PayloadCursor in(body);
    auto count = in.read_u32();
    if (!count) return std::nullopt;
    std::vector<SeedShareRecord> out;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto name = in.read_text();
        auto seed = name ? in.read_bytes() : std::nullopt;
        auto epoch = seed ? in.read_u64() : std::nullopt;
        if (!epoch) return std::nullopt;
        out.push_back(SeedShareRecord{std::move(*name), SecretBuffer(*seed), *epoch});
    }
    if (!in.at_end()) return std::nullopt;
    return out;
}

bool seed_share_apply(const SeedProofHooks& hooks, const SeedShareRecord& record,
                      const std::set<std::string>& verified) {
    std::string_view subnet = record.name;
    const bool admin = subnet.starts_with(ADMIN_SEED_PREFIX);
    if (admin) subnet.remove_prefix(ADMIN_SEED_PREFIX.size());
    if (verified.find(std::string(subnet)) == verified.end()) return false;
    const auto& apply = admin ? hooks.apply_admin_seed : hooks.apply_member_seed;
    return apply && apply(subnet, record.seed.expose(), record.epoch);
}

}  // namespace vyn::net
