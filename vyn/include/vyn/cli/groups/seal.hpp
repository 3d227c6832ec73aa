// The seal command group: the subcommands mounted under `vyn seal` (mint a
// seal, enrol the platform authenticator), their records, definitions and
// readers, and the group's table.
#pragma once

#include <optional>
#include <string>

#include "vyn/cli/core/table.hpp"

namespace vyn::cli {

namespace seal_action {
struct Mint {
    std::optional<std::string> minter;
    std::optional<std::string> subnet;
    bool from_shortform = false;  // set by the short-form dispatch, which records the outcome
    bool operator==(const Mint&) const = default;
};
struct EnrollAuthenticator {
    std::optional<std::string> endpoint;
    std::optional<std::string> subnet;
    bool operator==(const EnrollAuthenticator&) const = default;
};

// groups/seal.cpp
void define_mint(Command&);
void define_enroll_authenticator(Command&);
Mint read_mint(FieldReader&);
EnrollAuthenticator read_enroll_authenticator(FieldReader&);
// The seal verbs (sealverb/seal_verbs.hpp).
int run_mint(const Mint&, const Invocation&);
int run_enroll_authenticator(const EnrollAuthenticator&, const Invocation&);

inline constexpr CommandTable table{
    row<Mint>("mint", define_mint, read_mint, run_mint),
    row<EnrollAuthenticator>("enroll-authenticator", define_enroll_authenticator, read_enroll_authenticator,
                             run_enroll_authenticator),
};
}  // namespace seal_action

// The chosen seal subcommand, one alternative per subcommand.
using SealAction = RecordOf<seal_action::table>;

// The record of the subcommand chosen under `vyn seal`.
std::expected<SealAction, ParseError> seal_record_from_matches(Matches&);

namespace command {
struct Seal {
    SealAction action;
};
void define_seal(Command&);
Seal read_seal(FieldReader&);
}  // namespace command

}  // namespace vyn::cli
