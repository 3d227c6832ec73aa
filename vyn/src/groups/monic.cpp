// The monic group's definitions and readers. The
// shapes of add/update (target + triggers, or --batch alone) and of clone
// (an id, or --all) are parse rules; id collisions are the handler's.
#include "vyn/cli/groups/monic.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace {

constexpr const char* owner_write_help = "Whose mind to write in (auto-detected from the session if omitted)";
constexpr const char* batch_help =
    "Read several whole monics from stdin as a JSON array instead of one body. Each element carries its own "
    "id, "
    "triggers and text";

// add and update take the same four arguments; only some help lines differ.
template <class Rec>
Command& monic_write_args(Command& cmd, const char* target_help, const char* triggers_help) {
    return cmd.arg(option(&Rec::target).required_unless(&Rec::batch).help(target_help))
        .arg(option(&Rec::triggers).required_unless(&Rec::batch).help(triggers_help))
        .arg(flag(&Rec::batch).conflicts_with(&Rec::target).conflicts_with(&Rec::triggers).help(batch_help))
        .arg(option(&Rec::owner).help(owner_write_help));
}

}  // namespace

namespace monic_action {

void define_list(Command& cmd) {
    cmd.arg(option(&List::owner).help("Whose monics to list (auto-detected from the session if omitted)"))
        .about("List the monics this endpoint holds (the bare `monic` view)")
        .long_about(paragraphs(
            "List the monics this endpoint holds (the bare `monic` view)",
            {"A record that is present but unreadable is listed under its own id and marked "
             "unreadable: the delivery edge reads it as never having matched anything, so this view "
             "is where it stays findable and fixable."}));
}

void define_add(Command& cmd) {
    monic_write_args<Add>(
        cmd, "The id of the monic to write",
        "The trigger set: a JSON array of matchers, e.g. "
        "`[{\"kind\":\"sender\",\"pattern\":\"mallory\"}]`. A pattern is a case-insensitive "
        "substring unless you add `\"regex\":true`")
        .about("Write a monic this endpoint does not hold yet")
        .long_about(paragraphs("Write a monic this endpoint does not hold yet",
                               {"The body is read from stdin. Refuses when the id is already taken — "
                                "replacing an existing monic is `update`, so a typo'd id or a re-run script "
                                "cannot quietly change one.",
                                "Pass --batch to write several at once from one stdin payload instead."}));
}

void define_update(Command& cmd) {
    monic_write_args<Update>(
        cmd, "The id of the monic to replace",
        "The new trigger set: a JSON array of matchers, e.g. "
        "`[{\"kind\":\"sender\",\"pattern\":\"mallory\"}]`. A pattern is a case-insensitive "
        "substring unless you add `\"regex\":true`")
        .about("Replace a monic this endpoint holds")
        .long_about(paragraphs("Replace a monic this endpoint holds",
                               {"The body is read from stdin. Refuses when there is none under that id — "
                                "writing a first one is `add`. A monic is stated whole, so an update "
                                "replaces the record rather than amending it.",
                                "Pass --batch to replace several at once from one stdin payload."}));
}

void define_remove(Command& cmd) {
    cmd.arg(option(&Remove::target).required().help("The id of the monic to withdraw"))
        .arg(option(&Remove::owner).help(owner_write_help))
        .about("Withdraw a monic this endpoint holds")
        .long_about(paragraphs("Withdraw a monic this endpoint holds",
                               {"Removing one that was never there is not an error."}));
}

void define_clone(Command& cmd) {
    cmd.arg(positional(&Clone::target)
                .required_unless(&Clone::all)
                .help("The one monic id to copy (omit with --all)"))
        .arg(flag(&Clone::all).conflicts_with(&Clone::target).help("Copy every monic the source holds"))
        .arg(option(&Clone::from).required().help("The endpoint to copy FROM"))
        .arg(option(&Clone::to).help("The endpoint to copy INTO (auto-detected from the session if omitted)"))
        .arg(flag(&Clone::overwrite).help("Replace destination records instead of keeping them"))
        .about("Copy monics from another endpoint's mind into this one")
        .long_about(paragraphs(
            "Copy monics from another endpoint's mind into this one",
            {"Name a monic id to copy one, or `--all` for every one the source holds. A record the "
             "destination already holds is KEPT and reported, never silently replaced — pass "
             "`--overwrite` "
             "to replace it deliberately. Copies are marked as inherited, so the destination can "
             "tell its "
             "own monics from the ones it was given."}));
}

}  // namespace monic_action

std::expected<MonicAction, ParseError> monic_record_from_matches(Matches& matches) {
    return monic_action::table.read(matches);
}

}  // namespace vyn::cli
