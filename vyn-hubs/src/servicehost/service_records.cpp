/*
 * Turns the service records into JSON and back. Two tables pair the latch and outcome enums with
 * their words, the ValueCodec specialisations apply those to single values, and each Codec lists
 * the fields of one record. The templates at the end drive the codecs: service_record_json
 * encodes, service_record_read decodes a payload that is already parsed, and service_record_parse
 * starts from text and also deals with repeated keys. A new record needs both a Codec and a line
 * in the instantiation list.
 */
#include "vyn/hubs/servicehost/service_records.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/proto/record_repeats.hpp"

namespace vyn::hubs::servicehost {

namespace {

// Used in both directions, so a new latch value needs a row here. Without one it would be written
// as "unrecognized" and its word would read back as Unrecognized.
constexpr std::array svc_latch_words{
    std::pair{ServiceLatch::None, std::string_view("none")},
    std::pair{ServiceLatch::GaveUp, std::string_view("gave_up")},
    std::pair{ServiceLatch::StartupFault, std::string_view("startup_fault")},
    std::pair{ServiceLatch::Unrecognized, std::string_view("unrecognized")},
};

// The word goes into the JSON, while display is for log lines such as SERVICE_BOOT. They can be
// changed separately, but a changed word is no longer understood by a peer that knows the old one.
struct SvcOutcomeNames {
    ServiceOutcome outcome;
    std::string_view word;
    std::string_view display;
};
constexpr std::array svc_outcome_names{
    SvcOutcomeNames{ServiceOutcome::Started, "started", "Started"},
    SvcOutcomeNames{ServiceOutcome::AlreadyRunning, "already_running", "AlreadyRunning"},
    SvcOutcomeNames{ServiceOutcome::Held, "held", "Held"},
    SvcOutcomeNames{ServiceOutcome::BindDeferred, "bind_deferred", "BindDeferred"},
    SvcOutcomeNames{ServiceOutcome::Latched, "latched", "Latched"},
    SvcOutcomeNames{ServiceOutcome::StartupFault, "startup_fault", "StartupFault"},
    SvcOutcomeNames{ServiceOutcome::Unrecognized, "unrecognized", "Unrecognized"},
};

}  // namespace

std::string_view service_latch_word(ServiceLatch latch) {
    for (const auto& [value, word] : svc_latch_words)
        if (value == latch) return word;
    return "unrecognized";
}

// Matching is exact and case-sensitive: "gave_up" gives GaveUp, while "GaveUp" gives Unrecognized.
// An unknown word is not an error, so a report from a peer with more latch kinds can still be
// read.
ServiceLatch service_latch_from_word(std::string_view word) {
    // "unrecognized" itself is no word a writer sends: it reads like any other stranger.
    for (const auto& [value, known] : svc_latch_words)
        if (known == word && value != ServiceLatch::Unrecognized) return value;
    return ServiceLatch::Unrecognized;
}

std::string_view service_outcome_word(ServiceOutcome outcome) {
    for (const auto& names : svc_outcome_names)
        if (names.outcome == outcome) return names.word;
    return "unrecognized";
}

// The unknown word itself is not kept. A record read with the outcome "paused" and written again
// would say "unrecognized".
ServiceOutcome service_outcome_from_word(std::string_view word) {
    for (const auto& names : svc_outcome_names)
        if (names.word == word && names.outcome != ServiceOutcome::Unrecognized) return names.outcome;
    return ServiceOutcome::Unrecognized;
}

// Returns a view of a string literal, so it stays valid for the life of the program, as do the
// words above.
std::string_view service_outcome_display(ServiceOutcome outcome) {
    for (const auto& names : svc_outcome_names)
        if (names.outcome == outcome) return names.display;
    return "Unrecognized";
}

}  // namespace vyn::hubs::servicehost

