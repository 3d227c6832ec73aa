// The tokenizer and matcher. One pass over the words: each level of the
// command tree consumes words until a subcommand name hands the rest to the
// next level; each level's relations are checked when its words end.
#include "vyn/cli/core/parser.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/cli/core/help.hpp"

namespace vyn::cli {

namespace {

// Adds the usage line of the command reached so far. The suggestion stays empty; callers that find
// a near name fill it in afterwards.
ParseError error(ParseError::Kind kind, std::string message, const CommandPath& path) {
    return ParseError{kind, std::move(message), usage_line(path), {}};
}

// A lone "-" is not an option and can serve as a value; "--" does count as a hyphen word, so it is
// not swallowed as an option's value.
bool is_hyphen_word(std::string_view w) {
    return w.size() > 1 && w[0] == '-';
}

// On a command that takes a secret, a stray word may well be the secret
// typed in the wrong place (a code without its option, a second code), so
// such a word is never repeated back.
bool takes_secret(const Command& cmd) {
    return std::ranges::any_of(cmd.args, [](const Arg& a) { return a.is_secret; });
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            // Stray continuation bytes end up here, and so do C0 and C1, which could start only
            // overlong forms, and F5 and up, which would lie above U+10FFFF.
            return false;
        }
        // Checked before the loop below so that a sequence cut off at the end is refused rather
        // than read past the string.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // The lead byte alone does not rule these out: E0 80 80 decodes to 0, far too small for
        // three bytes, and ED A0 80 decodes to the surrogate 0xD800. Two-byte forms need no size
        // test because their lead starts at C2.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// One level of the parse: a command, its result, and where its words stand.
struct Level {
    CommandPath path;
    // Borrowed from run() or from the parent's result. It is null in the level that
    // help_subcommand makes just to report an error.
    Matches* matches;
    // Index of the positional that the next free word fills. It stays put on a repeatable or
    // trailing one.
    std::size_t positional_index = 0;
    // Counts words taken as positionals, not positionals filled, so it can run ahead of
    // positional_index.
    std::size_t positionals_taken = 0;
    // Includes "--" and words consumed as option values; zero means the command was typed bare.
    std::size_t words_seen = 0;
    // Counts arguments recorded in this level's own result. A global option that belongs to a
    // command above does not count.
    std::size_t own_args_given = 0;
    bool after_double_dash = false;
    bool in_trailing = false;
    std::size_t order = 0;  // occurrence counter for error wording
    // Rank of the first occurrence by argument id. Repeats keep the first rank, and the ranks may
    // have gaps.
    std::map<std::string, std::size_t, std::less<>> first_seen;

    Level(CommandPath p, Matches* m) : path(std::move(p)), matches(m) {}
    // The path must not be empty; its last element is the command being parsed.
    const Command& cmd() const { return *path.back(); }
};

// Parses one command line by recursion: parse_level reads words, and enter starts the next level
// on a subcommand name. Requests for help or a version travel as ParseError too, which stops the
// parse at once from any depth. Root and words are held by reference and must outlive the parser.
// An object serves for one run, because stack_ is not unwound and points into that run's results.
class Parser {
  public:
    Parser(const Command& root, const std::vector<std::string>& words) : root_(root), words_(words) {}

    std::expected<Matches, ParseError> run() {
        Matches result;
        Level level({&root_}, &result);
        init_flags(root_, result);
        // The root's words start at index 0, so the program name must not be among them.
        if (auto r = parse_level(level, 0); !r) return std::unexpected(std::move(r.error()));
        return result;
    }

  private:
    const Command& root_;
    const std::vector<std::string>& words_;
    // Matches of every level entered so far, root first, for global args.
    std::vector<std::pair<const Command*, Matches*>> stack_;

