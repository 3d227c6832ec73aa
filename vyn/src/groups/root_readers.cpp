// The conversion of the root's chosen subcommand into `CliCommand`, and the
// value parser of `ring --timeout`. Fields are read in record order and each
// value is moved out of the parse result as it is read.
#include <charconv>

#include <fmt/format.h>

#include "vyn/cli/groups/root.hpp"

namespace vyn::cli {

namespace {

namespace fs = std::filesystem;

// Reads the fields of one record; the first failure is kept and returned
// once the record is complete.
class FieldReader {
  public:
    explicit FieldReader(Matches& matches) : m_(matches) {}

    std::string text(std::string_view id) { return keep(m_.take_required(id)).value_or(""); }
    bool flag(std::string_view id) { return keep(m_.take_flag(id)).value_or(false); }
    std::optional<std::string> optional_text(std::string_view id) { return m_.take_value(id); }
    std::optional<fs::path> optional_path(std::string_view id) {
        if (auto v = m_.take_value(id)) return fs::path(std::move(*v));
        return std::nullopt;
    }
    std::vector<fs::path> paths(std::string_view id) {
        std::vector<fs::path> out;
        for (std::string& v : m_.take_values(id))
            out.emplace_back(std::move(v));
        return out;
    }
    RingTimeout timeout(std::string_view id) {
        auto text = keep(m_.take_required(id));
        if (!text) return {};
        auto parsed = parse_ring_timeout(*text);
        if (!parsed) {
            fail(ParseError{ParseError::Kind::ValueValidation, parsed.error(), {}, {}});
            return {};
        }
        return *parsed;
    }
    // The action of a group that requires a subcommand.
    template <class Action>
    Action action(std::expected<Action, ParseError> (*convert)(Matches&)) {
        return keep(convert(m_)).value_or(Action{});
    }
    // The action of a group whose subcommand is optional: converted only when
    // a subcommand of the group was chosen.
    template <class Action>
    std::optional<Action> optional_action(bool (*has_subcommand)(std::string_view),
                                          std::expected<Action, ParseError> (*convert)(Matches&)) {
        auto name = m_.subcommand_name();
        if (!name || !has_subcommand(*name)) return std::nullopt;
        return keep(convert(m_));
    }

    template <class Record>
    std::expected<CliCommand, ParseError> done(Record record) {
        if (error_) return std::unexpected(std::move(*error_));
        return CliCommand(std::move(record));
    }

  private:
    Matches& m_;
    std::optional<ParseError> error_;

