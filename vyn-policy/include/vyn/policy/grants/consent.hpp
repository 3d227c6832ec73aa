// A person's answer to a consent question, and what it does to the grant
// store: "always" becomes a standing grant row, "once" and "deny" change
// nothing. The caller saves the store after an "always".
#pragma once

#include <string_view>

#include "vyn/policy/grants/grant_store.hpp"

namespace vyn::policy::grants {

enum class ConsentAnswer { Once, Always, Deny };

// Trimmed and folded to ASCII lower case: "o"/"once" is once, "a"/"always"
// is always when it was offered (else deny), anything else (empty too) deny.
ConsentAnswer consent_answer(std::string_view text, bool always_offered);

// Applies the answer to the store in memory and gives it back. Always adds
// the asked row unless a row already admits it.
ConsentAnswer consent_answer_apply(GrantStore& store, const GrantRow& asked, ConsentAnswer answer);

}  // namespace vyn::policy::grants
