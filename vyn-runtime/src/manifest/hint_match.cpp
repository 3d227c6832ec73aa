#include "vyn/runtime/manifest/hint.hpp"

namespace vyn::runtime::manifest {

CompiledHint::CompiledHint(const Hint& hint) {
    keywords_.reserve(hint.keywords.size());
    for (const std::string& k : hint.keywords)
        keywords_.emplace_back(k, hint.regex);
}

std::optional<std::size_t> CompiledHint::first_matching_keyword(const proto::PatternSubject& message) const {
    for (std::size_t i = 0; i < keywords_.size(); ++i)
        if (keywords_[i].matches(message)) return i;
    return std::nullopt;
}

std::vector<CompiledHint> compile_hints(const std::vector<Hint>& hints) {
    std::vector<CompiledHint> out;
    out.reserve(hints.size());
    for (const Hint& h : hints)
        out.emplace_back(h);
    return out;
}

std::optional<std::string_view> hint_first_match(const CompiledHint& hint,
                                                 const proto::PatternSubject& message) {
    if (auto i = hint.first_matching_keyword(message)) return std::string_view(hint.keyword(*i));
    return std::nullopt;
}

std::optional<std::string_view> hint_first_match(const Hint& hint, std::string_view message) {
    if (auto i = CompiledHint(hint).first_matching_keyword(proto::PatternSubject(message)))
        return std::string_view(hint.keywords[*i]);
    return std::nullopt;
}

}  // namespace vyn::runtime::manifest