    // Every flag of the command is recorded (absent until given), and the
    // ids the command declares, so that a reader can only take those.
    static void init_flags(const Command& cmd, Matches& m) {
        Matches::Declaration declared{cmd.name, {}};
        for (const Arg& a : cmd.args) {
            declared.ids.push_back(a.id);
            if (a.kind == ArgKind::Flag) m.entries[a.id] = Matches::Entry{};
        }
        m.declared = std::move(declared);
    }

    std::expected<void, ParseError> parse_level(Level& lv, std::size_t i) {
        // Pushed before any word is read, because find_option takes the last entry to be the
        // current level.
        stack_.emplace_back(&lv.cmd(), lv.matches);
        const Command& cmd = lv.cmd();
        for (; i < words_.size(); ++i) {
            const std::string& w = words_[i];
            ++lv.words_seen;
            // Tested first, so a second "--" is an ordinary value, and so is anything that looks
            // like an option or a subcommand.
            if (lv.in_trailing || lv.after_double_dash) {
                if (auto r = take_positional(lv, w); !r) return r;
                continue;
            }
            // Must come before the next test, which "--" would also pass.
            if (w == "--") {
                lv.after_double_dash = true;
                continue;
            }
            if (w.starts_with("--")) {
                // The index goes by reference, since an option may consume the following word as
                // its value.
                if (auto r = take_long(lv, w, i); !r) return r;
                continue;
            }
            if (is_hyphen_word(w)) {
                if (auto r = take_short(lv, w, i); !r) return r;
                continue;
            }
            // Once a command whose arguments exclude subcommands has an
            // argument, no later word is a subcommand.
            const bool subcommands_open = !(cmd.is_args_conflict_with_subcommands && lv.own_args_given > 0);
            // Once a positional has been taken, a word equal to a subcommand name is a value too,
            // unless the command allows subcommands after values.
            const bool before_values = lv.positionals_taken == 0 || cmd.is_subcommand_after_values;
            if (cmd.is_group && subcommands_open && before_values && w != "-") {
                if (const Command* sub = cmd.find_subcommand(w)) {
                    // This level is checked before the next one starts, so its own missing or
                    // conflicting arguments are reported ahead of any error further down.
                    if (auto r = finish_level(lv, /*descending=*/true); !r) return r;
                    if (sub->is_generated_help) return help_subcommand(lv, i + 1);
                    return enter(lv, *sub, i + 1);
                }
                // With no positional left to fill, the word can only be a mistyped subcommand,
                // which gets a better message than a stray argument. Otherwise it falls through
                // and becomes a value.
                if (!has_free_positional(lv)) return unrecognized_subcommand(lv, w);
            }
            if (auto r = take_positional(lv, w); !r) return r;
        }
        return finish_level(lv, /*descending=*/false);
    }

    std::expected<void, ParseError> enter(Level& parent, const Command& sub, std::size_t i) {
        // The child is allocated on its own and owned by the parent's result, so its address stays
        // fixed while stack_ and the level point at it.
        Matches& child = *(parent.matches->chosen = std::make_unique<Matches>());
        // The command's own name is stored, not the word typed, so readers need to compare against
        // one spelling.
        parent.matches->chosen_name = sub.name;
        init_flags(sub, child);
        Level lv(parent.path, &child);
        // Must precede parse_level, because cmd() reads the end of the path.
        lv.path.push_back(&sub);
        return parse_level(lv, i);
    }

    bool has_free_positional(const Level& lv) const {
        std::size_t count = 0;
        for (const Arg& a : lv.cmd().args)
            if (a.kind == ArgKind::Positional) ++count;
        // With two positionals declared, index 2 means none is free. A repeatable one keeps the
        // index below the count, so it remains free however many words it took.
        return lv.positional_index < count;
    }

