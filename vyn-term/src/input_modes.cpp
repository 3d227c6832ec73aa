#include "vyn/term/input_modes.hpp"

#include <algorithm>
#include <cstdint>

namespace vyn::term {

std::optional<std::size_t> InputModeScan::feed(std::string_view bytes) {
    paste_off_ = false;
    std::size_t held = 0;  // bytes of the last chunk's cut sequence ahead of these
    if (tail_.empty()) {
        if (bytes.find('\x1b') != std::string_view::npos) scan(bytes);
    } else {
        // Only a sequence cut at the last chunk's end costs a copy.
        std::string joined = std::move(tail_);
        tail_.clear();
        held = joined.size();
        joined.append(bytes);
        scan(joined);
    }
    if (!paste_off_ || modes_.bracketed_paste) return std::nullopt;
    // A switch that ends a chunk's cut sequence ends in this chunk.
    return std::max(off_end_, held) - held;
}

void InputModeScan::scan(std::string_view all) {
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] != '\x1b') continue;
        bool incomplete = false;
        const bool off_before = paste_off_;
        paste_off_ = false;
        const std::size_t end = sequence_end(all, i, incomplete);
        if (paste_off_) off_end_ = end;
        paste_off_ = paste_off_ || off_before;
        if (incomplete) {
            if (all.size() - i <= proto::limits::mode_sequence_tail) tail_.assign(all.substr(i));
            return;
        }
        i = end - 1;
    }
}

std::size_t InputModeScan::sequence_end(std::string_view all, std::size_t at, bool& incomplete) {
    std::size_t j = at + 1;
    if (j == all.size()) {
        incomplete = true;
        return j;
    }
    if (all[j] == 'c') {
        modes_ = InputModes{};
        paste_off_ = true;
        return j + 1;
    }
    if (all[j] != '[') return j;
    if (++j == all.size()) {
        incomplete = true;
        return j;
    }
    if (all[j] != '?') return j;
    const std::size_t first = j + 1;
    for (++j; j < all.size() && ((all[j] >= '0' && all[j] <= '9') || all[j] == ';'); ++j) {
    }
    if (j == all.size()) {
        incomplete = true;
        return j;
    }
    if (all[j] != 'h' && all[j] != 'l') return j;
    // Every mode named, in order, once the final byte says whether they are set.
    const bool set = all[j] == 'h';
    std::uint32_t value = 0;
    bool digits = false;
    for (std::size_t k = first; k <= j; ++k) {
        const char c = all[k];
        if (c >= '0' && c <= '9') {
            value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65535);
            digits = true;
            continue;
        }
        if (digits) apply(value, set);
        value = 0;
        digits = false;
    }
    return j + 1;
}

void InputModeScan::apply(unsigned mode, bool set) {
    switch (mode) {
        case 2004:
            modes_.bracketed_paste = set;
            if (!set) paste_off_ = true;
            break;
        case 1000:
        case 1002:
        case 1003:
            modes_.mouse_tracking = set;
            break;
        case 1006:
            modes_.mouse_sgr = set;
            break;
        default:
            break;
    }
}

}  // namespace vyn::term
