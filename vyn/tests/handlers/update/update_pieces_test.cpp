/*
 * Checks the small decisions and texts of the update command with plain values, without network,
 * files or a daemon. Exit codes of the separate legs are folded into one, the staged manifest is
 * read for the core version that adapters are judged against, and a rollback error is sorted into
 * a verdict that picks the next step. The last test pins the wording shown to the user.
 */
#include "vyn/cli/handlers/update/update_pieces.hpp"

#include <gtest/gtest.h>

namespace vyn::cli::update_pieces_test {

using update::ReleaseVerifyError;

TEST(UpdatePieces, TheFoldingOfLegCodes) {
    EXPECT_TRUE(leg_is_core(UpdateLeg::FetchOnly));
    EXPECT_FALSE(leg_is_core(UpdateLeg::ApplyFinish));
    struct Case {
        int first, second, want;
    };
    // The fold starts from 0, as a run does, and then takes the legs in order. A failure replaces
    // 0 and is not undone by a later 0. Code 3 gives way to 1 in either order, while 2 holds
    // against a later 5.
    for (const auto& c : std::initializer_list<Case>{{1, 3, 1}, {3, 1, 1}, {2, 5, 2}, {0, 3, 3}, {3, 0, 3}, {0, 0, 0}})
        EXPECT_EQ(worse_exit_code(worse_exit_code(0, c.first), c.second), c.want) << c.first << "," << c.second;
}

TEST(UpdatePieces, WhatTheStageSaysAboutTheCore) {
    EXPECT_EQ(staged_core_read(std::nullopt).kind, StagedCore::Kind::NothingStaged);
    // Valid JSON without the manifest's fields counts as unreadable, the same as text that is not
    // JSON at all.
    EXPECT_EQ(staged_core_read(R"({"a": 1})").kind, StagedCore::Kind::Unreadable);
    EXPECT_EQ(release_json_version("not json").kind, ReleaseJsonVersion::Kind::Unreadable);
    const std::string single =
        R"({"version": 3, "channel": "stable", "expires_at_ms": 9, "key_id": "k", "artifact_sha256": "aa", )"
        R"("brain_ipc_version": 1, "broker_resource_abi": 1})";
    auto no_semver = staged_core_read(single);
    EXPECT_EQ(no_semver.kind, StagedCore::Kind::NoSemver);
    // The staged manifest has a release number but no product version, so there is nothing to
    // compare and the running core's version is used instead.
    EXPECT_EQ(adapter_floor_version(no_semver, "0.70.0"), "0.70.0");
    EXPECT_TRUE(staged_core_note(no_semver)->starts_with("STAGED_CORE: the staged release carries no semver"));
    const std::string set = R"({"version": 3, "channel": "stable", "expires_at_ms": 9, "key_id": "k", )"
                            R"("artifacts": {}, "product_version": "0.71.0"})";
    auto version = staged_core_read(set);
    EXPECT_EQ(version.kind, StagedCore::Kind::Version);
    // A staged version takes the place of the running one, because the adapters will have to work
    // with the core that is about to be applied. No note is needed then.
    EXPECT_EQ(adapter_floor_version(version, "0.70.0"), "0.71.0");
    EXPECT_FALSE(staged_core_note(version));
    EXPECT_EQ(*staged_core_note(staged_core_read(std::nullopt)),
              "STAGED_CORE: nothing is staged — adapter floors are judged against the running core");
}

TEST(UpdatePieces, ARollbackIsSortedByWhatTheNodeAlreadyHas) {
    // Fixes the current release at 7 and varies the candidate, so 7 means the same release again
    // and 5 means an older one.
    auto rollback = [](std::uint64_t candidate) {
        auto e = ReleaseVerifyError::of(ReleaseVerifyError::Kind::Rollback);
        e.candidate = candidate;
        e.current = 7;
        return e;
    };
    using V = RollbackVerdict;
    using O = std::optional<std::uint64_t>;
    struct Case {
        ReleaseVerifyError error;
        O applied, staged;
        V want;
    };
    // Candidate 7 with 6 applied and 7 staged still has to be applied. With 7 or 9 applied there
    // is nothing left to do, even though 7 is also staged. An older candidate is refused, and a
    // bad signature is refused whatever the node already has.
    for (const auto& c : std::initializer_list<Case>{
             {rollback(7), O(6), O(7), V::AlreadyStaged},
             {rollback(7), std::nullopt, O(7), V::AlreadyStaged},
             {rollback(7), O(7), O(7), V::AlreadyApplied},
             {rollback(7), O(9), O(7), V::AlreadyApplied},
             {rollback(5), std::nullopt, O(7), V::Refuse},
             {rollback(5), std::nullopt, std::nullopt, V::Refuse},
             {ReleaseVerifyError::of(ReleaseVerifyError::Kind::BadSignature), O(9), O(9), V::Refuse},
         }) {
        const auto got = rollback_verdict(c.error, c.applied, c.staged);
        EXPECT_EQ(got.verdict, c.want) << c.error.debug();
    }
    EXPECT_EQ(rollback_verdict(rollback(7), O(6), O(7)).candidate, 7u);
    // A release that is already staged continues to the apply step if the flag is set; for one
    // already applied the same flag changes nothing.
    EXPECT_EQ(fetch_follow_up(V::AlreadyStaged, true), FetchFollowUp::RunApply);
    EXPECT_EQ(fetch_follow_up(V::AlreadyStaged, false), FetchFollowUp::PrintNotice);
    EXPECT_EQ(fetch_follow_up(V::AlreadyApplied, true), FetchFollowUp::PrintNotice);
    EXPECT_EQ(fetch_follow_up(V::Refuse, true), FetchFollowUp::Reject);
}

TEST(UpdatePieces, ReportTexts) {
    EXPECT_EQ(gh_install_hint("windows"), "winget install --id GitHub.cli");
    EXPECT_EQ(gh_install_hint("plan9"), "sudo apt install gh   (or your distro's package manager)");
    EXPECT_EQ(gh_cli_required_text("macos"),
              "UPDATE_FETCH_REJECTED:GhCliRequired — the release channel is private and vyn fetches releases "
              "through the GitHub CLI (gh). Install it:\n  brew install gh\nthen authenticate:  gh auth login");
    // An empty product version falls back to the release number, so the message never shows a bare
    // v.
    EXPECT_EQ(already_current_text(4, ""), "vyn-core is already up to date (release 4).");
    EXPECT_EQ(already_current_text(4, "0.71.0"), "vyn-core is already up to date (v0.71.0).");
    // The address already ends in a slash, and the changelog link must not double it.
    EXPECT_EQ(restarted_text(4, "", true, std::string("http://127.0.0.1:9/")),
              "vyn-core release 4 was already installed; restarted the daemon onto it — the new version is fully "
              "live.\nChangelog: http://127.0.0.1:9/changelog.html");
    EXPECT_TRUE(restarted_text(4, "0.71.0", false, std::nullopt)
                    .starts_with("Updated vyn-core to v0.71.0 and restarted the daemon — the new version"));
    // An unknown version prints as a question mark, so the line keeps its shape.
    EXPECT_EQ(update_staged_line(std::nullopt, 2, "o/r"),
              "UPDATE_STAGED:? (set, 2 platforms, from o/r) — run `vyn update apply` to apply");
    EXPECT_EQ(update_docs_landed_line("/h/docs", std::string("http://127.0.0.1:9/")),
              "UPDATE_DOCS_LANDED: http://127.0.0.1:9/index.html");
    // Without a served address the line names the directory itself.
    EXPECT_EQ(update_docs_landed_line("/h/docs", std::nullopt), "UPDATE_DOCS_LANDED: /h/docs");
}

}  // namespace vyn::cli::update_pieces_test
