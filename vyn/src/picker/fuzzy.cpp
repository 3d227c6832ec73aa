#include "vyn/cli/picker/fuzzy.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "vyn/proto/utf8.hpp"

namespace vyn::cli::picker {

namespace {

constexpr int fuzzy_match_points = 16;
constexpr int fuzzy_start_bonus = 10;
constexpr int fuzzy_word_bonus = 8;
constexpr int fuzzy_run_bonus = 8;
constexpr int fuzzy_gap_open = 3;
constexpr int fuzzy_unreached = std::numeric_limits<int>::min() / 2;

bool fuzzy_word_break(char32_t c) {
    return c == U' ' || c == U'-' || c == U'_' || c == U'.' || c == U'/' || c == U':';
}

int fuzzy_gap_cost(std::size_t gap) {
    return gap == 0 ? 0 : fuzzy_gap_open + static_cast<int>(gap) - 1;
}

}  // namespace

std::u32string fuzzy_fold(std::string_view text) {
    const std::string clean = proto::lossy_utf8(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* folding = icu::Normalizer2::getNFKCCasefoldInstance(status);
    icu::UnicodeString folded = icu::UnicodeString::fromUTF8(clean);
    if (U_SUCCESS(status) && folding != nullptr) {
        icu::UnicodeString out = folding->normalize(folded, status);
        if (U_SUCCESS(status)) folded = out;
    }
    std::u32string result;
    result.reserve(static_cast<std::size_t>(folded.length()));
    for (int32_t i = 0; i < folded.length();) {
        const UChar32 c = folded.char32At(i);
        result.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return result;
}

std::optional<int> fuzzy_score(std::u32string_view pattern, std::u32string_view text) {
    if (pattern.empty()) return 0;
    if (pattern.size() > text.size()) return std::nullopt;
    const std::size_t n = text.size();
    // best[j]: the best score with the pattern so far ending on text[j].
    std::vector<int> best(n, fuzzy_unreached), next(n, fuzzy_unreached);
    auto points_at = [&](std::size_t j) {
        int points = fuzzy_match_points;
        if (j == 0)
            points += fuzzy_start_bonus;
        else if (fuzzy_word_break(text[j - 1]))
            points += fuzzy_word_bonus;
        return points;
    };
    for (std::size_t j = 0; j < n; ++j)
        if (text[j] == pattern[0]) best[j] = points_at(j);
    for (std::size_t i = 1; i < pattern.size(); ++i) {
        std::fill(next.begin(), next.end(), fuzzy_unreached);
        for (std::size_t j = i; j < n; ++j) {
            if (text[j] != pattern[i]) continue;
            int from = fuzzy_unreached;
            for (std::size_t k = i - 1; k < j; ++k) {
                if (best[k] == fuzzy_unreached) continue;
                const int run = k + 1 == j ? fuzzy_run_bonus : 0;
                from = std::max(from, best[k] - fuzzy_gap_cost(j - k - 1) + run);
            }
            if (from != fuzzy_unreached) next[j] = from + points_at(j);
        }
        std::swap(best, next);
    }
    int top = fuzzy_unreached;
    for (int score : best)
        top = std::max(top, score);
    if (top == fuzzy_unreached) return std::nullopt;
    return top;
}

std::optional<int> fuzzy_score(std::string_view pattern, std::string_view text) {
    return fuzzy_score(fuzzy_fold(pattern), fuzzy_fold(text));
}

}  // namespace vyn::cli::picker
