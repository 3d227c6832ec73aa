#include "vyn/proto/json_read.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/proto/plain_json_scan.hpp"

namespace vyn::proto {

namespace {

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
std::string without_tag(std::string_view message) {
    if (auto close = message.find("] "); message.starts_with("[json.exception.") && close != message.npos)
        message.remove_prefix(close + 2);
    return std::string(message);
}

std::string escape_pointer_token(std::string_view token) {
    std::string out;
    for (char c : token) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

// Builds the document as nlohmann's DOM parser does, on a stack of open
// containers rather than by recursion, and stops the parse at the first
// container past the depth bound or at a repeated key the options refuse.
template <class J>
class BoundedBuilder {
  public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    BoundedBuilder(J& root, const JsonReadOptions& options) : root_(root), options_(options) {}

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(number_integer_t v) {
        // Only a token with a minus sign arrives here, so 0 is "-0".
        if (v == 0 && options_.minus_zero_is_float) return put(J(-0.0));
        return put(J(v));
    }
    bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
    bool string(string_t& v) { return put(J(std::move(v))); }
    bool binary(binary_t& v) { return put(J::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(J::object()); }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Frame& top = frames_.back();
        if constexpr (keyed_by_tree) {
            // The object's own tree finds a repeat: no second set of its keys.
            // (try_emplace leaves `k` alone when the key is there already.)
            auto& members = top.value->template get_ref<typename J::object_t&>();
            auto [it, inserted] = members.try_emplace(std::move(k));
            if (!inserted) {
                if (top.refuse_repeats && refused_here(k)) return false;
                report_repeat(k);
                it->second = J();
            }
            top.last_key_ref = &it->first;
            slot_ = &it->second;
        } else {
            // The object's own members find a repeat, as the tree does: no
            // second set of its keys.
            J* held = held_member(top, k);
            if (held && top.watch_repeats) {
                if (top.refuse_repeats && refused_here(k)) return false;
                report_repeat(k);
            }
            if (keeps_last_key()) top.last_key = k;
            slot_ = held ? held : &new_member(top, std::move(k));
        }
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
        error_ = JsonReadError{JsonReadError::Kind::Syntax, without_tag(ex.what()), {}, position, 0};
        return false;
    }

    JsonReadError take_error() { return std::move(error_); }

  private:
    // A repeat of `key` in the innermost object: records the error and says
    // true, unless the options let the later value win there.
    bool refused_here(const string_t& key) {
        std::string where = pointer_of_open_object();
        if (options_.repeat_refused && !options_.repeat_refused(where, key)) return false;
        error_ = JsonReadError{JsonReadError::Kind::DuplicateKey, key, std::move(where), 0, 0};
        return true;
    }

    // A repeat the rules let through, listed when the caller asked for the list.
    void report_repeat(const string_t& key) {
        if (!options_.repeats) return;
        options_.repeats->repeats.push_back({place_of_open_object(), key});
    }

    // nlohmann::json keeps an object's members in a std::map, ordered_json in
    // a vector searched from the front.
    static constexpr bool keyed_by_tree = std::is_same_v<J, nlohmann::json>;

    // Vector-kept objects remember their last key only where a place may be named.
    bool keeps_last_key() const {
        return options_.duplicates == DuplicateKeys::Refused || options_.repeats != nullptr;
    }

    struct Frame {
        J* value;
        bool watch_repeats = false;  // vector-kept objects whose repeats are looked for
        // A vector-kept object past `indexed_from` members: where each key stands in it.
        std::optional<std::unordered_map<string_t, std::size_t>> index;
        string_t last_key;                                 // vector-kept: see keeps_last_key
        bool refuse_repeats = false;
        const string_t* last_key_ref = nullptr;  // tree-kept objects: stable in the map
        // This container's step in the caller's repeat list, once a repeat at
        // or under it needed one; it stays valid while the container is open.
        std::optional<std::size_t> place = std::nullopt;
    };

    // A vector-kept object is searched from the front for each key, which
    // would make a large one cost the square of its size: past this many
    // members its keys are found through an index instead.
    static constexpr std::size_t indexed_from = 32;

    // The member `k` of the innermost (vector-kept) object, none when it has
    // none yet; a repeated key is given the member it already has, as
    // operator[] does.
    J* held_member(Frame& top, const string_t& k) {
        auto& members = top.value->template get_ref<typename J::object_t&>();
        if (!top.index) {
            if (members.size() < indexed_from) {
                for (auto& member : members)
                    if (member.first == k) return &member.second;
                return nullptr;
            }
            top.index.emplace();
            top.index->reserve(members.size() * 2);
            for (std::size_t i = 0; i < members.size(); ++i) top.index->try_emplace(members.begin()[i].first, i);
        }
        auto it = top.index->find(k);
        return it == top.index->end() ? nullptr : &members.begin()[it->second].second;
    }

    // A member the innermost object does not hold yet, added last.
    J& new_member(Frame& top, string_t&& k) {
        auto& members = top.value->template get_ref<typename J::object_t&>();
        if (top.index) top.index->try_emplace(k, members.size());
        members.emplace_back(std::move(k), J());
        return members.back().second;
    }

    J* place(J&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        J& container = *frames_.back().value;
        if (container.is_array()) {
            container.push_back(std::move(v));
            return &container.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool put(J&& v) {
        place(std::move(v));
        return true;
    }

    bool open(J&& v) {
        if (frames_.size() >= options_.max_depth) {
            error_ = JsonReadError{JsonReadError::Kind::TooDeep, {}, {}, 0, options_.max_depth};
            return false;
        }
        const bool object = v.is_object();
        J* where = place(std::move(v));
        Frame frame{where, false, std::nullopt, {}};
        bool refuse = object && (options_.duplicates == DuplicateKeys::Refused ||
                                 (options_.duplicates == DuplicateKeys::RefusedAtTop && frames_.empty()));
        frames_.push_back(std::move(frame));
        if (refuse && !options_.last_wins_in.empty()) {
            const std::string here = pointer_of_open_object();
            for (std::string_view p : options_.last_wins_in)
                if (p == here) refuse = false;
        }
        frames_.back().refuse_repeats = refuse;
        if constexpr (!keyed_by_tree)
            if (object && (refuse || options_.repeats)) frames_.back().watch_repeats = true;
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    // The innermost open object's place in the caller's repeat list: the steps
    // of its open ancestors are added once each, and shared by later repeats.
    std::size_t place_of_open_object() {
        RepeatedKeys& list = *options_.repeats;
        frames_.front().place = RepeatedKeys::root;
        for (std::size_t i = 1; i < frames_.size(); ++i) {
            if (frames_[i].place) continue;
            const Frame& parent = frames_[i - 1];
            RepeatedKeys::Step step{*parent.place, {}, std::nullopt};
            if (parent.value->is_array())
                step.index = parent.value->size() - 1;
            else
                step.key = parent.last_key_ref ? *parent.last_key_ref : parent.last_key;
            list.steps.push_back(std::move(step));
            frames_[i].place = list.steps.size() - 1;
        }
        return *frames_.back().place;
    }

    // Every frame but the innermost contributes the step leading to its child.
    std::string pointer_of_open_object() const {
        std::string out;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& f = frames_[i];
            // Appended piece by piece: "/" + token makes g++ 12 at -O2 warn of a huge memcpy.
            out += '/';
            if (f.value->is_array())
                out += std::to_string(f.value->size() - 1);
            else
                out += escape_pointer_token(f.last_key_ref ? *f.last_key_ref : f.last_key);
        }
        return out;
    }

    J& root_;
    const JsonReadOptions& options_;
    std::vector<Frame> frames_;
    J* slot_ = nullptr;
    JsonReadError error_;
};

}  // namespace

std::vector<const RepeatedKeys::Step*> RepeatedKeys::path(std::size_t object) const {
    std::vector<const Step*> out;
    for (std::size_t at = object; at != root; at = steps[at].parent)
        out.push_back(&steps[at]);
    return {out.rbegin(), out.rend()};
}

std::string RepeatedKeys::pointer(std::size_t object) const {
    std::string out;
    for (const Step* step : path(object)) {
        out += '/';
        out += step->index ? std::to_string(*step->index) : escape_pointer_token(step->key);
    }
    return out;
}

std::string JsonReadError::text() const {
    switch (kind) {
        case Kind::DuplicateKey:
            return fmt::format("duplicate key \"{}\" in {}", detail, where.empty() ? "/" : where);
        case Kind::TooDeep:
            return fmt::format("JSON nested deeper than {} levels", depth);
        case Kind::Syntax:
            break;
    }
    return detail;
}

std::string JsonReadError::text_without_input() const {
    std::string out = text();
    if (kind != Kind::Syntax) return out;
    if (auto excerpt = out.find("; last read: "); excerpt != std::string::npos) out.erase(excerpt);
    return out;
}

template <class J>
std::expected<J, JsonReadError> json_read(std::string_view text, JsonReadOptions options) {
    // nlohmann's lexer takes a NUL byte for the end of the input, so whatever
    // follows one would go unread; JSON text never holds a raw NUL.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(JsonReadError{
            JsonReadError::Kind::Syntax, fmt::format("NUL byte at offset {}", nul), {}, nul, 0});
    // Text our own writers wrote is plain, read without nlohmann's lexer; a
    // text that is not is read again from the start, with the repeats the
    // quick pass listed taken back.
    {
        J root;
        const std::size_t steps = options.repeats ? options.repeats->steps.size() : 0;
        const std::size_t repeats = options.repeats ? options.repeats->repeats.size() : 0;
        BoundedBuilder<J> builder(root, options);
        if (auto plain = plain_json_scan(text, builder)) {
            if (!*plain) return std::unexpected(builder.take_error());
            return root;
        }
        if (options.repeats) {
            options.repeats->steps.resize(steps);
            options.repeats->repeats.resize(repeats);
        }
    }
    J root;
    BoundedBuilder<J> builder(root, options);
    bool ok = false;
    try {
        ok = J::sax_parse(text.begin(), text.end(), &builder, J::input_format_t::json, /*strict=*/true,
                          /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(JsonReadError{JsonReadError::Kind::Syntax, without_tag(e.what()), {}, 0, 0});
    }
    if (!ok) return std::unexpected(builder.take_error());
    return root;
}

template std::expected<nlohmann::json, JsonReadError> json_read<nlohmann::json>(std::string_view,
                                                                                JsonReadOptions);
template std::expected<nlohmann::ordered_json, JsonReadError> json_read<nlohmann::ordered_json>(
    std::string_view, JsonReadOptions);

}  // namespace vyn::proto
