// The fetch asker driven by a script of stream events from the input (first
// byte: the budget; then ops: data, clock steps, the end, a broker refusal, a
// read error). Asserted: one head at most, no body before it, and a head that
// carries no CR, LF or NUL in any header, no hop-by-hop header, only a
// plain content-length, and a status within 100-599; one end, nothing after
// it; a 403 or 502 page only for an end before the head, the 502's body
// naming the node.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "harness.hpp"
#include "ndjson_properties.hpp"
#include "vyn/net/webmsg/web_fetch.hpp"

namespace {

using namespace vyn::net::webmsg;

void check_fetch_head(const WebFetchHead& head) {
    VYN_FUZZ_CHECK(head.status >= 100 && head.status <= 599, "the status is one HTTP can carry");
    for (const WebHeader& h : head.headers) {
        for (const std::string* text : {&h.name, &h.value})
            VYN_FUZZ_CHECK(text->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                           "no CR, LF or NUL reaches the head");
        std::string lower = h.name;
        for (char& c : lower)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        for (std::string_view hop :
             {"connection", "keep-alive", "transfer-encoding", "upgrade", "te", "trailer", "set-cookie"})
            VYN_FUZZ_CHECK(lower != hop, "no hop-by-hop header or cookie reaches the head");
        if (lower == "content-length")
            VYN_FUZZ_CHECK(!h.value.empty() && h.value.find_first_not_of("0123456789") == std::string::npos,
                           "a content-length is one plain number");
        VYN_FUZZ_CHECK(!h.name.empty() && h.name.find_first_of(" \t:") == std::string::npos,
                       "a header name is a token");
    }
}

}  // namespace

VYN_FUZZ_TARGET(web_fetch_ask) {
    using namespace std::chrono_literals;
    if (size < 1) return 0;
    const std::chrono::milliseconds budget = 1000ms * (1 + data[0] % 40);
    auto now = WebFetch::Clock::time_point{};
    WebFetch fetch(now, budget, vyn::fuzz::fuzz_line_cap);
    bool had_head = false;
    std::optional<WebFetchEnd> ended;

    std::size_t at = 1;
    while (at < size) {
        const std::uint8_t op = data[at++];
        WebFetchOutput out;
        switch (op & 7) {
            case 0:
            case 4: {
                const std::size_t n = std::min<std::size_t>(op >> 3, size - at);
                out = fetch.on_data(std::string_view(reinterpret_cast<const char*>(data + at), n), now);
                at += n;
                break;
            }
            case 1:
            case 5:
                now += std::chrono::milliseconds(250 * (op >> 3));
                out = fetch.on_clock(now);
                break;
            case 2:
                out = fetch.on_end(now);
                break;
            case 3:
                out = fetch.on_refused("NET_REFUSED: x", now);
                break;
            default:
                out = fetch.on_read_error("reset", now);
                break;
        }
        VYN_FUZZ_CHECK(!ended || (!out.head && out.body.empty() && !out.end), "nothing after the end");
        if (out.head) {
            VYN_FUZZ_CHECK(!had_head, "one head at most");
            check_fetch_head(*out.head);
            had_head = true;
        }
        VYN_FUZZ_CHECK(out.body.empty() || had_head, "no body before the head");
        if (out.end) {
            ended = out.end;
            VYN_FUZZ_CHECK(fetch.state() == WebFetch::State::Ended, "an end ends the fetch");
            VYN_FUZZ_CHECK(ended->after_head == had_head, "the end knows whether the head went out");
            VYN_FUZZ_CHECK(ended->kind != WebFetchEnd::Kind::Complete || had_head,
                           "complete only after a head");
            VYN_FUZZ_CHECK(ended->kind != WebFetchEnd::Kind::Refused || !had_head,
                           "a 403 only before the head");
            const auto page = web_fetch_page(*ended, "nodeb");
            VYN_FUZZ_CHECK(page.has_value() == (!had_head), "a page exactly when the head never went out");
            if (page && page->status == 502)
                VYN_FUZZ_CHECK(
                    page->body.starts_with("NODE_UNAVAILABLE: nodeb: ") && page->body.ends_with('\n'),
                    "the 502 names the node");
        }
        VYN_FUZZ_CHECK(fetch.buffered() <= vyn::fuzz::fuzz_line_cap + 64, "the buffer stays within the cap");
    }
    return 0;
}
