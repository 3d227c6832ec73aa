// The link token of a hosted shell: the credential its binary presents back to
// its owner's node, rotated at every launch and retired at every close. Every
// body the owner side hands to the shell is stamped under a key derived from
// the token (the SHA-256 of its text), so a binary started with an older token
// can no longer read or be handed lines. There is no node-wide secret.
//
// The token files in a shell's directory are "link.token" (the current token)
// and "link.token.retired" (the one before it), both 0600. The binary gets the
// token in its spawn command (`{link_token}`, the adapters' contract) and in
// VYN_LINK_TOKEN, the source that keeps it off the process's visible command
// line.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::hubs {

using LinkKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view link_token_file = "link.token";
inline constexpr std::string_view link_token_retired_file = "link.token.retired";
inline constexpr std::string_view link_token_env = "VYN_LINK_TOKEN";
// A token file larger than this holds no token.
inline constexpr std::size_t link_token_file_max_bytes = 4096;

// 16 bytes of the system's secure random source as 32 lower-case hex characters.
std::string link_token_mint();
// The SHA-256 of the text's bytes.
LinkKey link_key_derive(std::string_view token);
// HMAC-SHA-256 of the message under the key, as 64 lower-case hex characters.
std::string hmac_sha256_hex(const LinkKey& key, std::string_view message);
// "<tag> <body>": the body's HMAC under the key, one blank, the body unchanged.
std::string link_stamp(const LinkKey& key, std::string_view body);
// True only for a tag of exactly 64 hex digits whose bytes equal the body's
// HMAC under the key, compared in constant time. Never an error.
bool link_tag_verify(const LinkKey& key, std::string_view body, std::string_view tag);

// The trimmed content of a token file; none when it is missing, unreadable,
// too large or blank.
std::optional<std::string> link_token_file_read(const std::filesystem::path& file);
// The shell's current token ("link.token").
std::optional<std::string> shell_link_token_read(const std::filesystem::path& shell_dir);

struct ShellRef {
    std::string owner;
    std::string shell;
    bool operator==(const ShellRef&) const = default;
};

// The first (owner, shell), owners and shells in name order, whose current
// token equals the presented one. A presented token that is empty, of odd
// length or not hex matches nothing; the comparison takes constant time; a
// retired token never matches.
std::optional<ShellRef> shell_find_by_link_token(const std::filesystem::path& endpoint_root,
                                                 std::string_view token);
// Finds the shell and marks its record "online"; the (owner, shell) only when
// the record was read and written.
std::optional<ShellRef> shell_bind_by_link_token(const std::filesystem::path& endpoint_root,
                                                 std::string_view token);

}  // namespace vyn::hubs
