/*
 * Gathers the answer to one serve-for request from arriving bytes, a refusal, a read error or a
 * clock tick, and settles it as one ServeForResult. Each handler first goes through
 * settle_if_late, so a result already held is returned unchanged. An ask at or past its deadline
 * settles as Unanswered, even if the bytes handed in at that moment hold the reply. Data does not
 * move the deadline here.
 */
#include "vyn/net/webmsg/serve_for_ask.hpp"

#include <utility>

#include "vyn/net/webmsg/web_fetch.hpp"

namespace vyn::net::webmsg {

bool ServeForAsk::settle_if_late(Clock::time_point now) {
    if (result_) return true;
    if (now < deadline_) return false;
    result_.emplace(ServeForResult{ServeForResult::Kind::Unanswered, std::nullopt, {}, false});
    return true;
}

const std::optional<ServeForResult>& ServeForAsk::on_data(std::string_view bytes, Clock::time_point now) {
    if (settle_if_late(now)) return result_;
    using Kind = ServeForResult::Kind;
    // A line that does not decode as a WebRecord is passed over like the echoed request, so the
    // wait goes on.
    decoder_.framer().feed(bytes, [&](std::string_view line) {
        auto record = wire::ndjson_decode_line<WebRecord>(line);
        if (!record || std::holds_alternative<ServeFor>(*record)) return true;  // its own request: skipped
        if (auto* reply = std::get_if<ServeForReply>(&*record))
            result_.emplace(ServeForResult{Kind::Served, std::move(*reply), {}, false});
        else if (auto* err = std::get_if<WebErr>(&*record))
            result_.emplace(
                ServeForResult{Kind::OwnerError, std::nullopt, std::move(err->message), err->refused});
        else
            result_.emplace(
                ServeForResult{Kind::Failed, std::nullopt, std::string(serve_for_other_record_text), false});
        // False asks for no more lines: the first deciding record stands, and a later one in the
        // same bytes must not replace it.
        return false;
    });
    return result_;
}

const std::optional<ServeForResult>& ServeForAsk::on_refused(std::string_view text, Clock::time_point now) {
    if (!settle_if_late(now))
        result_.emplace(
            ServeForResult{ServeForResult::Kind::Failed, std::nullopt, web_daemon_refused_text(text), false});
    return result_;
}

const std::optional<ServeForResult>& ServeForAsk::on_read_error(std::string_view error,
                                                                Clock::time_point now) {
    if (!settle_if_late(now))
        result_.emplace(
            ServeForResult{ServeForResult::Kind::Failed, std::nullopt, web_read_failed_text(error), false});
    return result_;
}

const std::optional<ServeForResult>& ServeForAsk::on_clock(Clock::time_point now) {
    settle_if_late(now);
    return result_;
}

}  // namespace vyn::net::webmsg
