#pragma once
// Two small routines both ceremony drivers call beside the frames: the code
// text a member answers with, and the merge of the roster a Seed frame hands
// over into the joiner's store.

#include <cstdint>
#include <span>
#include <string_view>

#include "vyn/net/pairing/secret.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/store/roster/roster_store.hpp"

namespace vyn::net {

// A 6-digit code text: a password, wiped when it goes away.
class CeremonyCode {
  public:
    explicit CeremonyCode(std::uint32_t code);
    std::string_view text() const {
        return {reinterpret_cast<const char*>(digits_.expose().data()), digits_.expose().size()};
    }
    friend std::ostream& operator<<(std::ostream& os, const CeremonyCode& code) { return os << code.digits_; }

  private:
    SecretBytes<TOTP_DIGITS> digits_;
};

// The time code of the seed at that step, zero-padded to six digits: the
// member passes the joiner's step, and the text is its SPAKE2 password.
CeremonyCode ceremony_code_text(const TotpSeed& seed, std::uint64_t step);

// Merges a received roster into the store, in memory (the caller saves it
// after a successful ceremony): each member, given the subnet's name, is added
// when its (key, subnet) is new and replaces the held one only with a higher
// lease epoch; each tombstone is added unless the subnet already holds one for
// that key.
void apply_seed_roster(store::RosterStore& roster, std::string_view subnet,
                       std::span<const store::RosterEntry> members,
                       std::span<const store::Tombstone> tombstones);

}  // namespace vyn::net
