// Small operations other parts of the system call: the bytes of a presented
// link token, the qualifier fragments of a consent-needed text, and this
// node's subnets with its roster for judging feed records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"
#include "vyn/store/roster/roster_store.hpp"

namespace vyn::daemon::lifecycle {

// Hex digits (either case) in pairs; an odd length or any other character is nothing.
std::optional<std::vector<std::uint8_t>> token_hex_decode(std::string_view text);

// " qual={}" for the request's summary; control characters are escaped.
std::string grant_qual_fragment(std::string_view qualifier);
// " --qualifier {}" for the suggested `vyn grant add` command. The qualifier
// comes from a peer: anything but a plain word is single-quoted so the line
// the user is told to run stays one argument, and control characters are escaped.
std::string grant_qualifier_flag_fragment(std::string_view qualifier);

struct FeedMembership {
    std::vector<std::string> subnets;
    store::RosterStore roster;
};

// Never fails: a missing or unreadable store is an empty one.
FeedMembership feed_membership_load();
FeedMembership feed_membership_load_in(const store::Path& home);

}  // namespace vyn::daemon::lifecycle
