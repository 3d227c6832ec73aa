#pragma once
// One `[[hints]]` entry: a keyword hint shown at most once per session, and the
// test of its keywords against a user's message. The manifest keeps the entries
// in the order written: callers walk them in that order, pass over the ones
// already shown in the session, and show the first that matches.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/proto/text_pattern.hpp"
#include "vyn/runtime/manifest/value.hpp"

namespace vyn::runtime::manifest {

struct Hint {
    std::vector<std::string> keywords;  // literal, case-blind substrings, or patterns with `regex`
    std::string text;                   // surfaced to the agent when a keyword matches
    bool regex = false;

    friend bool operator==(const Hint&, const Hint&) = default;
};

// `text` is required; in the array form it stands second.
Read<Hint> read_hint(const Value& v);

// A hint with its keywords compiled: regular expressions built once, literals
// lower-cased once. Build one per hint when the manifest is loaded and test
// every message against it; nothing is compiled per message.
class CompiledHint {
  public:
    explicit CompiledHint(const Hint& hint);

    // The position of the first keyword, in written order, that matches.
    std::optional<std::size_t> first_matching_keyword(const proto::PatternSubject& message) const;
    const std::string& keyword(std::size_t i) const { return keywords_[i].pattern(); }

  private:
    std::vector<proto::TextPattern> keywords_;
};

// The manifest's hints compiled, in their order.
std::vector<CompiledHint> compile_hints(const std::vector<Hint>& hints);

// The first keyword of the hint that matches the message, or none; a hint
// without keywords never matches. Literals match as case-blind substrings (an
// empty literal matches every message); with `regex` each keyword is a regular
// expression, case-sensitive unless it says otherwise, and one that does not
// compile matches nothing. The keyword refers into `hint`.
std::optional<std::string_view> hint_first_match(const CompiledHint& hint,
                                                 const proto::PatternSubject& message);

// The same for one message, compiling the hint's keywords for this call alone.
std::optional<std::string_view> hint_first_match(const Hint& hint, std::string_view message);

}  // namespace vyn::runtime::manifest
