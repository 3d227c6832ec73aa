#include "vyn/proto/json_read.hpp"

#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
            auto& members = top.value->template get_ref<typename J::object_t&>();
            auto [it, inserted] = members.try_emplace(std::move(k));
            if (!inserted && top.refuse_repeats && refused_here(k)) return false;
            if (!inserted) it->second = J();
            top.last_key_ref = &it->first;
            slot_ = &it->second;
        } else {
            if (top.keys && !top.keys->insert(k).second && refused_here(k)) return false;
            if (options_.duplicates == DuplicateKeys::Refused) top.last_key = k;
            slot_ = &(*top.value)[std::move(k)];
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

    // nlohmann::json keeps an object's members in a std::map, ordered_json in
    // a vector searched from the front.
    static constexpr bool keyed_by_tree = std::is_same_v<J, nlohmann::json>;

    struct Frame {
        J* value;
        std::optional<std::unordered_set<string_t>> keys;  // objects whose repeats are refused (vector-kept)
        string_t last_key;                                 // only kept when repeats are refused (vector-kept)
        bool refuse_repeats = false;                       // tree-kept objects
        const string_t* last_key_ref = nullptr;            // tree-kept objects: stable in the map
    };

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
        Frame frame{where, std::nullopt, {}};
        bool refuse = object && (options_.duplicates == DuplicateKeys::Refused ||
                                 (options_.duplicates == DuplicateKeys::RefusedAtTop && frames_.empty()));
        frames_.push_back(std::move(frame));
        if (refuse && !options_.last_wins_in.empty()) {
            const std::string here = pointer_of_open_object();
            for (std::string_view p : options_.last_wins_in)
                if (p == here) refuse = false;
        }
        if constexpr (keyed_by_tree)
            frames_.back().refuse_repeats = refuse;
        else if (refuse)
            frames_.back().keys.emplace();
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    // Every frame but the innermost contributes the step leading to its child.
    std::string pointer_of_open_object() const {
        std::string out;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& f = frames_[i];
            if (f.value->is_array())
                out += fmt::format("/{}", f.value->size() - 1);
            else
                out += "/" + escape_pointer_token(f.last_key_ref ? *f.last_key_ref : f.last_key);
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