    std::expected<void, ParseError> unrecognized_subcommand(const Level& lv, std::string_view w) const {
        std::vector<std::string> names;
        for (const Command& sub : lv.cmd().subcommands) {
            // A hidden command is left out of the candidates, along with its aliases, so that a
            // typing slip does not reveal it.
            if (sub.is_hidden) continue;
            names.push_back(sub.name);
            for (const auto& alias : sub.visible_alias_names)
                names.push_back(alias);
        }
        ParseError e = error(ParseError::Kind::InvalidSubcommand,
                             fmt::format("unrecognized subcommand '{}'", w), lv.path);
        if (auto near = nearest_name(w, names))
            e.suggestion = fmt::format("a similar subcommand exists: '{}'", *near);
        return std::unexpected(std::move(e));
    }

    // "help [sub ...]": the long help of the named command, or of this one.
    std::expected<void, ParseError> help_subcommand(const Level& lv, std::size_t i) const {
        CommandPath path = lv.path;
        for (; i < words_.size(); ++i) {
            const std::string& w = words_[i];
            if (w.starts_with("-")) continue;  // a global flag such as --json
            const Command* sub = path.back()->find_subcommand(w);
            if (sub == nullptr) {
                // No result is needed here, because unrecognized_subcommand reads just the level's
                // path and command.
                Level at(path, nullptr);
                return unrecognized_subcommand(at, w);
            }
            path.push_back(sub);
        }
        // Returned as an error although nothing failed; the kind tells the caller, and the message
        // holds the finished help.
        return std::unexpected(ParseError{ParseError::Kind::DisplayHelp, render_help(path, true), {}, {}});
    }

    // Looks an option up on this command, then among the global args of the
    // commands above it (nearest first). A command's own declaration wins.
    std::pair<const Arg*, Matches*> find_option(const Level& lv, auto&& matches_name) const {
        for (const Arg& a : lv.cmd().args)
            if (a.kind != ArgKind::Positional && matches_name(a)) return {&a, lv.matches};
        // The first step skips the current level, searched just above. The owner returned is the
        // result of the command that declares the option, so a global option typed after a
        // subcommand is stored with the upper command.
        for (auto it = stack_.rbegin() + 1; it != stack_.rend(); ++it)
            for (const Arg& a : it->first->args)
                if (a.is_global && a.kind != ArgKind::Positional && matches_name(a)) return {&a, it->second};
        return {nullptr, nullptr};
    }

    std::vector<std::string> long_names_in_scope(const Level& lv) const {
        std::vector<std::string> names{"--help"};
        if (lv.cmd().version_text) names.push_back("--version");
        // Commands above contribute their global options alone, matching what find_option would
        // accept at this point.
        for (const auto& [cmd, m] : stack_)
            for (const Arg& a : cmd->args)
                if (!a.is_hidden && !a.long_name.empty() && (cmd == &lv.cmd() || a.is_global))
                    names.push_back("--" + a.long_name);
        return names;
    }

    std::expected<void, ParseError> take_long(Level& lv, const std::string& w, std::size_t& i) {
        std::string_view body = std::string_view(w).substr(2);
        std::optional<std::string> inline_value;
        // Split at the first "=": "--out=a=b" has the name "out" and the value "a=b". "--out="
        // carries an empty value, which differs from having none.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            inline_value = std::string(body.substr(eq + 1));
            body = body.substr(0, eq);
        }
        // Comes before the declared options are searched, so a command cannot give a plain
        // "--help" another meaning. "--help=x" is looked up like any other name.
        if (body == "help" && !inline_value)
            return std::unexpected(
                ParseError{ParseError::Kind::DisplayHelp, render_help(lv.path, true), {}, {}});
        if (body == "version" && !inline_value && lv.cmd().version_text)
            return std::unexpected(
                ParseError{ParseError::Kind::DisplayVersion, render_version(lv.cmd()), {}, {}});
        auto [arg, owner] = find_option(lv, [&](const Arg& a) {
            return a.long_name == body ||
                   std::ranges::find(a.hidden_long_aliases, body) != a.hidden_long_aliases.end();
        });
        if (arg == nullptr) {
            // The message repeats the name without the part after "=", so a value is not echoed.
            ParseError e = error(ParseError::Kind::UnknownArgument,
                                 fmt::format("unexpected argument '--{}' found", body), lv.path);
            if (auto near = nearest_name(fmt::format("--{}", body), long_names_in_scope(lv)))
                e.suggestion = fmt::format("a similar argument exists: '{}'", *near);
            return std::unexpected(std::move(e));
        }
        return take_option_value(lv, *arg, *owner, std::move(inline_value), i);
    }