    void fail(ParseError e) {
        if (!error_) error_ = std::move(e);
    }
    template <class T>
    std::optional<T> keep(std::expected<T, ParseError> value) {
        if (value) return std::move(*value);
        fail(std::move(value.error()));
        return std::nullopt;
    }
};

std::expected<CliCommand, ParseError> convert(std::string_view name, Matches& m) {
    using namespace command;
    FieldReader r(m);
    if (name == "send") {
        Send s;
        s.target = r.text("target");
        s.from = r.optional_text("from");
        s.idle_only = r.flag("idle_only");
        s.active_only = r.flag("active_only");
        s.ephemeral = r.flag("ephemeral");
        s.prefer_native = r.flag("prefer_native");
        s.force_native = r.flag("force_native");
        s.json_payload = r.optional_text("json_payload");
        s.seal = r.flag("seal");
        s.subnet = r.optional_text("subnet");
        s.user_msg = r.flag("user_msg");
        s.attachment = r.paths("attachment");
        s.ttl = r.optional_text("ttl");
        s.reply_to = r.optional_text("reply_to");
        return r.done(std::move(s));
    }
    if (name == "ring") {
        Ring s;
        s.target = r.text("target");
        s.from = r.optional_text("from");
        s.timeout = r.timeout("timeout");
        return r.done(std::move(s));
    }
    if (name == "seal") return r.done(Seal{r.action(seal_action_from_matches)});
    if (name == "ready") {
        Ready s;
        s.id = r.text("id");
        s.once = r.flag("once");
        s.subnet = r.optional_text("subnet");
        return r.done(std::move(s));
    }
    if (name == "whoami") return r.done(Whoami{});
    if (name == "subnet")
        return r.done(Subnet{r.optional_action(is_subnet_subcommand, subnet_action_from_matches)});
    if (name == "how-to") return r.done(HowTo{r.optional_text("topic")});
    if (name == "endpoint")
        return r.done(Endpoint{r.optional_action(is_endpoint_subcommand, endpoint_action_from_matches)});
    if (name == "rc") {
        Rc s;
        s.id = r.text("id");
        s.view = r.flag("view");
        s.take = r.flag("take");
        s.code = r.optional_text("code");
        return r.done(std::move(s));
    }
    if (name == "go") return r.done(Go{r.text("id")});
    if (name == "grant") return r.done(Grant{r.action(grant_action_from_matches)});
    if (name == "adapter") return r.done(Adapter{r.action(adapter_action_from_matches)});
    if (name == "shell") return r.done(Shell{r.action(shell_action_from_matches)});
    if (name == "notif") return r.done(Notif{r.action(notif_action_from_matches)});
    if (name == "update") {
        Update s;
        s.action = r.optional_action(is_update_subcommand, update_action_from_matches);
        s.core_only = r.flag("core_only");
        s.restart = r.flag("restart");
        return r.done(std::move(s));
    }
    if (name == "docs") return r.done(Docs{r.optional_action(docs_has_subcommand, read_docs_action)});
    if (name == "serve") return r.done(Serve{r.action(serve_action_from_matches)});
    if (name == "msg") return r.done(Msg{r.action(msg_action_from_matches)});
    if (name == "fetch") {
        Fetch s;
        s.url = r.text("url");
        s.dest = r.optional_path("dest");
        s.force = r.flag("force");
        return r.done(std::move(s));
    }
    if (name == "install") {
        Install s;
        s.dir = r.optional_path("dir");
        s.no_path = r.flag("no_path");
        s.expect_sha256 = r.optional_text("expect_sha256");
        s.release_json = r.optional_path("release_json");
        return r.done(std::move(s));
    }
    if (name == "api") return r.done(Api{r.action(api_args_from_matches)});
    if (name == "node") return r.done(Node{r.optional_action(node_has_subcommand, node_action_from_matches)});
    if (name == "knock") {
        Knock s;
        s.action = r.optional_action(knock_has_subcommand, knock_action_from_matches);
        s.target = r.optional_text("target");
        s.surfaces = r.optional_text("surfaces");
        s.for_endpoint = r.optional_text("for_endpoint");
        s.send_only = r.flag("send_only");
        s.send_receive = r.flag("send_receive");
        return r.done(std::move(s));
    }
    if (name == "vyn") return r.done(Vyn{});
    if (name == "spool-audit") {
        SpoolAudit s;
        s.id = r.text("id");
        s.json = r.flag("json");
        return r.done(std::move(s));
    }
    return std::unexpected(invalid_subcommand_error(name));
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::expected<CliCommand, ParseError> cli_command_from_matches(Matches& matches) {
    auto chosen = matches.take_subcommand();
    if (!chosen) return std::unexpected(missing_subcommand_error());
    return convert(chosen->first, chosen->second);
}

std::expected<RingTimeout, std::string> parse_ring_timeout(std::string_view text) {
    std::string_view t = text;
    while (!t.empty() && is_ascii_space(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && is_ascii_space(t.back()))
        t.remove_suffix(1);
    bool minutes = true;
    if (t.ends_with('s')) {
        minutes = false;
        t.remove_suffix(1);
    } else if (t.ends_with('m')) {
        t.remove_suffix(1);
    }
    const bool digits_only = !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits_only)
        return std::unexpected(fmt::format(
            "invalid timeout {}: use a number of minutes (30), or a number with an explicit unit (90s, 2m)",
            text));
    std::uint64_t count = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), count);
    if (ec != std::errc{} || end != t.data() + t.size())
        return std::unexpected(fmt::format("invalid timeout {}: the value does not fit", text));
    return RingTimeout{count, minutes};
}

}  // namespace vyn::cli
