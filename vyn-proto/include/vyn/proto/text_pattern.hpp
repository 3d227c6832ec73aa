#pragma once
// Keyword patterns over free text: a literal compared without regard to case,
// or a regular expression. Adapter hints and monic triggers match with them.
// Patterns come from manifests and other endpoints, so regular expressions run
// on RE2 (time linear in the text, memory bounded by
// limits::text_pattern_program_bytes); a pattern RE2 refuses (a syntax error,
// a look-around or back-reference, a program past the bound) matches nothing.
//
// Compile a pattern once and test it against many texts; a text's lower-cased
// form is made once however many literals test it:
//
//     const TextPattern deploy("(?i)deploy", /*regex=*/true);
//     const PatternSubject message(text);
//     if (deploy.matches(message)) ...

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace vyn::proto {

// A text patterns are tested against. Borrows the text: it must outlive the subject.
class PatternSubject {
  public:
    explicit PatternSubject(std::string_view text) : text_(text) {}
    std::string_view text() const { return text_; }
    // The full lower-casing of the text, made at the first call.
    std::string_view lowered() const;

  private:
    std::string_view text_;
    mutable std::optional<std::string> lowered_;
};

class TextPattern {
  public:
    // `regex` false: a literal, which matches a text holding it as a substring,
    // both lower-cased in full (an empty literal matches every text). `regex`
    // true: a regular expression with no flag added, so case counts unless the
    // pattern says otherwise (`(?i)`); it matches anywhere in the text.
    TextPattern(std::string_view pattern, bool regex);

    const std::string& pattern() const { return pattern_; }
    bool regex() const { return regex_; }
    // False only for a regular expression that did not compile.
    bool usable() const { return !regex_ || compiled_ != nullptr; }

    bool matches(const PatternSubject& subject) const;

  private:
    std::string pattern_;
    std::string lowered_;                       // a literal's lower-cased form
    std::shared_ptr<const re2::RE2> compiled_;  // immutable once built, so copies share it
    bool regex_ = false;
};

// One test of one pattern against one text, compiling the pattern for it.
bool text_pattern_matches(std::string_view pattern, bool regex, std::string_view text);

}  // namespace vyn::proto