    // Reads a cluster letter by letter. With a flag v and an option o that takes a value,
    // "-vofile" and "-vo=file" both record v and give o the value "file", while "-vo" takes the
    // next word.
    std::expected<void, ParseError> take_short(Level& lv, const std::string& w, std::size_t& i) {
        for (std::size_t j = 1; j < w.size(); ++j) {
            const char c = w[j];
            auto [arg, owner] = find_option(lv, [&](const Arg& a) { return a.short_name == c; });
            if (arg == nullptr) {
                // Unlike the long form, these built-in letters are a fallback: a declared -h or -V
                // is found first and wins.
                if (c == 'h')
                    return std::unexpected(
                        ParseError{ParseError::Kind::DisplayHelp, render_help(lv.path, false), {}, {}});
                if (c == 'V' && lv.cmd().version_text)
                    return std::unexpected(
                        ParseError{ParseError::Kind::DisplayVersion, render_version(lv.cmd()), {}, {}});
                return std::unexpected(error(ParseError::Kind::UnknownArgument,
                                             fmt::format("unexpected argument '-{}' found", c), lv.path));
            }
            if (arg->kind == ArgKind::Flag) {
                // Without this test the "=" would be looked up as the next letter and reported as
                // an unknown argument.
                if (j + 1 < w.size() && w[j + 1] == '=')
                    return std::unexpected(no_value_expected(lv, *arg, w.substr(j + 2)));
                if (auto r = record(lv, *arg, *owner, {}); !r) return r;
                continue;
            }
            std::optional<std::string> rest;
            if (j + 1 < w.size()) rest = w.substr(w[j + 1] == '=' ? j + 2 : j + 1);
            // An option with a value uses up the rest of the word, so the cluster ends here.
            return take_option_value(lv, *arg, *owner, std::move(rest), i);
        }
        return {};
    }

    ParseError no_value_expected(const Level& lv, const Arg& arg, std::string_view value) const {
        // The value may be the secret itself, attached to the wrong option, so the message leaves
        // it out.
        if (takes_secret(lv.cmd()))
            return error(ParseError::Kind::NoValueExpected,
                         fmt::format("unexpected value for '{}' found; no more were expected", arg.display()),
                         lv.path);
        return error(
            ParseError::Kind::NoValueExpected,
            fmt::format("unexpected value '{}' for '{}' found; no more were expected", value, arg.display()),
            lv.path);
    }

    std::expected<void, ParseError> take_option_value(Level& lv, const Arg& arg, Matches& owner,
                                                      std::optional<std::string> inline_value,
                                                      std::size_t& i) {
        if (arg.kind == ArgKind::Flag) {
            if (inline_value) return std::unexpected(no_value_expected(lv, arg, *inline_value));
            return record(lv, arg, owner, {});
        }
        std::string value;
        if (inline_value) {
            value = std::move(*inline_value);
        } else {
            // A value that begins with "-" must be joined with "=": the next
            // word is taken only when it cannot be an option itself.
            if (i + 1 >= words_.size() || is_hyphen_word(words_[i + 1]))
                return std::unexpected(
                    error(ParseError::Kind::MissingValue,
                          fmt::format("a value is required for '{}' but none was supplied", arg.display()),
                          lv.path));
            // Advances the index that parse_level loops on, so the value is not read again as a
            // word of its own.
            value = words_[++i];
            ++lv.words_seen;
        }
        return record(lv, arg, owner, std::move(value));
    }

