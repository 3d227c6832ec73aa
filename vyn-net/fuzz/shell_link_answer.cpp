// The serving node's answer to the shell link requests of a peer's stream,
// over shell services that stand for a fake file system rooted at /fake:
// each call records the path it would look at. Asserted: no peer string
// reaches a path outside the fake root (every path stays one owner and one
// shell name below it); a request whose names fail the gate is answered
// "no_shell" with no lookup; every reply's outcome is one of the table's words.
#include <string>
#include <vector>

#include "harness.hpp"
#include "ndjson_properties.hpp"
#include "vyn/net/shelllink/shell_link_answer.hpp"
#include "vyn/proto/endpoint_id.hpp"

namespace {

using namespace vyn::net::shelllink;

bool shell_name_is_plain(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

struct ShellLinkFakeRoot : ShellLinkServices {
    std::vector<std::string> paths;
    std::uint8_t mood = 0;

    void look_up(std::string_view owner, std::string_view shell) {
        VYN_FUZZ_CHECK(vyn::proto::validate_endpoint_id(owner).has_value() && shell_name_is_plain(owner),
                       "the owner is one endpoint id");
        VYN_FUZZ_CHECK(shell_name_is_plain(shell), "the shell is one plain name");
        paths.push_back("/fake/" + std::string(owner) + "/shells/" + std::string(shell));
    }
    template <class T>
    std::expected<T, ShellLinkFailure> outcome(T done) {
        switch (mood++ % 4) {
            case 0:
                return done;
            case 1:
                return std::unexpected(failure::NoShell{});
            case 2:
                return std::unexpected(failure::UnknownOp{"op", {"a", "b"}});
            default:
                return std::unexpected(failure::NotProvenStopped{7, StopDoubt::NoBirthStamp});
        }
    }
    std::expected<Relinked, ShellLinkFailure> relink(std::string_view owner, std::string_view shell,
                                                     bool force) override {
        look_up(owner, shell);
        return outcome(Relinked{force ? std::optional<std::uint64_t>(1) : std::nullopt});
    }
    std::expected<Spooled, ShellLinkFailure> cmd(std::string_view owner, std::string_view shell,
                                                 std::string_view, std::span<const std::string>) override {
        look_up(owner, shell);
        return outcome(Spooled{CountOrError{1, ""}, CountOrError{0, "closed"}});
    }
    std::expected<Drove, ShellLinkFailure> drive(std::string_view owner, std::string_view shell,
                                                 std::string_view, std::string_view) override {
        look_up(owner, shell);
        return outcome(Drove{(mood & 1) != 0});
    }
};

}  // namespace

VYN_FUZZ_TARGET(shell_link_answer) {
    const vyn::fuzz::CutStream in = vyn::fuzz::cut_stream(data, size);
    vyn::net::wire::NdjsonDecoder<ShellLinkRecord> decoder(vyn::fuzz::fuzz_line_cap);
    for (const auto& record : vyn::net::wire::ndjson_decode_batch(decoder, in.bytes)) {
        const auto* request = std::get_if<ShellLinkRequest>(&record);
        if (!request) continue;
        ShellLinkFakeRoot root;
        const ShellLinkReply reply = shell_link_answer(*request, root);
        VYN_FUZZ_CHECK(reply.outcome == "ok" || reply.outcome == "no_shell" ||
                           reply.outcome == "needs_approval" || reply.outcome == "fail",
                       "the outcome is a word of the table");
        VYN_FUZZ_CHECK(root.paths.size() <= 1, "one lookup at most per request");
        if (!shell_link_names_pass(request->owner, request->shell_ref)) {
            VYN_FUZZ_CHECK(root.paths.empty() && reply == (ShellLinkReply{"no_shell", ""}),
                           "names that fail the gate are no_shell, with no lookup");
        }
        if (reply.outcome == "no_shell") VYN_FUZZ_CHECK(reply.detail.empty(), "no_shell carries no detail");
    }
    return 0;
}
