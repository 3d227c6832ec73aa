// Builders of the access tests: rules, stores and requests in one line each,
// and child processes racing on one file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/policy/access/access_records.hpp"
#include "vyn/testing/children.hpp"

namespace vyn::policy::access::testing {

// These builders fill plain values in memory, and only mode_of reads the file system. The outer
// ones lean on the inner ones: allow and deny call rule, captured calls blanket, and local starts
// from what remote builds, so a changed default travels outward. A rule built without surfaces
// covers every surface, and without an origin it admits both users and agents.
inline AccessRule rule(Subject subject, RuleDecision decision, std::vector<std::string> surfaces = {},
                       OriginQualifier origin = OriginQualifier::Any) {
    AccessRule r;
    r.subject = std::move(subject);
    r.decision = decision;
    r.surfaces = std::move(surfaces);
    r.origin = origin;
    return r;
}

inline AccessRule allow(Subject subject, std::vector<std::string> surfaces = {},
                        OriginQualifier origin = OriginQualifier::Any) {
    return rule(std::move(subject), RuleDecision::Allow, std::move(surfaces), origin);
}

inline AccessRule deny(Subject subject, std::vector<std::string> surfaces = {},
                       OriginQualifier origin = OriginQualifier::Any) {
    return rule(std::move(subject), RuleDecision::Deny, std::move(surfaces), origin);
}

// Leaves per_surface empty, so lookups fall to this mode. Surfaces that are on by default, such as
// WEB, are not reached by it.
inline Modes blanket(AccessMode mode) {
    Modes m;
    m.all = mode;
    return m;
}

// Without the second argument the blanket mode stays unset, which is neither Open nor Closed.
inline Modes per_surface(std::map<std::string, AccessMode> entries, std::optional<AccessMode> all = {}) {
    Modes m;
    m.per_surface = std::move(entries);
    m.all = all;
    return m;
}

inline EndpointAcl endpoint_acl(std::string endpoint, std::vector<AccessRule> rules, Modes modes = {}) {
    EndpointAcl acl;
    acl.endpoint = std::move(endpoint);
    acl.rules = std::move(rules);
    acl.modes = std::move(modes);
    return acl;
}

inline CapturedSubnetModes captured(std::string subnet, AccessMode mode) {
    CapturedSubnetModes row;
    row.subnet = std::move(subnet);
    row.modes = blanket(mode);
    return row;
}

// A request from another node to endpoint "e1".
inline AccessRequest remote(std::string surface, std::string node = "n-sender",
                            std::optional<std::string> sender_endpoint = {}, bool agent = true,
                            std::vector<std::string> shared_subnets = {}) {
    AccessRequest r;
    r.endpoint = "e1";
    r.surface = std::move(surface);
    r.sender_node = std::move(node);
    r.sender_endpoint = std::move(sender_endpoint);
    r.sender_is_agent = agent;
    r.shared_subnets = std::move(shared_subnets);
    return r;
}

// A request from an endpoint of this node to endpoint "e1".
inline AccessRequest local(std::string surface, std::string self_node = "n-self",
                           std::optional<std::string> sender_endpoint = "me") {
    // sender_endpoint is copied here because the next line needs it again. The request keeps
    // remote's defaults: an agent sender and no shared subnets.
    AccessRequest r = remote(std::move(surface), std::move(self_node), sender_endpoint);
    r.local_sender = AccessRequest::LocalSender{sender_endpoint};
    return r;
}

// Gives 0 when stat fails, so a missing file shows up as a failed comparison with the expected
// mode.
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
    return st.st_mode & 07777;
}

using test_support::expect_children_succeed;
using test_support::fork_children;

}  // namespace vyn::policy::access::testing