    // Checks one value and returns it in the form to be stored. Typed values, the pieces of a
    // split value and default texts all pass through here, so a bad default is refused in the same
    // way as bad input.
    std::expected<std::string, ParseError> check_value(const Level& lv, const Arg& arg,
                                                       std::string value) const {
        // Text values travel on into JSON records and messages, which need
        // valid UTF-8; a path is kept as the bytes the system gave.
        if (arg.is_path && value.empty())
            return std::unexpected(error(
                ParseError::Kind::ValueValidation,
                fmt::format("a value is required for '{}' but none was supplied", arg.display()), lv.path));
        if (!arg.is_path && !is_valid_utf8(value))
            return std::unexpected(error(
                ParseError::Kind::ValueValidation,
                fmt::format("invalid UTF-8 was detected in the value of '{}'", arg.display()), lv.path));
        // What the argument's parser returns replaces the typed text; without a parser the text is
        // kept unchanged.
        if (!arg.parser) return value;
        auto checked = arg.parser(value);
        if (checked) return std::move(*checked);
        // A secret's value is never repeated back, not even in a refusal.
        std::string message =
            arg.is_secret
                ? fmt::format("invalid value for '{}': {}", arg.display(), checked.error())
                : fmt::format("invalid value '{}' for '{}': {}", value, arg.display(), checked.error());
        return std::unexpected(error(ParseError::Kind::ValueValidation, std::move(message), lv.path));
    }

    std::expected<void, ParseError> record(Level& lv, const Arg& arg, Matches& owner,
                                           std::optional<std::string> value) {
        // A flag's entry exists from init_flags; another option's entry may be created here by its
        // first use.
        Matches::Entry& entry = owner.entries[arg.id];
        if (entry.explicit_ && !arg.is_repeatable)
            return std::unexpected(error(
                ParseError::Kind::RepeatedArgument,
                fmt::format("the argument '{}' cannot be used multiple times", arg.display()), lv.path));
        // Set before the value is checked. A refused value ends the whole parse, so a half-filled
        // entry does not reach a reader.
        entry.explicit_ = true;
        // An option owned by a command above must not close this command's subcommands or enter
        // its order of appearance.
        if (&owner == lv.matches) {
            ++lv.own_args_given;
            lv.first_seen.try_emplace(arg.id, lv.order++);
        }
        if (!value) return {};
        std::vector<std::string> split_values;
        if (arg.delimiter != 0) {
            std::string_view rest = *value;
            for (;;) {
                auto at = rest.find(arg.delimiter);
                // Empty pieces are kept: with a comma as delimiter, "a,,b" gives "a", "" and "b",
                // and an empty value gives one empty piece. On the last round the position is
                // npos, so substr takes all that remains.
                split_values.emplace_back(rest.substr(0, at));
                if (at == std::string_view::npos) break;
                rest.remove_prefix(at + 1);
            }
        } else {
            split_values.push_back(std::move(*value));
        }
        for (std::string& one_value : split_values) {
            // Each piece is checked separately, so a refusal names the bad piece and not the whole
            // list.
            auto checked = check_value(lv, arg, std::move(one_value));
            if (!checked) return std::unexpected(std::move(checked.error()));
            entry.values.push_back(std::move(*checked));
        }
        return {};
    }

