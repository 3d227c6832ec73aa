#pragma once
// The asking side of a web fetch: fed the stream's events by the web proxy's
// worker, it reads the owner's records through the peer line decoder, checks
// the reply head before it can reach the HTTP answer, and hands out the head,
// the body's pieces and how the fetch ended. A plain state machine with the
// clock passed in, so a test drives it with a fake one:
//
//     WebFetch fetch("nodeb", now);
//     auto out = fetch.on_data(bytes, now);   // or on_end / on_refused / on_read_error / on_clock
//     ... out.head, out.body, out.end ...
//     if (out.end) if (auto page = web_fetch_page(*out.end, "nodeb")) ... 403 or 502 ...
//
// The deadline starts again with every chunk of data. Nothing is read after
// the record that ends the fetch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/webmsg/web_records.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::webmsg {

// The head of the HTTP answer, as it passed the asker's check.
struct WebFetchHead {
    std::uint16_t status = 0;
    std::vector<WebHeader> headers;
    bool operator==(const WebFetchHead&) const = default;
};

struct WebFetchEnd {
    enum class Kind {
        Complete,  // WebDone after the head: the body is whole
        Refused,   // the owner's access rules refused before the head: a 403 with `text`
        Failed,    // `text` is the reason
    } kind = Kind::Failed;
    std::string text;
    bool after_head = false;  // Failed: the head went out, so the answer is cut off
    bool operator==(const WebFetchEnd&) const = default;
};

// What one event gave, in this order: the head, body pieces, the end.
struct WebFetchOutput {
    std::optional<WebFetchHead> head;
    std::vector<std::string> body;
    std::optional<WebFetchEnd> end;
};

// The failure texts of the fetch.
inline constexpr std::string_view web_fetch_no_head_text = "the node finished without a reply head";
inline constexpr std::string_view web_fetch_serve_for_text =
    "the node answered a serve-for record on a fetch stream";
inline constexpr std::string_view web_fetch_dropped_text = "the node dropped the stream without answering";
inline constexpr std::string_view web_fetch_silent_text =
    "the node never answered within the deadline (it may run a version without cross-node serving)";
std::string web_dialed_other_text(std::string_view connected);  // "the dialed node is <id> rather than ..."
std::string web_daemon_refused_text(std::string_view text);     // "the daemon refused: <text>"
std::string web_read_failed_text(std::string_view error);       // "the daemon's read failed: <error>"

// The owner's head as the HTTP answer may carry it, or why it cannot be
// built ("the owner's reply head does not build: ..."): a status outside
// 100-599, a header name that is no token, a value with a control character
// other than tab, a content-length that is not one plain number. Hop-by-hop
// headers and cookies are dropped; a content-length stays, and the answer's
// framing holds the body to it; `content-security-policy: sandbox` is added,
// as every page proxied from another node carries it.
inline constexpr std::string_view web_head_unbuilt_prefix = "the owner's reply head does not build: ";
std::expected<WebFetchHead, std::string> web_fetch_head(const WebReply& reply);

class WebFetch {
  public:
    using Clock = std::chrono::steady_clock;
    enum class State { WaitingHead, Streaming, Ended };

    WebFetch(Clock::time_point start, std::chrono::milliseconds budget = proto::limits::web_read_deadline,
             std::size_t line_cap = proto::limits::peer_line_bytes);

    // A call at or past the deadline ends the fetch as silent first; a call
    // after the end gives nothing.
    WebFetchOutput on_data(std::string_view bytes, Clock::time_point now);
    WebFetchOutput on_end(Clock::time_point now);                             // the stream ended
    WebFetchOutput on_refused(std::string_view text, Clock::time_point now);  // the broker answered an error
    WebFetchOutput on_read_error(std::string_view error, Clock::time_point now);  // any other read error
    WebFetchOutput on_clock(Clock::time_point now);

    State state() const { return state_; }
    Clock::time_point deadline() const { return deadline_; }
    std::size_t buffered() const { return decoder_.buffered(); }

  private:
    bool ended_by_clock(Clock::time_point now, WebFetchOutput& out);
    void end(WebFetchOutput& out, WebFetchEnd::Kind kind, std::string text);
    void take(WebRecord&& record, WebFetchOutput& out);

    std::chrono::milliseconds budget_;
    Clock::time_point deadline_;
    State state_ = State::WaitingHead;
    wire::NdjsonDecoder<WebRecord> decoder_;
};

// The page of a fetch that ended before its head: 403 with the owner's text
// for a refusal, 502 "NODE_UNAVAILABLE: <node>: <reason>" and a line feed for
// any other failure. None for a complete fetch or one cut off after its head.
struct WebFetchPage {
    std::uint16_t status = 0;
    std::string body;  // plain text
    bool operator==(const WebFetchPage&) const = default;
};
std::optional<WebFetchPage> web_fetch_page(const WebFetchEnd& end, std::string_view node);

}  // namespace vyn::net::webmsg
