#include "vyn/store/strict_json.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vyn/proto/limits.hpp"

namespace vyn::store {

namespace {

// Builds the document like nlohmann's DOM parser does, but keeps the keys of
// every open object so that a repeat stops the parse.
template <class Json>
class StrictDomBuilder {
  public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    StrictDomBuilder(Json& root, std::span<const std::string_view> last_wins_in)
        : root_(root), last_wins_in_(last_wins_in) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Frame& top = frames_.back();
        if (!top.keys.insert(k).second) {
            std::string where = pointer_of_open_object();
            if (std::find(last_wins_in_.begin(), last_wins_in_.end(), where) == last_wins_in_.end()) {
                error_ = StrictJsonError{StrictJsonError::Kind::DuplicateKey, k, std::move(where)};
                return false;
            }
        }
        top.last_key = k;
        slot_ = &(*top.value)[k];
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        std::string_view message = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, ..." -> "parse error at line 1, ..."
        if (auto close = message.find("] ");
            message.starts_with("[json.exception.") && close != message.npos) {
            message.remove_prefix(close + 2);
        }
        error_ = StrictJsonError{StrictJsonError::Kind::Syntax, std::string(message), {}};
        return false;
    }

    StrictJsonError take_error() { return std::move(error_); }

  private:
    struct Frame {
        Json* value;
        std::unordered_set<string_t> keys;  // objects only
        string_t last_key;
    };

    Json* place(Json&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& container = *frames_.back().value;
        if (container.is_array()) {
            container.push_back(std::move(v));
            return &container.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }

    bool open(Json&& v) {
        if (frames_.size() >= proto::limits::json_depth) {
            error_ = StrictJsonError{StrictJsonError::Kind::TooDeep, {}, pointer_of_open_value()};
            return false;
        }
        Json* where = place(std::move(v));
        frames_.push_back(Frame{where, {}, {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    static std::string escape_pointer_token(std::string_view token) {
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

    // Every frame but the innermost contributes the step leading to its child.
    std::string pointer_of_open_object() const {
        std::string out;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& f = frames_[i];
            if (f.value->is_array())
                out += fmt::format("/{}", f.value->size() - 1);
            else
                out += "/" + escape_pointer_token(f.last_key);
        }
        return out;
    }

    // Where a value opened now would go: the open object's pointer and one more step.
    std::string pointer_of_open_value() const {
        if (frames_.empty()) return {};
        std::string out = pointer_of_open_object();
        const Frame& top = frames_.back();
        if (top.value->is_array())
            out += fmt::format("/{}", top.value->size());
        else
            out += "/" + escape_pointer_token(top.last_key);
        return out;
    }

    Json& root_;
    std::span<const std::string_view> last_wins_in_;
    std::vector<Frame> frames_;
    Json* slot_ = nullptr;
    StrictJsonError error_;
};

}  // namespace

std::string StrictJsonError::text() const {
    switch (kind) {
        case Kind::DuplicateKey:
            return fmt::format("duplicate key \"{}\" in {}", detail, where.empty() ? "/" : where);
        case Kind::TooDeep:
            return fmt::format("nested deeper than {} levels at {}", proto::limits::json_depth, where);
        case Kind::Syntax:
            break;
    }
    return detail;
}

template <class Json>
std::expected<Json, StrictJsonError> parse_strict_json(std::string_view text,
                                                       std::span<const std::string_view> last_wins_in) {
    Json root;
    StrictDomBuilder<Json> builder(root, last_wins_in);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return std::unexpected(builder.take_error());
    return root;
}

template std::expected<nlohmann::json, StrictJsonError> parse_strict_json<nlohmann::json>(
    std::string_view, std::span<const std::string_view>);
template std::expected<nlohmann::ordered_json, StrictJsonError> parse_strict_json<nlohmann::ordered_json>(
    std::string_view, std::span<const std::string_view>);

std::expected<Json, StrictJsonError> parse_stored_json(std::string_view text,
                                                       std::span<const std::string_view> last_wins_in) {
    // The parser would skip a byte-order mark; a record that starts with one is not JSON.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(
            StrictJsonError{StrictJsonError::Kind::Syntax, "starts with a byte-order mark", {}});
    return parse_strict_json<Json>(text, last_wins_in);
}

std::optional<Json> parse_json_strict(std::string_view text, std::span<const std::string_view> last_wins_in) {
    auto doc = parse_stored_json(text, last_wins_in);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

std::optional<Json> array_as_record(const Json& value, const std::vector<std::string_view>& names,
                                    std::size_t min_values) {
    if (!value.is_array()) return value;
    if (value.size() < min_values || value.size() > names.size()) return std::nullopt;
    Json object = Json::object();
    for (std::size_t i = 0; i < value.size(); ++i)
        object[std::string(names[i])] = value[i];
    return object;
}

}  // namespace vyn::store
