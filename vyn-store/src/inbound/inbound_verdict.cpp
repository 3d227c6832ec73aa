#include "vyn/store/inbound/inbound_verdict.hpp"

#include <array>
#include <utility>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/document.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::store {
namespace {

using Kind = InboundVerdict::Kind;
using Member = std::string InboundVerdict::*;

struct VerdictForm {
    Kind kind;
    std::string_view word;
    std::array<std::pair<std::string_view, Member>, 3> fields;
    std::size_t field_count;
};

// Each variant's tag word and fields, in their written order.
constexpr std::array<VerdictForm, 6> verdict_forms{{
    {Kind::Ok, "ok", {}, 0},
    {Kind::Missing, "missing", {{{"fix", &InboundVerdict::fix}}}, 1},
    {Kind::PathMismatch,
     "path_mismatch",
     {{{"rule_path", &InboundVerdict::rule_path},
       {"running_path", &InboundVerdict::running_path},
       {"fix", &InboundVerdict::fix}}},
     3},
    {Kind::Blocked, "blocked", {{{"firewall", &InboundVerdict::firewall}, {"fix", &InboundVerdict::fix}}}, 2},
    {Kind::Unverified,
     "unverified",
     {{{"firewall", &InboundVerdict::firewall}, {"check", &InboundVerdict::check}}},
     2},
    {Kind::Unknown, "unknown", {}, 0},
}};

const VerdictForm& form_of(Kind kind) {
    for (const auto& form : verdict_forms)
        if (form.kind == kind) return form;
    return verdict_forms.back();
}

}  // namespace
}  // namespace vyn::store

// A verdict is a tagged union: "verdict" holds the word, the variant's
// fields follow it in the same object.
template <>
struct vyn::proto::ValueCodec<vyn::store::InboundVerdict> {
    using V = vyn::store::InboundVerdict;
    static void write(Json& out, const V& v) {
        const auto& form = vyn::store::form_of(v.kind);
        out = Json::object();
        out["verdict"] = std::string(form.word);
        for (std::size_t i = 0; i < form.field_count; ++i)
            out[std::string(form.fields[i].first)] = v.*(form.fields[i].second);
    }
    template <class J>
    static std::expected<V, RecordError> read(const J& in) {
        if (!in.is_object()) return std::unexpected(RecordError::invalid("expected an object"));
        auto tag = in.find("verdict");
        if (tag == in.end()) return std::unexpected(RecordError{RecordError::Kind::Missing, "verdict", {}});
        if (!tag->is_string())
            return std::unexpected(RecordError{RecordError::Kind::Invalid, "verdict", "expected a string"});
        const auto& word = tag->template get_ref<const typename J::string_t&>();
        for (const auto& form : vyn::store::verdict_forms) {
            if (form.word != word) continue;
            V v;
            v.kind = form.kind;
            for (std::size_t i = 0; i < form.field_count; ++i) {
                const auto& [name, member] = form.fields[i];
                auto it = in.find(name);
                if (it == in.end())
                    return std::unexpected(RecordError{RecordError::Kind::Missing, std::string(name), {}});
                if (!it->is_string())
                    return std::unexpected(
                        RecordError{RecordError::Kind::Invalid, std::string(name), "expected a string"});
                v.*member = it->template get<std::string>();
            }
            return v;
        }
        return std::unexpected(RecordError{RecordError::Kind::Invalid, "verdict", "unknown verdict word"});
    }
};

template <>
struct vyn::proto::Codec<vyn::store::InboundRecord> {
    using R = vyn::store::InboundRecord;
    static constexpr auto fields = std::tuple{
        field("binder_pid", &R::binder_pid),
        field("binder_path", &R::binder_path),
        flatten(&R::verdict),
    };
};