    std::expected<void, ParseError> take_positional(Level& lv, const std::string& w) {
        std::vector<const Arg*> positionals;
        for (const Arg& a : lv.cmd().args)
            if (a.kind == ArgKind::Positional) positionals.push_back(&a);
        // No slot is left for this word. The general message repeats it, so a command that takes a
        // secret gets one without it.
        if (lv.positional_index >= positionals.size()) {
            if (takes_secret(lv.cmd()))
                return std::unexpected(
                    error(ParseError::Kind::UnknownArgument,
                          "unexpected argument found (not shown: this command takes a secret)", lv.path));
            return std::unexpected(error(ParseError::Kind::UnknownArgument,
                                         fmt::format("unexpected argument '{}' found", w), lv.path));
        }
        const Arg& arg = *positionals[lv.positional_index];
        // A repeatable positional takes every later free word; a trailing
        // one takes hyphen words too.
        if (arg.is_trailing) {
            // From now on parse_level sends every later word of this level here, before any test
            // for options or subcommands.
            lv.in_trailing = true;
        } else if (!arg.is_repeatable) {
            ++lv.positional_index;
        }
        ++lv.positionals_taken;
        // Positionals do not go through record(), so there is no repeat check and a delimiter does
        // not split them.
        Matches::Entry& entry = lv.matches->entries[arg.id];
        entry.explicit_ = true;
        ++lv.own_args_given;
        lv.first_seen.try_emplace(arg.id, lv.order++);
        auto checked = check_value(lv, arg, w);
        if (!checked) return std::unexpected(std::move(checked.error()));
        entry.values.push_back(std::move(*checked));
        return {};
    }

    // The checks of one level once its words are done: a required
    // subcommand, defaults, required arguments, exclusions, requirements.
    std::expected<void, ParseError> finish_level(Level& lv, bool descending) {
        const Command& cmd = lv.cmd();
        Matches& m = *lv.matches;
        // Looks at this level's own result and counts typed arguments, not defaults; the rules
        // below all rest on it.
        auto given = [&](const std::string& id) { return m.given(id); };

        // When descending, a subcommand has just been found, so the requirement is met.
        if (!descending && cmd.is_subcommand_required) {
            // A bare command that asks for it shows its short help; as soon as any word was typed,
            // the missing subcommand is reported as an error.
            if (cmd.is_help_when_bare && lv.words_seen == 0)
                return std::unexpected(
                    ParseError{ParseError::Kind::DisplayHelpOnMissing, render_help(lv.path, false), {}, {}});
            std::vector<std::string> names;
            for (const Command& sub : cmd.subcommands)
                if (!sub.is_hidden) names.push_back(sub.name);
            std::string list;
            for (const auto& n : names)
                list += (list.empty() ? "" : ", ") + n;
            return std::unexpected(
                error(ParseError::Kind::MissingSubcommand,
                      fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                                  fmt::join(path_names(lv.path), " "), list),
                      lv.path));
        }

        for (const Arg& a : cmd.args) {
            if (!a.default_text || given(a.id)) continue;
            auto checked = check_value(lv, a, *a.default_text);
            if (!checked) return std::unexpected(std::move(checked.error()));
            // Stored as not explicit, so given() stays false: a default neither satisfies a
            // requirement nor sets off an exclusion.
            m.entries[a.id] = Matches::Entry{{std::move(*checked)}, false};
        }

        std::vector<std::string> missing;
        for (const Arg& a : cmd.args) {
            if (given(a.id)) continue;
            bool needed = a.is_required;
            // A non-empty list replaces is_required: the argument is needed exactly when none of
            // the listed ones was given.
            if (!a.required_unless_ids.empty()) needed = std::ranges::none_of(a.required_unless_ids, given);
            if (needed) missing.push_back(a.display());
        }
        // Returning here means missing arguments are reported before conflicts, and that the list
        // is empty when the requirements below reuse it.
        if (!missing.empty()) return std::unexpected(missing_error(lv, missing));

