#include "vyn/store/dispatchresults/dispatch_results.hpp"

#include <array>

#include "vyn/proto/record_codec.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/document.hpp"
#include "vyn/store/strict_json.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::proto {

template <>
struct ValueCodec<store::DispatchStatus> {
    using S = store::DispatchStatus;

    static void write(Json& out, const S& s) {
        switch (s.kind) {
            case S::Kind::Delivered:
                out = "delivered";
                return;
            case S::Kind::NoPerch:
                out = "no_perch";
                return;
            case S::Kind::SealMinted:
                out = "seal_minted";
                return;
            case S::Kind::NotDelivered:
                out = Json::object();
                out["not_delivered"] = Json::object({{"code", s.code}});
                return;
            case S::Kind::SealRefused:
                out = Json::object();
                out["seal_refused"] = Json::object({{"reason", s.reason}});
                return;
        }
    }

    static RecordError unknown_status() {
        return RecordError::invalid(
            "unknown status, expected one of \"delivered\", \"no_perch\", \"not_delivered\", "
            "\"seal_minted\", "
            "\"seal_refused\"");
    }

    // The one field of a struct variant: {"<name>": v} or [v].
    template <class T, class J>
    static std::expected<T, RecordError> inner_field(const J& body, std::string_view variant,
                                                     std::string_view name) {
        const J* value = nullptr;
        if (body.is_object()) {
            auto it = body.find(name);
            if (it == body.end())
                return std::unexpected(RecordError{
                    RecordError::Kind::Missing, std::string(variant) + "." + std::string(name), {}});
            value = &*it;
        } else if (body.is_array()) {
            if (body.size() != 1)
                return std::unexpected(RecordError::invalid("invalid length, expected struct variant " +
                                                            std::string(variant) + " with 1 element"));
            value = &body[0];
        } else {
            return std::unexpected(RecordError::invalid("expected an object").under(variant));
        }
        auto v = codec::read_value<T>(*value);
        if (!v)
            return std::unexpected(
                std::move(v.error()).under(std::string(variant) + "." + std::string(name)));
        return std::move(*v);
    }

    template <class J>
    static std::expected<S, RecordError> read(const J& in) {
        if (in.is_string()) {
            const auto& word = in.template get_ref<const typename J::string_t&>();
            if (word == "delivered") return S::delivered();
            if (word == "no_perch") return S::no_perch();
            if (word == "seal_minted") return S::seal_minted();
            return std::unexpected(unknown_status());
        }
        if (!in.is_object() || in.size() != 1)
            return std::unexpected(RecordError::invalid("expected a status word or an object with one key"));
        auto it = in.begin();
        if (it.key() == "not_delivered") {
            auto code = inner_field<std::int32_t>(it.value(), "not_delivered", "code");
            if (!code) return std::unexpected(std::move(code.error()));
            return S::not_delivered(*code);
        }
        if (it.key() == "seal_refused") {
            auto reason = inner_field<std::string>(it.value(), "seal_refused", "reason");
            if (!reason) return std::unexpected(std::move(reason.error()));
            return S::seal_refused(std::move(*reason));
        }
        return std::unexpected(unknown_status());
    }
};

template <>
struct Codec<store::DispatchResult> {
    using R = store::DispatchResult;
    static constexpr auto fields = std::tuple{
        field("from", &R::from),
        field("target", &R::target, omitted, default_none),
        field("status", &R::status),
        field("at_ms", &R::at_ms),
    };
};

}  // namespace vyn::proto

namespace vyn::store {

namespace {

constexpr std::string_view file_name = "dispatch-results.jsonl";

}  // namespace

Path dispatch_results_path(const Path& endpoint_dir) {
    return endpoint_dir / file_name;
}

IoResult<std::string> dispatch_result_line(const DispatchResult& result) {
    try {
        return proto::encode_record(result).dump();
    } catch (const proto::Json::exception& e) {
        return std::unexpected(IoError::with_text(std::errc::illegal_byte_sequence, e.what()));
    }
}

std::expected<DispatchResult, std::string> dispatch_result_parse(std::string_view line) {
    auto doc = parse_strict_json<proto::Json>(line);
    if (!doc) return std::unexpected(doc.error().text());
    static const auto names = record_field_names<DispatchResult>();
    auto object = array_as_record(*doc, names, names.size());
    if (!object) return std::unexpected("invalid length, expected struct DispatchResult with 4 elements");
    auto result = proto::decode_record<DispatchResult>(*object);
    if (!result) return std::unexpected(result.error().text());
    return std::move(*result);
}

IoResult<void> dispatch_results_append(const Path& endpoint_dir, std::span<const DispatchResult> results) {
    if (results.empty()) return {};
    if (auto made = create_private_dirs(endpoint_dir); !made) return made;
    auto fd = sys::open_append(dispatch_results_path(endpoint_dir), 0600);
    if (!fd) return std::unexpected(IoError::system(fd.error()));
    for (const auto& result : results) {
        auto line = dispatch_result_line(result);
        if (!line) return std::unexpected(std::move(line.error()));
        *line += '\n';
        // One write per line on an O_APPEND descriptor: a line lands whole at the end.
        if (auto w = sys::write_all(*fd, *line); !w) return std::unexpected(IoError::system(w.error()));
    }
    return {};
}

std::vector<DispatchResult> dispatch_results_read(const Path& endpoint_dir) {
    std::vector<DispatchResult> out;
    auto text = store::read_document(dispatch_results_path(endpoint_dir));
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // A line cut inside a character (a write torn by a crash) costs only
        // itself, not the lines after it.
        if (!proto::is_valid_utf8(line) || proto::is_blank(line)) continue;
        if (auto result = dispatch_result_parse(proto::trim_unicode_white_space(line)))
            out.push_back(std::move(*result));
    }
    return out;
}

}  // namespace vyn::store
