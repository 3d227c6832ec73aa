#include "vyn/live/live/context_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "vyn/proto/emit.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::live {

store::IoResult<ContextWriteOutcome> context_file_write(const store::Path& path, std::string_view text,
                                                        std::uint64_t now_ms, std::uint64_t window_ms) {
    // The store is replicated from other nodes: a file past the bound is read
    // as one without a header rather than loaded whole.
    std::optional<ContextHeader> old;
    if (auto current = sys::read_file_bounded(path, proto::limits::context_file_bytes))
        old = store::provenance_parse(*current);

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

    std::string content = store::provenance_render(next);
    content += '\n';
    content += text;
    if (auto written = store::write_atomic(path, content); !written) return std::unexpected(written.error());
    return ContextWriteOutcome{ContextWriteOutcome::Kind::Written, now_ms};
}

}  // namespace vyn::live
