/*
 * Rebuilds an HTTP answer from the records another node streams back, and turns a fetch that
 * yields none into a status page. A fetch waits for a head, then streams body pieces, then ends;
 * bytes, end of stream, refusal, read error and clock tick may each finish it. The handlers share
 * one state and one deadline, and return what the caller has to pass on from that event: a head,
 * body bytes, an end, or nothing. Once ended, a fetch gives empty outputs. The end then goes to
 * web_fetch_page, which supplies a page only if no head went out.
 */
#include "vyn/net/webmsg/web_fetch.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "vyn/proto/base64.hpp"

namespace vyn::net::webmsg {

namespace {

// RFC 9110 token characters.
bool fetch_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool fetch_header_name_passes(std::string_view name) {
    // The empty check is needed because all_of holds for an empty name.
    return !name.empty() &&
           std::ranges::all_of(name, [](char c) { return fetch_token_char(static_cast<unsigned char>(c)); });
}

bool fetch_header_value_passes(std::string_view value) {
    // CR and LF are among the refused controls, so a value cannot start a new header line. Tab
    // passes, and so do bytes from 0x80 up.
    return std::ranges::none_of(value, [](char ch) {
        // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20
        // without this cast.
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

bool fetch_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// Headers that describe the hop, or the framing: this node's HTTP answer sets
// its own, so the owner's would contradict it (or split it). A cookie from
// another node must not land in this node's origin either.
constexpr std::array fetch_hop_names{
    std::string_view("connection"), std::string_view("keep-alive"), std::string_view("transfer-encoding"),
    std::string_view("upgrade"),    std::string_view("te"),         std::string_view("trailer"),
    std::string_view("proxy-connection"), std::string_view("set-cookie"), std::string_view("set-cookie2"),
};

bool fetch_hop_header(std::string_view name) {
    return std::ranges::any_of(fetch_hop_names,
                               [&](std::string_view hop) { return fetch_iequal(name, hop); });
}

}  // namespace

std::string web_dialed_other_text(std::string_view connected) {
    return "the dialed node is " + std::string(connected) + " rather than the member the label names";
}

std::string web_daemon_refused_text(std::string_view text) {
    return "the daemon refused: " + std::string(text);
}

std::string web_read_failed_text(std::string_view error) {
    return "the daemon's read failed: " + std::string(error);
}

// Builds the whole head or fails with a text that starts with web_head_unbuilt_prefix; a partly
// filtered head is not returned.
std::expected<WebFetchHead, std::string> web_fetch_head(const WebReply& reply) {
    if (reply.status < 100 || reply.status > 599)
        return std::unexpected(std::string(web_head_unbuilt_prefix) + "status " + std::to_string(reply.status));
    WebFetchHead head{reply.status, {}};
    // The extra place is for the policy header added after the loop.
    head.headers.reserve(reply.headers.size() + 1);
    bool length_seen = false;
    for (const WebHeader& header : reply.headers) {
        if (!fetch_header_name_passes(header.name))
            return std::unexpected(std::string(web_head_unbuilt_prefix) + "invalid header name");
        if (!fetch_header_value_passes(header.value))
            return std::unexpected(std::string(web_head_unbuilt_prefix) + "invalid value of header " + header.name);
        // Hop headers are dropped only after their name and value were checked, so a malformed one
        // still fails the head.
        if (fetch_hop_header(header.name)) continue;
        if (fetch_iequal(header.name, "content-length")) {
            // The answer's framing follows it, so it must be one plain number.
            const bool digits = !header.value.empty() && std::ranges::all_of(header.value, [](char c) {
                // Nineteen digits at most keeps the number within 64 unsigned bits:
                // 9999999999999999999 is below 2^64, while some 20-digit numbers are not. An empty
                // value, a sign or a space fails too.
                return c >= '0' && c <= '9';
            }) && header.value.size() <= 19;
            // A second content-length fails the head even if it repeats the same number.
            if (!digits || length_seen)
                return std::unexpected(std::string(web_head_unbuilt_prefix) + "invalid content-length");
            length_seen = true;
        }
        head.headers.push_back(header);
    }
    // Added to every head that is built, so the browser treats the other node's page as sandboxed.
    // A policy sent by the owner stays in the list beside it; browsers enforce several policies
    // together, so the owner's cannot loosen this one.
    head.headers.push_back(WebHeader{"content-security-policy", "sandbox"});
    return head;
}

WebFetch::WebFetch(Clock::time_point start, std::chrono::milliseconds budget, std::size_t line_cap)
    : budget_(budget), deadline_(start + budget), decoder_(line_cap) {}

void WebFetch::end(WebFetchOutput& out, WebFetchEnd::Kind kind, std::string text) {
    // The third value, after_head, is read from state_, so it must be taken before state_ becomes
    // Ended on the next line.
    out.end = WebFetchEnd{kind, std::move(text), state_ == State::Streaming};
    state_ = State::Ended;
}

// True tells the caller to do nothing more, either because the fetch ended earlier (out stays
// empty) or because the deadline has just ended it (out.end is set). A time equal to the deadline
// counts as late.
bool WebFetch::ended_by_clock(Clock::time_point now, WebFetchOutput& out) {
    if (state_ == State::Ended) return true;
    if (now < deadline_) return false;
    end(out, WebFetchEnd::Kind::Failed, std::string(web_fetch_silent_text));
    return true;
}

void WebFetch::take(WebRecord&& record, WebFetchOutput& out) {
    using Kind = WebFetchEnd::Kind;
    // Read once before the visit, so the branches judge the record by the state it arrived in.
    const bool streaming = state_ == State::Streaming;
    std::visit(
        [&](auto&& r) {
            using R = std::remove_cvref_t<decltype(r)>;
            if constexpr (std::is_same_v<R, WebReply>) {
                if (streaming) return;  // a later head changes nothing
                auto head = web_fetch_head(r);
                // A head that cannot be built ends the fetch while still waiting, so after_head is
                // false and web_fetch_page can still give a 502.
                if (!head) {
                    end(out, Kind::Failed, std::move(head.error()));
                    return;
                }
                out.head = std::move(*head);
                state_ = State::Streaming;
            } else if constexpr (std::is_same_v<R, WebChunk>) {
                if (!streaming) return;  // no head yet: nothing to add it to
                auto bytes = proto::b64_decode(r.data_b64);
                if (!bytes) {
                    end(out, Kind::Failed, "undecodable body chunk: " + bytes.error().text());
                    return;
                }
                // Empty chunks are left out, so a piece in out.body has at least one byte.
                if (!bytes->empty()) out.body.push_back(std::move(*bytes));
            } else if constexpr (std::is_same_v<R, WebDone>) {
                if (streaming)
                    end(out, Kind::Complete, {});
                else
                    end(out, Kind::Failed, std::string(web_fetch_no_head_text));
            } else if constexpr (std::is_same_v<R, WebErr>) {
                // A refusal counts as Refused only before the head. After it the status is already
                // out, so the same record becomes a Failed end.
                if (!streaming && r.refused) {
                    end(out, Kind::Refused, std::move(r.message));
                } else {
                    // Trailing whitespace goes because web_fetch_page adds its own newline after
                    // the text.
                    std::string_view message = r.message;
                    while (!message.empty() && std::string_view(" \t\r\n\f\v").find(message.back()) != std::string_view::npos)
                        message.remove_suffix(1);
                    end(out, Kind::Failed, "the node could not serve it: " + std::string(message));
                }
            } else if constexpr (std::is_same_v<R, Web>) {
                // the fetch's own request, echoed: nothing to take
            } else {
                end(out, Kind::Failed, std::string(web_fetch_serve_for_text));
            }
        },
        std::move(record));
}

WebFetchOutput WebFetch::on_data(std::string_view bytes, Clock::time_point now) {
    WebFetchOutput out;
    if (ended_by_clock(now, out)) return out;
    // Any call with bytes restarts the budget, even if they complete no line. The budget thus
    // limits silence and not the whole fetch: with 10 s, bytes at 8 s move the deadline to 18 s.
    deadline_ = now + budget_;
    decoder_.framer().feed(bytes, [&](std::string_view line) {
        // Lines that do not decode are skipped without ending the fetch. One call may take several
        // records, so out can hold a head, body pieces and an end together.
        if (auto record = wire::ndjson_decode_line<WebRecord>(line)) take(std::move(*record), out);
        return state_ != State::Ended;
    });
    return out;
}

WebFetchOutput WebFetch::on_end(Clock::time_point now) {
    WebFetchOutput out;
    // A stream that closes after the done record finds the fetch already ended and reports
    // nothing; closing earlier is a failure.
    if (!ended_by_clock(now, out)) end(out, WebFetchEnd::Kind::Failed, std::string(web_fetch_dropped_text));
    return out;
}

WebFetchOutput WebFetch::on_refused(std::string_view text, Clock::time_point now) {
    WebFetchOutput out;
    if (!ended_by_clock(now, out)) end(out, WebFetchEnd::Kind::Failed, web_daemon_refused_text(text));
    return out;
}

WebFetchOutput WebFetch::on_read_error(std::string_view error, Clock::time_point now) {
    WebFetchOutput out;
    if (!ended_by_clock(now, out)) end(out, WebFetchEnd::Kind::Failed, web_read_failed_text(error));
    return out;
}

WebFetchOutput WebFetch::on_clock(Clock::time_point now) {
    WebFetchOutput out;
    ended_by_clock(now, out);
    return out;
}

// Gives the page to show in place of an answer, or nothing if the fetch completed or its head is
// already out. A refusal becomes 403 with the owner's text, an earlier failure 502 naming the
// node.
std::optional<WebFetchPage> web_fetch_page(const WebFetchEnd& end, std::string_view node) {
    switch (end.kind) {
        case WebFetchEnd::Kind::Complete:
            return std::nullopt;
        case WebFetchEnd::Kind::Refused:
            return WebFetchPage{403, end.text};
        case WebFetchEnd::Kind::Failed:
            break;
    }
    // With the head sent, a 502 could no longer replace its status.
    if (end.after_head) return std::nullopt;
    return WebFetchPage{502, "NODE_UNAVAILABLE: " + std::string(node) + ": " + end.text + "\n"};
}

}  // namespace vyn::net::webmsg
