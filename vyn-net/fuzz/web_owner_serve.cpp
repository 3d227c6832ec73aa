// The owning node's whole answer to a web stream: the input's first line is
// the stream's first line, the bytes after it set the node's fake services
// (host name, policy, registries, serving registry, docs port) and the web
// view's answer, hostile header names and values included. Asserted: every
// line written decodes; the last write, and only it, finishes the stream; a
// WebErr is the only record written; a HEAD fetch carries no body chunk; no
// header value the owner writes holds a byte outside visible ASCII, space
// and tab; and fed to the asker, no CR, LF or NUL reaches the head. The
// serving registry is asked only for an absolute path whose checks passed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "vyn/net/webmsg/web_fetch.hpp"
#include "vyn/net/webmsg/web_owner.hpp"

namespace {

using namespace vyn::net::webmsg;

vyn::store::ServedEntry owner_fuzz_entry() {
    vyn::store::ServedEntry entry;
    entry.served_name = "r.pdf";
    return entry;
}

struct OwnerFuzzNode : WebOwnerServices {
    std::uint8_t mood = 0;
    WebAnswer answer;
    bool checks_passed = true;
    bool recorded = false;

    std::optional<std::string> host_name() override {
        if (mood & 1) return std::nullopt;
        return std::string("Box");
    }
    bool web_access_admits(std::string_view, std::optional<std::string_view>) override {
        checks_passed = checks_passed && !(mood & 2);
        return !(mood & 2);
    }
    bool endpoint_hosted_by(std::string_view, std::string_view) override {
        checks_passed = checks_passed && !(mood & 4);
        return !(mood & 4);
    }
    WebRouteTarget web_route(std::string_view path) override {
        VYN_FUZZ_CHECK(path.empty() || path.starts_with('/'), "the router sees a rooted path, or none");
        if (!(mood & 8)) return {};
        return {std::string("planner"), std::vector<std::string>{"planner"}};
    }
    WebAnswer web_answer(const Web&) override { return answer; }
    bool origin_ties(std::string_view, std::string_view, std::string_view) override {
        checks_passed = checks_passed && !(mood & 16);
        return !(mood & 16);
    }
    bool path_found(std::string_view path) override {
        VYN_FUZZ_CHECK(path.starts_with('/'), "only an absolute path is looked at");
        checks_passed = checks_passed && !(mood & 32);
        return !(mood & 32);
    }
    RegistryAnswer record_served_entry(const ServeFor& request, std::uint64_t) override {
        VYN_FUZZ_CHECK(checks_passed && request.path.starts_with('/') && request.origin,
                       "the registry is asked only after every check passed");
        switch ((mood >> 6) & 3) {
            case 0:
                recorded = true;
                return registry_answer::Recorded{owner_fuzz_entry()};
            case 1:
                return registry_answer::Refused{"SERVE_REFUSED: no"};
            case 2:
                return registry_answer::Failed{"disk"};
            default:
                return registry_answer::Other{};
        }
    }
    std::expected<std::uint16_t, std::string> docs_port() override {
        if (answer.status % 3 == 0) return std::unexpected("no port");
        return 8080;
    }
};

struct OwnerFuzzStream : WebStreamSink {
    std::vector<std::string> lines;
    std::vector<bool> finished;
    bool write(std::string_view line, bool finish) override {
        VYN_FUZZ_CHECK(finished.empty() || !finished.back(), "nothing after the finishing write");
        lines.emplace_back(line);
        finished.push_back(finish);
        return true;
    }
};

}  // namespace

VYN_FUZZ_TARGET(web_owner_serve) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t lf = in.find('\n');
    const std::string_view first = in.substr(0, lf);
    std::string_view rest = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
    auto take = [&]() -> std::uint8_t {
        if (rest.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest.front());
        rest.remove_prefix(1);
        return b;
    };

    OwnerFuzzNode node;
    node.mood = take();
    node.answer.status = static_cast<std::uint16_t>(take() << 8 | take());
    // Mostly short bodies; some about one piece long, either side of it.
    const std::uint8_t size_byte = take();
    const std::size_t body_size = size_byte & 0x80 ? 65'536 + (size_byte & 0x7f) - 64 : size_byte;
    // The rest: headers as name \x01 value \x02 ..., hostile bytes and all.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\x02');
        const std::string_view pair = rest.substr(0, end);
        const std::size_t mid = pair.find('\x01');
        node.answer.headers.push_back(
            WebHeader{std::string(pair.substr(0, mid)),
                      mid == std::string_view::npos ? "" : std::string(pair.substr(mid + 1))});
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    node.answer.body = std::string(body_size, 'x');

    OwnerFuzzStream stream;
    web_serve_stream(first, "nodea", node, stream, 1000);

    VYN_FUZZ_CHECK(!stream.lines.empty() && stream.finished.back(), "the last write finishes the stream");
    std::vector<WebRecord> records;
    for (const std::string& line : stream.lines) {
        VYN_FUZZ_CHECK(line.find('\n') == line.size() - 1, "one line per write");
        auto record =
            vyn::net::wire::ndjson_decode_line<WebRecord>(std::string_view(line).substr(0, line.size() - 1));
        VYN_FUZZ_CHECK(record.has_value(), "every written line decodes");
        records.push_back(std::move(*record));
    }
    for (std::size_t i = 0; i < records.size(); ++i)
        if (std::holds_alternative<WebErr>(records[i]))
            VYN_FUZZ_CHECK(records.size() == 1, "a WebErr is the only record written");

    const auto opener = web_opener_decode(first);
    const Web* web = opener ? std::get_if<Web>(&*opener) : nullptr;
    if (web && web->head)
        for (const WebRecord& r : records)
            VYN_FUZZ_CHECK(!std::holds_alternative<WebChunk>(r), "a HEAD fetch carries no body");
    if (!opener || (!web && !std::holds_alternative<ServeFor>(*opener)))
        VYN_FUZZ_CHECK(records.size() == 1 && std::get_if<WebErr>(&records[0]) &&
                           std::get_if<WebErr>(&records[0])->message == web_bad_request_text,
                       "anything but a request is a bad request");

    std::string all;
    for (const WebRecord& r : records) {
        if (const auto* reply = std::get_if<WebReply>(&r))
            for (const WebHeader& h : reply->headers)
                for (unsigned char c : h.value)
                    VYN_FUZZ_CHECK(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E),
                                   "header values are visible ASCII, space and tab");
    }
    for (const std::string& line : stream.lines)
        all += line;
    WebFetch fetch(WebFetch::Clock::time_point{});
    const WebFetchOutput out = fetch.on_data(all, WebFetch::Clock::time_point{});
    if (out.head)
        for (const WebHeader& h : out.head->headers)
            for (const std::string* text : {&h.name, &h.value})
                VYN_FUZZ_CHECK(text->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                               "no CR, LF or NUL reaches the head");
    if (web && web->head) VYN_FUZZ_CHECK(out.body.empty(), "a HEAD fetch hands out no body");
    return 0;
}