namespace vyn::store {

namespace {

// Same length, and equal bytes once A-Z are folded to a-z.
bool ascii_case_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

}  // namespace

InboundVerdict InboundVerdict::missing(std::string fix) {
    InboundVerdict v = of(Kind::Missing);
    v.fix = std::move(fix);
    return v;
}

InboundVerdict InboundVerdict::path_mismatch(std::string rule_path, std::string running_path,
                                             std::string fix) {
    InboundVerdict v = of(Kind::PathMismatch);
    v.rule_path = std::move(rule_path);
    v.running_path = std::move(running_path);
    v.fix = std::move(fix);
    return v;
}

InboundVerdict InboundVerdict::blocked(std::string firewall, std::string fix) {
    InboundVerdict v = of(Kind::Blocked);
    v.firewall = std::move(firewall);
    v.fix = std::move(fix);
    return v;
}

InboundVerdict InboundVerdict::unverified(std::string firewall, std::string check) {
    InboundVerdict v = of(Kind::Unverified);
    v.firewall = std::move(firewall);
    v.check = std::move(check);
    return v;
}

std::string_view inbound_verdict_word(InboundVerdict::Kind kind) {
    return form_of(kind).word;
}

IoResult<Path> inbound_json_path() {
    return inbound_path();
}

InboundVerdict inbound_record_read_at(const Path& file) {
    auto text = store::read_document(file);
    if (!text) return InboundVerdict::unknown();
    auto doc = proto::json_read<proto::Json>(*text);
    if (!doc) return InboundVerdict::unknown();
    auto record = proto::decode_record<InboundRecord>(*doc);
    if (!record) return InboundVerdict::unknown();
    // A verdict is only as fresh as the daemon that found it.
    auto image = sys::process_image_path(record->binder_pid);
    if (!image || !ascii_case_equal(image->string(), record->binder_path)) return InboundVerdict::unknown();
    return std::move(record->verdict);
}

InboundVerdict inbound_verdict_read() {
    auto file = inbound_json_path();
    if (!file) return InboundVerdict::unknown();
    return inbound_record_read_at(*file);
}

std::optional<std::string> inbound_verdict_warning(const InboundVerdict& v) {
    switch (v.kind) {
        case Kind::Ok:
        case Kind::Unknown:
            return std::nullopt;
        case Kind::Missing:
            return "warning: no firewall rule admits inbound UDP to the vyn daemon \u2014 joins/pairing "
                   "toward this "
                   "node may be silently blocked (the NO_SEED_HOLDER shape). Fix:\n  " +
                   v.fix + "\n";
        case Kind::PathMismatch:
            return "warning: the vyn firewall rule admits a DIFFERENT binary than the running daemon, so "
                   "inbound "
                   "UDP is blocked despite the rule existing.\n  rule admits: " +
                   v.rule_path + "\n  daemon runs:  " + v.running_path + "\nFix:\n  " + v.fix + "\n";
        case Kind::Blocked:
            return "warning: " + v.firewall +
                   " is active and does not admit inbound UDP to the port this daemon bound \u2014 "
                   "joins/pairing "
                   "toward this node may be silently blocked. Fix:\n  " +
                   v.fix + "\n";
        case Kind::Unverified:
            return "note: " + v.firewall +
                   " is active and vyn could not read its ruleset (it needs root), so inbound UDP to this "
                   "daemon "
                   "is unverified \u2014 not known blocked, not known open. Check:\n  " +
                   v.check + "\n";
    }
    return std::nullopt;
}

std::string inbound_verdict_json(const InboundVerdict& verdict) {
    proto::Json out;
    proto::ValueCodec<InboundVerdict>::write(out, verdict);
    return out.dump(-1, ' ', false, proto::Json::error_handler_t::replace);
}

std::string inbound_record_text(const InboundRecord& record) {
    return proto::encode_record(record).dump(2, ' ', false, proto::Json::error_handler_t::replace);
}

IoResult<void> inbound_record_write_at(const Path& file, const InboundRecord& record) {
    if (Path dir = file.parent_path(); !dir.empty())
        if (auto made = create_private_dirs(dir); !made) return made;
    return write_atomic(file, inbound_record_text(record));
}

IoResult<void> inbound_record_write(const InboundRecord& record) {
    auto file = inbound_json_path();
    if (!file) return std::unexpected(file.error());
    return inbound_record_write_at(*file, record);
}

}  // namespace vyn::store