        // Exclusions hold both ways; the report names the later one first.
        for (const Arg& a : cmd.args) {
            if (!given(a.id)) continue;
            for (const Arg& b : cmd.args) {
                if (&a == &b || !given(b.id)) continue;
                bool excluded = std::ranges::find(a.conflict_ids, b.id) != a.conflict_ids.end() ||
                                std::ranges::find(b.conflict_ids, a.id) != b.conflict_ids.end();
                if (!excluded) continue;
                // Both were given at this level, so both have a rank. For "--a --b" the ranks are
                // 0 and 1, and the message says that "--b" cannot be used with "--a".
                const Arg& later = lv.first_seen[a.id] > lv.first_seen[b.id] ? a : b;
                const Arg& earlier = &later == &a ? b : a;
                return std::unexpected(error(ParseError::Kind::ArgumentConflict,
                                             fmt::format("the argument '{}' cannot be used with '{}'",
                                                         later.display(), earlier.display()),
                                             lv.path));
            }
        }

        for (const Arg& a : cmd.args) {
            if (!given(a.id)) continue;
            // Applies to arguments the user typed; the names still absent are gathered first, so
            // one error lists them together.
            for (const std::string& id : a.require_ids)
                if (!given(id))
                    if (const Arg* b = cmd.find_arg(id)) missing.push_back(b->display());
        }
        if (!missing.empty()) return std::unexpected(missing_error(lv, missing));
        return {};
    }

    ParseError missing_error(const Level& lv, const std::vector<std::string>& missing) const {
        std::string list;
        // One name to a line, each with its own leading line break, which is why the message has
        // no space after its colon.
        for (const auto& d : missing)
            list += "\n  " + d;
        return error(ParseError::Kind::MissingRequiredArgument,
                     fmt::format("the following required arguments were not provided:{}", list), lv.path);
    }

    static std::vector<std::string> path_names(const CommandPath& path) {
        std::vector<std::string> names;
        for (const Command* c : path)
            names.push_back(c->name);
        return names;
    }
};

void build_level(Command& cmd) {
    // The children are done first, so the help command added below is not visited, and the vector
    // does not grow while it is being looped over.
    for (Command& sub : cmd.subcommands)
        build_level(sub);
    // A command without subcommands needs no help subcommand, and one that already has a "help"
    // keeps it. This also makes a second build harmless.
    if (!cmd.is_group || cmd.find_subcommand("help") != nullptr) return;
    Command help("help");
    help.about(std::string(help_subcommand_about));
    // parse_level tells this command from a declared one by this mark and answers with help
    // instead of entering it.
    help.is_generated_help = true;
    cmd.subcommands.push_back(std::move(help));
}

// Edit distance that counts a swap of two neighbouring letters as one edit
// ("sned" is one edit from "send"), the commonest slip in typed names.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i bytes of a and the first j bytes of b; the extra
    // row and column stand for the empty prefix.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Reaching or leaving an empty prefix costs one edit per byte, which gives the loops below
    // their starting values.
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // For "sned" and "send" this applies at i = 3, j = 3: the crossed letters match, so
            // the cost is d[1][1] + 1 = 1 instead of the 2 that two replacements would take.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

// Run this before parsing, since the parser keeps pointers to commands and adding a subcommand may
// move its neighbours in memory.
void build_command_tree(Command& root) {
    build_level(root);
}

// The words are the arguments alone, without the program name. Root and words need to last just
// for this call.
std::expected<Matches, ParseError> parse_command_line(const Command& root,
                                                      const std::vector<std::string>& words) {
    return Parser(root, words).run();
}

// Picks the candidate with the smallest edit distance, provided it is close enough, and returns
// nothing otherwise, so that a wild guess is not offered as a tip.
std::optional<std::string> nearest_name(std::string_view word, const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const std::string& c : candidates) {
        std::size_t d = edit_distance(word, c);
        // Close enough: about a third of the longer name may differ.
        std::size_t limit = std::max<std::size_t>(1, std::max(word.size(), c.size()) / 3);
        // For "sned" and "send" the limit is max(1, 4 / 3) = 1 and the distance 1, so it passes;
        // "ls" and "list" are 2 apart with the same limit and do not. The strict comparison keeps
        // the earlier candidate on a tie.
        if (d <= limit && (!best || d < best_distance)) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

}  // namespace vyn::cli
