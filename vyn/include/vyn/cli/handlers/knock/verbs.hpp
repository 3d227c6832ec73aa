// The verbs that answer knocks and mint invite codes: `vyn knock list`,
// `deny`, `approve` and `new-code`. Each reads or changes the knock store in
// one locked update, so a verb that refuses changes nothing.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/handlers/knock/pieces.hpp"

namespace vyn::cli::knockcmd {

// One inbox: `--for`, else the calling agent's endpoint.
int knock_list_command(const std::optional<std::string>& for_endpoint, bool json);
// Refuses one pending knock; nothing is sent and no rule is written.
int knock_deny_command(std::string_view id);

struct NewCodeRequest {
    std::optional<std::string> surfaces;
    bool for_node = false;
    bool admit_node = false;
    std::vector<std::string> subnet;
    std::optional<std::string> monic;
};
int knock_new_code_command(const NewCodeRequest& request);

// The subnets to seal a code to: every member subnet without `--subnet`,
// else the wanted ones, each of which must be a member; sorted, no repeats.
std::expected<std::vector<std::string>, std::string> seal_subnets_resolve(const std::vector<std::string>& members,
                                                                          const std::vector<std::string>& wanted);
// Every surface (empty), or any surface that binds no single sender.
bool grant_reaches_past_sender(const std::vector<std::string>& surfaces);
// The sealed text when there is one, else the stored code.
std::string code_display_text(const std::optional<std::string>& sealed, std::string_view code);

// ---- approve ----

// A grant rule and the words that report it.
struct GrantRule {
    policy::access::AccessRule rule;
    std::string words;
    bool operator==(const GrantRule&) const = default;
};
// At most two: the single-sender surfaces to the knocker (or, for a knock made
// as the humans at a machine, to that machine's humans), the rest, or every
// surface, to the knocker's machine.
std::vector<GrantRule> knock_grant_rules(const policy::knock::Knock& knock, const std::vector<std::string>& grant);

// The peer a note about the knocker is kept under, or the MONIC_NOT_AN_ENDPOINT line.
std::expected<std::string, std::string> monic_peer_check(std::string_view knocker, bool as_user);
std::string monic_replace_command_text(std::string_view peer);
std::vector<std::string> reach_direction_lines(bool two_way, std::string_view knocker, std::string_view target,
                                               const std::vector<std::string>& requested);
std::string knock_back_command_text(std::string_view knocker, const std::vector<std::string>& surfaces);
std::string reverse_opened_line(std::string_view knocker);

// What the knocker's node made of the answer.
struct AnswerResult {
    enum class Kind { Applied, Ignored, NoAnswer, TimedOut, Failed } kind = Kind::Failed;
    std::string node;  // NoAnswer, TimedOut
    std::string text;  // Failed
};
std::string answer_receipt_undelivered_text(std::string_view knocker, const AnswerResult& result);

// What approval reaches beyond this process, replaceable in tests.
struct ApproveEnv {
    std::function<KnockAnswerer()> answerer = knock_answerer_of_process;
    std::function<std::string()> local_node_id = knockcmd::local_node_id;
    // Posts the knocker's notice: (knocker, target, knocker's node, text).
    std::function<std::expected<void, std::string>(std::string_view, std::string_view, std::string_view,
                                                   std::string_view)>
        notice_post;
    // Sends the answer to the knocker's node: (node, knock id, answerer, granted).
    std::function<AnswerResult(std::string_view, std::string_view, std::string_view, bool)> answer_send;
};
ApproveEnv approve_env_of_process();

struct ApproveRequest {
    std::string id;
    std::optional<std::string> surfaces;
    bool approve_requested = false;
    bool admit_node = false;
    std::optional<std::string> monic;
};
int knock_approve_command(const ApproveRequest& request, const ApproveEnv& env);

}  // namespace vyn::cli::knockcmd
