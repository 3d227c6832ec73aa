// Builders of the knock tests: a knock, a code and a pre-authorisation in one
// line each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vyn/policy/knock/knock_ops.hpp"
#include "vyn/policy/knock/knock_records.hpp"

namespace vyn::policy::knock::testing {

// A pending endpoint-tier knock from alice@n-a to bob, filed at `now`.
inline Knock knock(std::string id, std::uint64_t now = 1'000, std::string knocker = "alice",
                   std::string target = "bob", std::string knocker_node = "n-a") {
    return knock_new(std::move(id), std::move(knocker), std::move(knocker_node), std::move(target),
                     TargetTier::Endpoint, {"MSG"}, false, false, now);
}

// An unspent legacy code for bob, lapsing at `expires_ms`.
inline KnockCode code(std::string secret, std::uint64_t expires_ms = 10'000,
                      std::vector<std::string> surfaces = {}) {
    KnockCode c;
    c.code = std::move(secret);
    c.target = "bob";
    c.surfaces = std::move(surfaces);
    c.created_ms = 1;
    c.expires_ms = expires_ms;
    return c;
}

inline MutualPreAuth pre_auth(PreAuthKey kind, std::string key_id, std::string owner,
                              std::string subject = "", std::string answerer_node = "",
                              PreAuthSide side = PreAuthSide::OpensOwnSide) {
    MutualPreAuth p;
    p.kind = kind;
    p.key_id = std::move(key_id);
    p.owner = std::move(owner);
    p.subject = std::move(subject);
    p.answerer_node = std::move(answerer_node);
    p.side = side;
    return p;
}

}  // namespace vyn::policy::knock::testing
