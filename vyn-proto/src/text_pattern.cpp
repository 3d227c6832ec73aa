/*
 * Matches a text against a pattern that is either a plain substring, compared in full lower case,
 * or an RE2 regular expression. The pattern is prepared once in the constructor and can then be
 * tried on many subjects.
 */
#include "vyn/proto/text_pattern.hpp"

#include <re2/re2.h>

#include "vyn/proto/limits.hpp"
#include "vyn/proto/lower_case.hpp"

namespace vyn::proto {

// The lowered text is made on the first call and kept, so several patterns share the work. The
// returned view points into this subject.
std::string_view PatternSubject::lowered() const {
    if (!lowered_) lowered_ = full_lower_case(text_);
    return *lowered_;
}

TextPattern::TextPattern(std::string_view pattern, bool regex) : pattern_(pattern), regex_(regex) {
    if (!regex_) {
        lowered_ = full_lower_case(pattern_);
        return;
    }
    RE2::Options options;
    options.set_log_errors(false);  // a pattern that does not compile is a non-match, not a diagnostic
    options.set_max_mem(static_cast<int64_t>(limits::text_pattern_program_bytes));
    auto re = std::make_shared<const RE2>(pattern_, options);
    if (re->ok()) compiled_ = std::move(re);
}

bool TextPattern::matches(const PatternSubject& subject) const {
    if (!regex_) return subject.lowered().find(lowered_) != std::string_view::npos;
    if (!compiled_) return false;
    const std::string_view text = subject.text();
    // The regular expression sees the text as written, so case counts unless the pattern says
    // otherwise, and a match anywhere is enough.
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *compiled_);
}

bool text_pattern_matches(std::string_view pattern, bool regex, std::string_view text) {
    return TextPattern(pattern, regex).matches(PatternSubject(text));
}

}  // namespace vyn::proto
