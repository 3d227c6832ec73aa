#pragma once
// The broker socket's protocol table: each kind word declared once, as a type in
// `kind` that names the word, the record it carries and, for a request, the
// answers and events it draws (besides "error", which any request may draw).
// The broker registers a handler by a request's type, a client sends and waits
// by these types, and both build envelopes from them, so no word is spelt
// twice. Records are only declared here (each is defined, with its codec, in
// its own header): this table costs its includers nothing of the codec.
//
// Adding a kind: declare its type in `kind` below and add it to its list
// (`BrokerRequests` or `BrokerAnswers`). Registering, sending or writing a kind
// missing from its list does not compile, and neither does a word used twice.

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vyn::wire {

// The records of the broker socket, each defined in its own header.
struct Hello;
struct ErrorEvent;
struct SpawnReq;
struct Spawned;
struct SpawnConflict;
struct AdapterApplyReq;
struct BringUpReq;
struct BroughtUpReply;
struct BrainRestarted;
struct SealCeremonyReq;
struct SealEnrollReq;
struct SealCeremonyReply;
struct SealCeremonyOpenEvent;
struct SealCeremonyCodeReq;
struct SealCeremonyResultEvent;
struct SubscribeReq;
struct SubscribedReply;
struct UnsubscribeReq;
struct HandTerminalReq;
struct TakeBackReq;
struct HandedBackEvent;
struct SizeEvent;
struct ViewerEvictedEvent;
struct DisplacedEvent;
struct InputReq;
struct ResizeReq;
struct KillReq;
struct TeardownReq;
struct OutputEvent;
struct ExitEvent;
struct AppliedEvent;
struct SessionsReq;
struct SessionsReply;
struct UserInputReport;
struct UserInputReported;
struct InputPathRequest;
struct InputPathReply;
struct EndpointInputReq;
struct EndpointInjected;
struct NetStatusReply;
struct NetReactorDiag;
struct NetDialReq;
struct NetDialed;
struct NetDialSubmitted;
struct NetStreamOpenReq;
struct NetStreamOpened;
struct NetStreamSendReq;
struct NetSent;
struct NetStreamsReply;
struct NetStreamsWaitReq;
struct NetStreamSubscribeReq;
struct NetStreamData;
struct NetStreamEof;
struct NetStreamIdReq;
struct NetStreamRetireReq;
struct NetStreamRemoved;
struct NetStreamOpenerReply;
struct NetStreamAckedReply;
struct NetPresenceSubscribeReq;
struct NetPresenceEvent;
struct PairJoinReq;
struct PairJoinReply;
struct PairMeetReq;
struct MetMember;
struct PairCodeSubmit;
struct BrokerImageReply;
struct CoordinatorImageAnnounce;
struct CoordinatorImageAnnounceReply;
struct CoordinatorImageReply;
struct StallEvictsReply;

// The payload is JSON null: the word carries no record.
struct NoRecord {};
// The payload is passed on as the sender has it, without a record of ours.
struct AnyPayload {};

// A kind word as a template argument.
template <std::size_t N>
struct KindWord {
    char text[N]{};
    consteval KindWord(const char (&word)[N]) {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = word[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

template <class... Kinds>
struct KindList {
    static constexpr std::size_t size = sizeof...(Kinds);
    static constexpr std::array<std::string_view, size> words{Kinds::word...};
    template <class K>
    static constexpr bool contains = (std::same_as<K, Kinds> || ...);
    // The kind's place in the list; only asked of a listed kind.
    template <class K>
    static consteval std::size_t index_of() {
        std::size_t i = 0;
        ((std::same_as<K, Kinds> ? false : (++i, true)) && ...);
        return i;
    }
};

// A word and the record it carries.
template <KindWord W, class R>
struct Message {
    static constexpr std::string_view word = W.view();
    using Record = R;
};

// A request word, its record, and the answers and events it draws.
template <KindWord W, class R, class... Answers>
struct Request : Message<W, R> {
    using Drawn = KindList<Answers...>;
};

namespace kind {

// ---- Words the broker sends: answers and events ----------------------------------------

struct Error : Message<"error", ErrorEvent> {};
struct Spawned : Message<"spawned", wire::Spawned> {};
struct SpawnConflict : Message<"spawn-conflict", wire::SpawnConflict> {};
struct BroughtUp : Message<"brought-up", BroughtUpReply> {};
struct SealCeremonyReply : Message<"seal-ceremony-reply", wire::SealCeremonyReply> {};
struct SealCeremonyOpen : Message<"seal-ceremony-open", SealCeremonyOpenEvent> {};
struct SealCeremonyResult : Message<"seal-ceremony-result", SealCeremonyResultEvent> {};
struct Subscribed : Message<"subscribed", SubscribedReply> {};
struct Size : Message<"size", SizeEvent> {};
struct Output : Message<"output", OutputEvent> {};
struct Exit : Message<"exit", ExitEvent> {};
struct Displaced : Message<"displaced", DisplacedEvent> {};
// The one word with an underscore.
struct ViewerEvicted : Message<"viewer_evicted", ViewerEvictedEvent> {};
struct Applied : Message<"applied", AppliedEvent> {};
struct UserInputPaths : Message<"user-input-paths", InputPathRequest> {};
struct UserInputReported : Message<"user-input-reported", wire::UserInputReported> {};
struct EndpointInjected : Message<"endpoint-injected", wire::EndpointInjected> {};
struct SessionsReply : Message<"sessions-reply", wire::SessionsReply> {};
struct NetStatusReply : Message<"net-status-reply", wire::NetStatusReply> {};
struct NetReactorDiagReply : Message<"net-reactor-diag-reply", wire::NetReactorDiag> {};
struct NetDialed : Message<"net-dialed", wire::NetDialed> {};
// Its payload is not read.
struct NetDialSubmitted : Message<"net-dial-submitted", wire::NetDialSubmitted> {};
struct NetStreamOpened : Message<"net-stream-opened", wire::NetStreamOpened> {};
struct NetSent : Message<"net-sent", wire::NetSent> {};
struct NetStreamsReply : Message<"net-streams-reply", wire::NetStreamsReply> {};
struct NetStreamData : Message<"net-stream-data", wire::NetStreamData> {};
struct NetStreamEof : Message<"net-stream-eof", wire::NetStreamEof> {};
struct NetStreamRetired : Message<"net-stream-retired", NetStreamRemoved> {};
struct NetStreamUnsubscribed : Message<"net-stream-unsubscribed", NetStreamRemoved> {};
struct NetStreamOpenerReply : Message<"net-stream-opener-reply", wire::NetStreamOpenerReply> {};
struct NetStreamAckedReply : Message<"net-stream-acked-reply", wire::NetStreamAckedReply> {};
struct NetPresenceEvent : Message<"net-presence-event", wire::NetPresenceEvent> {};
struct PairJoined : Message<"pair-joined", PairJoinReply> {};
struct MetMember : Message<"met-member", wire::MetMember> {};
struct BrokerImageReply : Message<"broker-image-reply", wire::BrokerImageReply> {};
struct CoordinatorImageReply : Message<"coordinator-image-reply", wire::CoordinatorImageReply> {};
struct CoordinatorImageAnnounceReply
    : Message<"coordinator-image-announce-reply", wire::CoordinatorImageAnnounceReply> {};
struct StallEvictsReply : Message<"stall-evicts-reply", wire::StallEvictsReply> {};
struct BrainRestarted : Message<"brain-restarted", wire::BrainRestarted> {};
struct HandedBack : Message<"handed-back", HandedBackEvent> {};

// ---- Words a client sends: requests -----------------------------------------------------

// A client's first frame, checked by the server frame before any request.
struct Hello : Message<"hello", wire::Hello> {};

// A spawn makes its requester the session's controller, so the session's
// events follow the answer.
struct Spawn : Request<"spawn", SpawnReq, Spawned, Output, Exit, Displaced, UserInputPaths> {};
struct SpawnFresh
    : Request<"spawn-fresh", SpawnReq, Spawned, SpawnConflict, Output, Exit, Displaced, UserInputPaths> {};
struct BringUp : Request<"bring-up", BringUpReq, BroughtUp> {};
struct SealCeremony : Request<"seal-ceremony", SealCeremonyReq, SealCeremonyReply> {};
struct SealEnroll : Request<"seal-enroll", SealEnrollReq, SealCeremonyReply> {};
// Answered through the ceremony's events, or not at all when late.
struct SealCeremonyCode : Request<"seal-ceremony-code", SealCeremonyCodeReq, SealCeremonyResult> {};
struct Subscribe : Request<"subscribe", SubscribeReq, Subscribed, Size, Output, Exit, Displaced,
                           ViewerEvicted, SealCeremonyOpen, UserInputPaths> {};
struct Unsubscribe : Request<"unsubscribe", UnsubscribeReq> {};
// "applied" only for a stamped input that asked for it.
struct Input : Request<"input", InputReq, Applied> {};
struct Resize : Request<"resize", ResizeReq> {};
// The terminal's descriptor comes with the request. Always answered, at the
// hand-over's end, by "handed-back"; "take-back" ends it early.
struct HandTerminal : Request<"hand-terminal", HandTerminalReq, HandedBack> {};
struct TakeBack : Request<"take-back", TakeBackReq, HandedBack> {};
struct Kill : Request<"kill", KillReq> {};
struct SessionTeardown : Request<"session-teardown", TeardownReq> {};
struct AdapterApply : Request<"adapter-apply", AdapterApplyReq, Applied> {};
struct NetStatus : Request<"net-status", NoRecord, NetStatusReply> {};
struct NetReactorDiag : Request<"net-reactor-diag", NoRecord, NetReactorDiagReply> {};
struct BrokerImage : Request<"broker-image", NoRecord, BrokerImageReply> {};
struct CoordinatorImageAnnounce
    : Request<"coordinator-image-announce", wire::CoordinatorImageAnnounce, CoordinatorImageAnnounceReply> {};
struct CoordinatorImage : Request<"coordinator-image", NoRecord, CoordinatorImageReply> {};
struct StallEvicts : Request<"stall-evicts", NoRecord, StallEvictsReply> {};
struct NetDial : Request<"net-dial", NetDialReq, NetDialed> {};
struct NetDialLoopback : Request<"net-dial-loopback", NoRecord, NetDialed> {};
struct NetDialSubmit : Request<"net-dial-submit", NetDialReq, NetDialSubmitted> {};
struct PairJoin : Request<"pair-join", PairJoinReq, PairJoined> {};
struct PairMeet : Request<"pair-meet", PairMeetReq, PairJoined, MetMember> {};
struct PairCodeSubmit : Request<"pair-code-submit", wire::PairCodeSubmit, PairJoined> {};
struct NetStreamOpen : Request<"net-stream-open", NetStreamOpenReq, NetStreamOpened> {};
// "net-sent" only for a stamped send.
struct NetStreamSend : Request<"net-stream-send", NetStreamSendReq, NetSent> {};
struct NetStreams : Request<"net-streams", NoRecord, NetStreamsReply> {};
struct NetStreamsWait : Request<"net-streams-wait", wire::NetStreamsWaitReq, NetStreamsReply> {};
struct NetStreamRetire : Request<"net-stream-retire", NetStreamRetireReq, NetStreamRetired> {};
struct NetStreamOpener : Request<"net-stream-opener", NetStreamIdReq, NetStreamOpenerReply> {};
struct NetStreamAcked : Request<"net-stream-acked", NetStreamIdReq, NetStreamAckedReply> {};
struct Sessions : Request<"sessions", SessionsReq, SessionsReply> {};
struct UserInputReport : Request<"user-input-report", wire::UserInputReport, UserInputReported> {};
// The controller's answer to "user-input-paths"; never answered.
struct UserInputPathsReply : Request<"user-input-paths-reply", InputPathReply> {};
struct EndpointInput : Request<"endpoint-input", EndpointInputReq, EndpointInjected> {};
struct NetStreamSubscribe
    : Request<"net-stream-subscribe", NetStreamSubscribeReq, NetStreamData, NetStreamEof> {};
struct NetStreamUnsubscribe : Request<"net-stream-unsubscribe", NetStreamIdReq, NetStreamUnsubscribed> {};
struct NetPresenceSubscribe : Request<"net-presence-subscribe", NetPresenceSubscribeReq, NetPresenceEvent> {};
struct BrainRestart : Request<"brain-restart", NoRecord, BrainRestarted> {};

}  // namespace kind

// Every request word, in the order the broker matches them.
using BrokerRequests =
    KindList<kind::Spawn, kind::SpawnFresh, kind::BringUp, kind::SealCeremony, kind::SealEnroll,
             kind::SealCeremonyCode, kind::Subscribe, kind::Unsubscribe, kind::Input, kind::Resize,
             kind::Kill, kind::SessionTeardown, kind::AdapterApply, kind::NetStatus, kind::NetReactorDiag,
             kind::BrokerImage, kind::CoordinatorImageAnnounce, kind::CoordinatorImage, kind::StallEvicts,
             kind::NetDial, kind::NetDialLoopback, kind::NetDialSubmit, kind::PairJoin, kind::PairMeet,
             kind::PairCodeSubmit, kind::NetStreamOpen, kind::NetStreamSend, kind::NetStreams,
             kind::NetStreamRetire, kind::NetStreamOpener, kind::Sessions, kind::UserInputReport,
             kind::UserInputPathsReply, kind::EndpointInput, kind::NetStreamSubscribe,
             kind::NetStreamUnsubscribe, kind::NetPresenceSubscribe, kind::NetStreamsWait, kind::HandTerminal,
             kind::TakeBack, kind::BrainRestart, kind::NetStreamAcked>;

// Every word the broker sends.
using BrokerAnswers =
    KindList<kind::Error, kind::Spawned, kind::SpawnConflict, kind::BroughtUp, kind::SealCeremonyReply,
             kind::SealCeremonyOpen, kind::SealCeremonyResult, kind::Subscribed, kind::Size, kind::Output,
             kind::Exit, kind::Displaced, kind::ViewerEvicted, kind::Applied, kind::UserInputPaths,
             kind::UserInputReported, kind::EndpointInjected, kind::SessionsReply, kind::NetStatusReply,
             kind::NetReactorDiagReply, kind::NetDialed, kind::NetDialSubmitted, kind::NetStreamOpened,
             kind::NetSent, kind::NetStreamsReply, kind::NetStreamData, kind::NetStreamEof,
             kind::NetStreamRetired, kind::NetStreamUnsubscribed, kind::NetStreamOpenerReply,
             kind::NetPresenceEvent, kind::PairJoined, kind::MetMember, kind::BrokerImageReply,
             kind::CoordinatorImageReply, kind::CoordinatorImageAnnounceReply, kind::StallEvictsReply,
             kind::BrainRestarted, kind::HandedBack, kind::NetStreamAckedReply>;

template <class K>
concept RequestKind = BrokerRequests::contains<K>;
template <class K>
concept AnswerKind = BrokerAnswers::contains<K>;
// A word either side writes.
template <class K>
concept SocketKind = RequestKind<K> || AnswerKind<K> || std::same_as<K, kind::Hello>;
// A word whose payload is JSON null.
template <class K>
concept RecordlessKind = SocketKind<K> && std::same_as<typename K::Record, NoRecord>;
// A word whose payload is passed on as it is.
template <class K>
concept PassThroughKind = SocketKind<K> && std::same_as<typename K::Record, AnyPayload>;

// Whether the request draws that answer or event (a client waits only for what its request draws).
template <class Request, class Answer>
concept DrawsAnswer = RequestKind<Request> && AnswerKind<Answer> && Request::Drawn::template contains<Answer>;

// The request's place among `BrokerRequests`, where its handler is kept.
template <RequestKind K>
inline constexpr std::size_t request_index = BrokerRequests::index_of<K>();

// The place of a request word, or none for a word that is not one.
constexpr std::optional<std::size_t> request_index_of(std::string_view word) {
    for (std::size_t i = 0; i < BrokerRequests::size; ++i)
        if (BrokerRequests::words[i] == word) return i;
    return std::nullopt;
}

namespace protocol_check {

template <std::size_t N>
consteval bool words_unique(const std::array<std::string_view, N>& words) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (words[i] == words[j]) return false;
    return true;
}

template <std::size_t A, std::size_t B>
consteval std::array<std::string_view, A + B + 1> every_word(const std::array<std::string_view, A>& requests,
                                                             const std::array<std::string_view, B>& answers) {
    std::array<std::string_view, A + B + 1> all{};
    for (std::size_t i = 0; i < A; ++i)
        all[i] = requests[i];
    for (std::size_t i = 0; i < B; ++i)
        all[A + i] = answers[i];
    all[A + B] = kind::Hello::word;
    return all;
}

static_assert(words_unique(every_word(BrokerRequests::words, BrokerAnswers::words)),
              "a kind word of the broker socket is declared twice");

}  // namespace protocol_check

}  // namespace vyn::wire
