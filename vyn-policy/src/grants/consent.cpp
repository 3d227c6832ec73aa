#include "vyn/policy/grants/consent.hpp"

#include <string>

namespace vyn::policy::grants {

namespace {

bool consent_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

ConsentAnswer consent_answer(std::string_view text, bool always_offered) {
    while (!text.empty() && consent_is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && consent_is_space(text.back()))
        text.remove_suffix(1);
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (folded == "o" || folded == "once") return ConsentAnswer::Once;
    if (folded == "a" || folded == "always")
        return always_offered ? ConsentAnswer::Always : ConsentAnswer::Deny;
    return ConsentAnswer::Deny;
}

ConsentAnswer consent_answer_apply(GrantStore& store, const GrantRow& asked, ConsentAnswer answer) {
    if (answer == ConsentAnswer::Always)
        grant_store_add(store, asked.capability, asked.agent, asked.node, asked.qualifier);
    return answer;
}

}  // namespace vyn::policy::grants