namespace vyn::proto {

namespace svc = vyn::hubs::servicehost;

// The specialisations have to stand before the instantiations at the end, because a template may
// not be specialised after it has been implicitly instantiated for the same type.
template <>
struct ValueCodec<svc::ServiceLatch> {
    static void write(Json& out, const svc::ServiceLatch& latch) {
        out = std::string(svc::service_latch_word(latch));
    }
    template <class J>
    static std::expected<svc::ServiceLatch, RecordError> read(const J& in) {
        // A value of the wrong JSON type is refused, unlike an unknown word. The check must also
        // come before get_ref, which throws on a type mismatch instead of returning an error.
        if (!in.is_string()) return std::unexpected(RecordError::invalid("expected a string"));
        return svc::service_latch_from_word(in.template get_ref<const typename J::string_t&>());
    }
};

template <>
struct ValueCodec<svc::ServiceOutcome> {
    static void write(Json& out, const svc::ServiceOutcome& outcome) {
        out = std::string(svc::service_outcome_word(outcome));
    }
    template <class J>
    static std::expected<svc::ServiceOutcome, RecordError> read(const J& in) {
        if (!in.is_string()) return std::unexpected(RecordError::invalid("expected a string"));
        return svc::service_outcome_from_word(in.template get_ref<const typename J::string_t&>());
    }
};

// The latch is written even when it is None, yet a payload without the key is accepted and reads
// as None. The optional fields are left out when empty; start, for one, is empty for a supervised
// option that the registry scan did not list.
template <>
struct Codec<svc::ServiceStatus> {
    using R = svc::ServiceStatus;
    static constexpr std::string_view expecting = "struct ServiceStatus";
    static constexpr auto fields = std::tuple{
        field("option", &R::option, always, required),
        field("start", &R::start, omitted, default_none),
        field("supervised", &R::supervised, always, required),
        field("held", &R::held, always, required),
        field("latch", &R::latch, always, default_value(svc::ServiceLatch::None)),
        field("detail", &R::detail, omitted, default_none),
        field("advisory", &R::advisory, omitted, default_none),
    };
};

// For an outcome made by reconcile_pass, detail holds the latch's detail or the error text of a
// failed start, and is absent otherwise.
template <>
struct Codec<svc::OptionOutcome> {
    using R = svc::OptionOutcome;
    static constexpr std::string_view expecting = "struct OptionOutcome";
    static constexpr auto fields = std::tuple{
        field("option", &R::option, always, required),
        field("outcome", &R::outcome, always, required),
        field("detail", &R::detail, omitted, default_none),
    };
};

// Without only, the report covers every adapter, because an empty filter matches all names.
template <>
struct Codec<svc::AdapterServiceStatusReq> {
    using R = svc::AdapterServiceStatusReq;
    static constexpr std::string_view expecting = "struct AdapterServiceStatusReq";
    static constexpr auto fields = std::tuple{
        field("only", &R::only, omitted, default_none),
    };
};

// An empty report is still written with its services key, and a payload that lacks the key reads
// as an empty list.
template <>
struct Codec<svc::AdapterServiceStatusReport> {
    using R = svc::AdapterServiceStatusReport;
    static constexpr std::string_view expecting = "struct AdapterServiceStatusReport";
    static constexpr auto fields = std::tuple{
        field("services", &R::services, always, default_empty),
    };
};

// Here the adapter must be given, unlike in the status request: a peer asks for one adapter at a
// time, and the pass over all of them belongs to service_boot_thread.
template <>
struct Codec<svc::AdapterServiceReconcileReq> {
    using R = svc::AdapterServiceReconcileReq;
    static constexpr std::string_view expecting = "struct AdapterServiceReconcileReq";
    static constexpr auto fields = std::tuple{
        field("adapter", &R::adapter, always, required),
    };
};

// The outcomes keep the order of the registry scan. Adapters that are inactive or declare no
// service have no entry, so an empty list is a normal answer.
template <>
struct Codec<svc::AdapterServiceReconciled> {
    using R = svc::AdapterServiceReconciled;
    static constexpr std::string_view expecting = "struct AdapterServiceReconciled";
    static constexpr auto fields = std::tuple{
        field("outcomes", &R::outcomes, always, default_empty),
    };
};

}  // namespace vyn::proto

namespace vyn::hubs::servicehost {

template <class R>
ServiceJson service_record_json(const R& record) {
    return proto::encode_record(record);
}

// The decoding error is reduced to its text, which the connection loop wraps as invalid data
// before it closes.
template <class R>
std::expected<R, std::string> service_record_read(const ServiceJson& payload) {
    auto read = proto::decode_record<R>(payload);
    if (!read) return std::unexpected(read.error().text());
    return std::move(*read);
}

template <class R>
std::expected<R, std::string> service_record_parse(std::string_view text) {
    // A parsed JSON object holds one value per key, so a repeated key can no longer be seen in the
    // document. The repeats are therefore collected during parsing and handed to the decoder along
    // with it.
    proto::RepeatedKeys repeats;
    auto doc = proto::json_read<nlohmann::json>(text, {.repeats = &repeats});
    if (!doc) return std::unexpected(doc.error().text_without_input());
    auto read = proto::decode_value_refusing_repeats<R>(*doc, repeats, proto::RepeatRule::ListedKeys);
    if (!read) return std::unexpected(read.error().text());
    return std::move(*read);
}

// The template bodies live in this source file, so other files can link only against the record
// types instantiated here. A record left out of the list compiles at its call site but fails to
// link.
#define VYN_SERVICE_RECORD(R)                                                          \
    template ServiceJson service_record_json<R>(const R&);                             \
    template std::expected<R, std::string> service_record_read<R>(const ServiceJson&); \
    template std::expected<R, std::string> service_record_parse<R>(std::string_view);

VYN_SERVICE_RECORD(ServiceStatus)
VYN_SERVICE_RECORD(OptionOutcome)
VYN_SERVICE_RECORD(AdapterServiceStatusReq)
VYN_SERVICE_RECORD(AdapterServiceStatusReport)
VYN_SERVICE_RECORD(AdapterServiceReconcileReq)
VYN_SERVICE_RECORD(AdapterServiceReconciled)

#undef VYN_SERVICE_RECORD

}  // namespace vyn::hubs::servicehost
