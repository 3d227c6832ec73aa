#include "vyn/live/live/context_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::live {

namespace {

bool header_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view header_trim(std::string_view s) {
    while (!s.empty() && header_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && header_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> header_number(std::string_view s) {
    std::uint64_t value = 0;
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::map<std::string, std::uint64_t> header_vector_parse(std::string_view text) {
    std::map<std::string, std::uint64_t> out;
    while (true) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        if (const auto colon = item.find(':'); colon != std::string_view::npos) {
            const auto node = header_trim(item.substr(0, colon));
            const auto count = header_number(header_trim(item.substr(colon + 1)));
            if (!node.empty() && count) out[std::string(node)] = *count;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

std::string context_header_render(const ContextHeader& header) {
    std::string out = fmt::format("<!-- vyn:source={} vyn:routed_at_ms={}",
                                  header.source == ContextSource::Direct ? "direct" : "llm", header.routed_at_ms);
    if (header.node) out += " vyn:node=" + *header.node;
    if (!header.vector.empty()) {
        out += " vyn:vector=";
        bool first = true;
        for (const auto& [node, count] : header.vector) {
            if (!first) out += ',';
            first = false;
            out += fmt::format("{}:{}", node, count);
        }
    }
    out += " -->";
    return out;
}

std::optional<ContextHeader> context_header_parse(std::string_view text) {
    auto line = header_trim(text.substr(0, text.find('\n')));
    if (!line.starts_with("<!--")) return std::nullopt;
    line.remove_prefix(4);
    if (!line.ends_with("-->")) return std::nullopt;
    line.remove_suffix(3);
    line = header_trim(line);

    std::optional<ContextSource> source;
    std::optional<std::uint64_t> routed_at;
    ContextHeader header;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && header_blank(line[pos])) ++pos;
        std::size_t end = pos;
        while (end < line.size() && !header_blank(line[end])) ++end;
        const auto token = line.substr(pos, end - pos);
        pos = end;
        if (token.starts_with("vyn:source=")) {
            const auto word = token.substr(11);
            source = word == "direct" ? std::optional(ContextSource::Direct)
                     : word == "llm"  ? std::optional(ContextSource::Llm)
                                      : std::nullopt;
        } else if (token.starts_with("vyn:routed_at_ms=")) {
            routed_at = header_number(token.substr(17));
        } else if (token.starts_with("vyn:node=")) {
            header.node = std::string(token.substr(9));
        } else if (token.starts_with("vyn:vector=")) {
            header.vector = header_vector_parse(token.substr(11));
        }
    }
    if (!source || !routed_at) return std::nullopt;
    header.source = *source;
    header.routed_at_ms = *routed_at;
    return header;
}

store::IoResult<ContextWriteOutcome> context_file_write(const store::Path& path, std::string_view text,
                                                        std::uint64_t now_ms, std::uint64_t window_ms) {
    // The store is replicated from other nodes: a file past the bound is read
    // as one without a header rather than loaded whole.
    std::optional<ContextHeader> old;
    if (auto current = sys::read_file_bounded(path, proto::limits::context_file_bytes))
        old = context_header_parse(*current);

    if (old && old->source == ContextSource::Direct) {
        const std::uint64_t age = now_ms > old->routed_at_ms ? now_ms - old->routed_at_ms : 0;
        if (age < window_ms) {
            (void)proto::emit_line(fmt::format("PRECEDENCE_SUPPRESS:{} (llm write within {}ms of direct write @ {})",
                                               path.string(), window_ms, old->routed_at_ms));
            return ContextWriteOutcome{ContextWriteOutcome::Kind::Suppressed, old->routed_at_ms};
        }
    }

    ContextHeader next;
    next.source = ContextSource::Llm;
    next.routed_at_ms = now_ms;
    if (old) next.vector = old->vector;
    if (auto key = store::node_key_load()) {
        const auto node = proto::public_key_hex(key->public_key());
        auto counter = store::epoch_open();
        if (!counter) return std::unexpected(counter.error());
        auto epoch = store::epoch_next(*counter);
        if (!epoch) return std::unexpected(epoch.error());
        auto& slot = next.vector[node];
        slot = std::max(slot, *epoch);
        next.node = node;
    }

    std::string content = context_header_render(next);
    content += '\n';
    content += text;
    if (auto written = store::write_atomic(path, content); !written) return std::unexpected(written.error());
    return ContextWriteOutcome{ContextWriteOutcome::Kind::Written, now_ms};
}

}  // namespace vyn::live
