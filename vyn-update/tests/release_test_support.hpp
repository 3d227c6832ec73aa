// Signers made at run time for the release tests: key pairs from fixed seeds
// (so texts are reproducible), wrappers signed over the exact metadata bytes,
// and a built-in table of a generated primary and recovery key. No key of
// these is ever part of the shipped program.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/update/release/release_records.hpp"
#include "vyn/update/release/release_verify.hpp"

namespace vyn::update::testing {

struct Signer {
    std::string id;
    proto::NodeSigningKey key;

    Signer(std::string key_id, std::uint8_t seed_byte) : id(std::move(key_id)), key(seed(seed_byte)) {}

    std::string public_hex() const { return proto::public_key_hex(key.public_key()); }
    std::string sign_hex(std::string_view text) const {
        return proto::hex_encode(
            key.sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    }
    SignedRelease release(const std::string& metadata_json) const {
        return {metadata_json, sign_hex(metadata_json)};
    }
    SignedUpdateSet update_set(const std::string& metadata_json) const {
        return {metadata_json, sign_hex(metadata_json)};
    }

  private:
    static std::array<std::uint8_t, 32> seed(std::uint8_t b) {
        std::array<std::uint8_t, 32> s{};
        s.fill(b);
        return s;
    }
};

// The ids have the forms of the real table's: 16 and 17 characters.
inline const Signer& primary() {
    static const Signer s("vyn-release-main", 1);
    return s;
}
inline const Signer& recovery() {
    static const Signer s("vyn-release-spare", 2);
    return s;
}
inline const Signer& stranger() {
    static const Signer s("vyn-release-other", 3);
    return s;
}

// A table of the generated primary and recovery keys (the texts live as long as the signers).
inline std::vector<BuiltinReleaseKey> builtin_table() {
    static const std::string p = primary().public_hex(), r = recovery().public_hex();
    return {{primary().id, p}, {recovery().id, r}};
}

// Single-release metadata as a signer writes it.
inline std::string release_json(std::string_view key_id, std::uint64_t version = 3,
                                std::uint64_t expires_at_ms = 10'000, std::string_view channel = "stable",
                                std::string_view digest = std::string_view(
                                    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
                                std::uint32_t brain = 1, std::uint32_t abi = 1) {
    return fmt::format(R"({{"version": {}, "channel": "{}", "expires_at_ms": {}, "key_id": "{}", )"
                       R"("artifact_sha256": "{}", "brain_ipc_version": {}, "broker_resource_abi": {}}})",
                       version, channel, expires_at_ms, key_id, digest, brain, abi);
}

// The bytes whose SHA-256 release_json signs by default.
inline std::vector<std::uint8_t> abc() {
    return {'a', 'b', 'c'};
}


// Update-set metadata as a signer writes it: one entry per (triple, digest),
// with the given stamps, and a docs entry when `docs_digest` is not empty.
struct SetEntry {
    std::string triple;
    std::string digest;
    std::uint32_t brain = 1, abi = 1;
};
inline std::string update_set_json(std::string_view key_id, std::uint64_t version,
                                   const std::vector<SetEntry>& entries, std::string_view product_version = "",
                                   std::string_view channel = "stable", std::string_view docs_digest = "",
                                   std::uint64_t expires_at_ms = 4'000'000'000'000) {
    std::string artifacts;
    for (const auto& e : entries) {
        if (!artifacts.empty()) artifacts += ", ";
        artifacts += fmt::format(R"("{}": {{"artifact_sha256": "{}", "brain_ipc_version": {}, )"
                                 R"("broker_resource_abi": {}, "asset_name": "vyn-{}.bin"}})",
                                 e.triple, e.digest, e.brain, e.abi, e.triple);
    }
    std::string docs;
    if (!docs_digest.empty())
        docs = fmt::format(R"(, "docs": {{"asset_name": "docs.tar.gz", "sha256": "{}"}})", docs_digest);
    return fmt::format(R"({{"version": {}, "channel": "{}", "expires_at_ms": {}, "key_id": "{}", )"
                       R"("artifacts": {{{}}}, "product_version": "{}"{}}})",
                       version, channel, expires_at_ms, key_id, artifacts, product_version, docs);
}

}  // namespace vyn::update::testing
