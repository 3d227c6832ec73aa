/*
 * Builds a complete home on disk inside a temporary directory, so a test constructs one object and
 * points the code under test at `home`. The constructor works in order: plain files first, then
 * the serving registry entries that refer to them, then the subnet, roster and registry records
 * that describe the two nodes. Those three records are tied together by the name "lab" and by the
 * ids in `laptop` and `studio`. `message` is called afterwards, and it needs the finished home
 * because it assigns ids and queues events there.
 */
#pragma once
// A home for the tests of the local web view: a docs tree, a serving registry
// with an entry of every kind (a file, a directory, an expired file, an
// attachment snapshot, an adapter's web root under a short alias), an
// adapter with docs, subnet "lab" with the members laptop and studio (the
// latter labelled by the registry), an endpoint "planner" on laptop, and
// messages put in an endpoint's spool.

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "vyn/net/registry/registry_records.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::testing::web {

struct RouteHome {
    // Must stay the first member: `home` and `docs` are computed from it, and members are
    // initialised in declaration order.
    test_support::TempDir dir;
    std::filesystem::path home = dir.path / "home";
    std::filesystem::path docs = home / "docs";
    std::string laptop = std::string(64, 'a');
    std::string studio = std::string(64, 'b');
    std::string attachment_file;  // the snapshot's file name

    static void put(const std::filesystem::path& path, std::string_view text) {
        // An ofstream creates a missing file but not missing directories. The temporary stream
        // closes at the end of its statement, so the text is written out before the next step
        // reads the file.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    RouteHome() {
        namespace fs = std::filesystem;
        put(docs / "index.html", "<h1>docs</h1>");
        put(docs / "guide" / "a.html", "a");
        put(docs / "page.css", "body{}");
        // `share` lies beside `home`, not under it, so these entries point outside the home.
        put(dir.path / "share" / "report.pdf", "%PDF");
        put(dir.path / "share" / "site" / "index.html", "<p>site</p>");
        put(dir.path / "share" / "site" / "page.css", "p{}");
        put(dir.path / "share" / "old.txt", "old");
        put(dir.path / "note-source.txt", "note");
        const fs::path web_root = home / "adapters" / "tool" / "web";
        put(web_root / "index.html", "<p>tool</p>");
        // `docs_dir` matches the `docs` directory written next to this manifest.
        put(home / "adapters" / "tool" / "manifest.toml",
            "[adapter]\nname = \"tool\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\ndocs_dir = "
            "\"docs\"\n");
        put(home / "adapters" / "tool" / "docs" / "guide.md", "# guide");

        // Taken before the registry update because the attachment entry registers the snapshot's
        // path, not the source's.
        auto snapshot = store::snapshot_attachment(home, dir.path / "note-source.txt");
        if (!snapshot) throw std::runtime_error("snapshot: " + snapshot.error().text());
        attachment_file = snapshot->path.filename().string();
        const auto registered = store::serving_registry_update(
            store::serving_registry_path_in(home), [&](store::ServingRegistry& r) {
                const std::uint64_t now = 1'700'000'000'000;
                // `ok` chains the registrations: after the first failure, `&&` skips the remaining
                // calls that it guards.
                bool ok = store::register_served_source(r, dir.path / "share" / "report.pdf", std::nullopt,
                                                        std::nullopt, now)
                              .has_value();
                ok = ok && store::register_served_source(r, dir.path / "share" / "site", std::nullopt,
                                                         std::nullopt, now);
                auto old = store::register_served_source(r, dir.path / "share" / "old.txt", std::nullopt,
                                                         std::nullopt, 1000);
                // `old->id` is read only once `old` is known to hold a value.
                ok = ok && old && store::set_entry_scope(r, old->id, 1, std::nullopt, std::nullopt);
                ok = ok && store::register_attachment(r, snapshot->path, "note.txt", 10'000'000'000'000,
                                                      std::nullopt, std::nullopt, now);
                // `fs::canonical` throws for a path that does not exist, so the web root's
                // index.html has to be written earlier. The alias "toolbox" differs from the
                // adapter's name "tool", so a test can tell which one was used.
                ok = ok &&
                     store::register_adapter_web_root(r, fs::canonical(web_root), "tool", "toolbox", now);
                if (!ok) throw std::runtime_error("the fixture registry does not register");
                return true;
            });
        if (!registered) throw std::runtime_error("registry: " + registered.error().text());

        store::SubnetSeed seed{};
        seed.fill(0x5a);
        store::SubnetStore subnets;
        (void)store::subnet_store_add_joined(subnets, "lab", seed, 1, std::nullopt, std::nullopt);
        fs::create_directories(store::subnet_path_in(home).parent_path());
        (void)store::subnet_store_write(subnets, store::subnet_path_in(home));
        (void)store::roster_store_update_at(store::roster_path_in(home), [&](store::RosterStore& roster) {
            store::roster_upsert(roster, "lab", laptop, "laptop", "m1", std::nullopt, "1", 1);
            // The roster's label deliberately disagrees with the registry's "studio" below, so a
            // result shows which source supplied it.
            store::roster_upsert(roster, "lab", studio, "old-studio-label", "m2", std::nullopt, "1", 1);
            return true;
        });
        net::registry::SubnetRegistry registry;
        // Only studio gets a registry label; laptop's label exists in the roster alone.
        registry.node_labels[studio] = net::registry::NodeLabel{"studio", 1};
        net::registry::Instance planner;
        planner.node = laptop;
        registry.by_id["planner"].push_back(planner);
        put(*store::registry_subnet_file(store::registry_dir_path_in(home), "lab"),
            net::registry::subnet_registry_file_text(registry));
    }

    // A message from `from` to `owner`, in the owner's spool; its short id.
    // `attachments`: the EVENT attribute's value, when the message has one.
    std::string message(const std::string& owner, const std::string& from, const std::string& body,
                        std::optional<std::string> reply_to = std::nullopt,
                        std::optional<std::string> attachments = std::nullopt) {
        // The id comes first because the event text carries it as its `msg-id` attribute.
        auto id = store::msgid_assign(home, owner, from, body, 1'700'000'000'123, reply_to);
        if (!id) throw std::runtime_error("msgid: " + id.error().text());
        std::vector<proto::EventAttrView> attrs{{"msg-id", *id}};
        if (attachments) attrs.emplace_back("attachments", *attachments);
        const std::string stored =
            proto::render_msg_event(from, std::span<const proto::EventAttrView>(attrs), body);
        auto dir_of = store::endpoint_dir_in(store::join_endpoint_root(home), owner);
        if (!dir_of || !store::spool_enqueue(*dir_of, from, stored)) throw std::runtime_error("spool");
        return *id;
    }
};

}  // namespace vyn::testing::web
