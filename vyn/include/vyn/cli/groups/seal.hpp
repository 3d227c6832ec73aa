// The seal command group: the subcommands mounted under `vyn seal` (mint a
// seal, enrol the platform authenticator), their records, field
// tables, and the group's table.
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
    static constexpr auto fields() {
        return std::tuple{
            field("minter", &Mint::minter),
            field("subnet", &Mint::subnet),
            field("from_shortform", &Mint::from_shortform),
        };
    }
    bool operator==(const Mint&) const = default;
};
struct EnrollAuthenticator {
    std::optional<std::string> endpoint;
    std::optional<std::string> subnet;
    static constexpr auto fields() {
        return std::tuple{
            field("endpoint", &EnrollAuthenticator::endpoint),
            field("subnet", &EnrollAuthenticator::subnet),
        };
    }
    bool operator==(const EnrollAuthenticator&) const = default;
};

// groups/seal.cpp
void define_mint(Command&);
void define_enroll_authenticator(Command&);
// The seal verbs (sealverb/seal_verbs.hpp).
int run_mint(const Mint&, const Invocation&);
int run_enroll_authenticator(const EnrollAuthenticator&, const Invocation&);

inline constexpr CommandTable table{
    row<Mint>("mint", define_mint, run_mint),
    row<EnrollAuthenticator>("enroll-authenticator", define_enroll_authenticator, run_enroll_authenticator),
};
}  // namespace seal_action

// The chosen seal subcommand, one alternative per subcommand.
using SealAction = RecordOf<seal_action::table>;

// The record of the subcommand chosen under `vyn seal`.
std::expected<SealAction, ParseError> seal_record_from_matches(Matches&);

namespace command {
struct Seal {
    SealAction action;
    static constexpr auto fields() { return std::tuple{subgroup(&Seal::action, seal_action::table)}; }
};
void define_seal(Command&);
}  // namespace command

}  // namespace vyn::cli
