// `vyn endpoint access allow|deny|remove|revoke|open`: the flag forms go
// through the rule writer; the positional allow, revoke and open change the
// endpoint's entry directly, each inside one locked update, and report on
// standard error.
#include <fmt/format.h>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/groups/endpoint_access.hpp"
#include "vyn/cli/handlers/endpoint/access_pieces.hpp"
#include "vyn/cli/handlers/endpoint/access_rule.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_store.hpp"

namespace vyn::cli {

namespace {

int av_write(const endpoint_access_action::RuleFields& f, bool remove, bool deny) {
    AccessRuleRequest request;
    request.scope = f.endpoint;
    request.caller = endpoint_verb_caller_class();
    request.remove = remove;
    request.deny = deny;
    request.surfaces = f.surfaces;
    request.subject_endpoint = f.subject_endpoint;
    request.subject_node = f.subject_node;
    request.any_of = f.any_of;
    request.origin = f.origin;
    request.admit_node = f.admit_node;
    return write_access_rule(request);
}

// The outcome of one locked update whose change may decline to save.
struct AvUpdate {
    bool loaded = false;
    std::optional<std::string> error;
};

AvUpdate av_update(const std::function<bool(policy::access::AccessStore&)>& change) {
    AvUpdate out;
    auto done = policy::access::access_store_update([&](policy::access::AccessStore& store) {
        out.loaded = true;
        return change(store);
    });
    if (!done) out.error = done.error();
    return out;
}

// Reports a failed update; true when there was one.
bool av_failed(const AvUpdate& update, int& code) {
    if (!update.error) return false;
    if (!update.loaded) {
        code = report_access_load_failure(*update.error);
    } else {
        print_stderr(fmt::format("ACCESS_FAIL: {}\n", *update.error));
        code = 1;
    }
    return true;
}

int av_positional_allow(const endpoint_access_action::Allow& a) {
    auto key = access_node_subject(*a.node);
    if (!key) {
        print_stderr(fmt::format("{}\n", key.error()));
        return 1;
    }
    auto built = node_rule_build(a.endpoint, *key, a.surfaces, a.origin);
    if (!built) {
        print_stderr(fmt::format("{}\n", built.error()));
        return 1;
    }
    if (auto bad = unknown_surface(built->rule)) {
        print_stderr(fmt::format("{}\n", no_such_surface_text(*bad)));
        return 1;
    }
    const CallerClass caller = endpoint_verb_caller_class();
    const policy::access::AccessRuleEdit edit{built->rule, a.endpoint, false};
    std::optional<policy::access::AccessEditVerdict> verdict;
    policy::access::AccessStore after;
    const auto update = av_update([&](policy::access::AccessStore& store) {
        verdict = policy::access::access_rule_accept_notice(store, edit, caller != CallerClass::Agent, a.admit_node);
        if (verdict->kind != policy::access::AccessEditVerdict::Kind::Applied) return false;
        const bool closed = policy::access::access_close_if_unset(store, a.endpoint);
        after = store;
        return closed || verdict->outcome != policy::access::AccessEditOutcome::Unchanged;
    });
    if (int code = 0; av_failed(update, code)) return code;
    if (verdict->kind != policy::access::AccessEditVerdict::Kind::Applied) {
        print_stderr(fmt::format("ACCESS_REFUSED: {}\n", verdict->text()));
        return 1;
    }
    print_stderr(fmt::format("ACCESS_ALLOW:{}:{} (endpoint is now restricted)\n", a.endpoint, *key));
    if (!built->rule.surfaces.empty() || built->rule.origin != policy::access::OriginQualifier::Any)
        print_stderr(
            fmt::format("ACCESS_ALLOW_SCOPE:{}:{} — {}\n", a.endpoint, *key, describe_access_rule(built->rule)));
    if (auto line = discover_unchanged_line(a.endpoint, discover_still_open(after, a.endpoint, *key)))
        print_stderr(fmt::format("{}\n", *line));
    return 0;
}

}  // namespace

int endpoint_access_action::handle_allow(const Allow& a, const Invocation&) {
    if (a.node) return av_positional_allow(a);
    RuleFields f;
    f.endpoint = a.endpoint;
    f.surfaces = a.surfaces;
    f.subject_endpoint = a.subject_endpoint;
    f.subject_node = a.subject_node;
    f.any_of = a.any_of;
    f.origin = a.origin;
    f.admit_node = a.admit_node;
    return av_write(f, false, false);
}

int endpoint_access_action::handle_deny(const Deny& d, const Invocation&) {
    return av_write(d, false, true);
}

// A removal carries the deny decision: lifting a refusal of a whole machine
// is judged like admitting it.
int endpoint_access_action::handle_remove(const Remove& r, const Invocation&) {
    return av_write(r, true, true);
}

int endpoint_access_action::handle_revoke(const Revoke& r, const Invocation&) {
    auto key = access_node_subject(r.node);
    if (!key) {
        print_stderr(fmt::format("{}\n", key.error()));
        return 1;
    }
    bool removed = false;
    bool locked = false;
    policy::access::AccessStore after;
    const auto update = av_update([&](policy::access::AccessStore& store) {
        removed = policy::access::access_remove_node_rules(store, r.endpoint, *key);
        if (!removed) return false;
        locked = policy::access::surface_table_any(store, r.endpoint);
        after = store;
        return true;
    });
    if (int code = 0; av_failed(update, code)) return code;
    if (!removed) {
        print_stderr(fmt::format("ACCESS_NOT_LISTED:{}:{} (nothing revoked)\n", r.endpoint, *key));
        return 1;
    }
    print_stderr(fmt::format("ACCESS_REVOKE:{}:{}\n", r.endpoint, *key));
    if (locked)
        for (const auto& line : access_locked_lines(r.endpoint, discover_still_open(after, r.endpoint, *key)))
            print_stderr(fmt::format("{}\n", line));
    return 0;
}

int endpoint_access_action::handle_open(const Open& o, const Invocation&) {
    bool dropped = false;
    const auto update = av_update([&](policy::access::AccessStore& store) {
        dropped = policy::access::access_drop_entries(store, o.endpoint);
        return dropped;
    });
    if (int code = 0; av_failed(update, code)) return code;
    if (dropped)
        print_stderr(fmt::format("ACCESS_OPEN:{} (back to default-open)\n", o.endpoint));
    else
        print_stderr(fmt::format("ACCESS_ALREADY_OPEN:{} (no restriction existed)\n", o.endpoint));
    return 0;
}

}  // namespace vyn::cli
