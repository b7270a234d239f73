// Expanding a skill's body for use: the session id and the skill folder filled in, inline shell
// commands ("!`command`") replaced by their output, and the caller's arguments put where the body
// asks for them ("$ARGUMENTS", "$ARGUMENTS[1]", "$0"...), or appended when it asks for none.
//
// Inline commands run with `sh -c`, one after another, each under a time limit, and only for a
// skill whose record allows it (it comes from the user's own folders or a trusted project);
// another skill's commands stay in the text as written. Their output is inserted as text: an
// inline command inside it is not run, since output carries text from outside the skill. Expansion blocks while
// commands run: call it on the blocking pool. It never fails: what cannot run says so in the text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.hpp"
#include "engine/capabilities/skills/skill_catalogue.hpp"

namespace nimbrell::skill {

// How inline commands run.
struct ExpansionOptions {
    // Each command is killed after this long and its text ends with a time-out note.
    std::chrono::milliseconds command_timeout{30'000};
    // Cancelling kills the running command; later ones do not start.
    korvane::async::CancellationToken cancel;
};

// The words of an arguments text, split at runs of Unicode white space, without quoting.
[[nodiscard]] std::vector<std::string_view> split_arguments(std::string_view arguments);

// The body with placeholders and inline commands expanded, and "\n\nARGUMENTS: <arguments>"
// appended when the stored body names no "$ARGUMENTS" and the arguments are not blank.
[[nodiscard]] std::string render_skill_body(SkillRecord const& skill, std::string_view arguments,
                                            std::string_view session_id, ExpansionOptions const& options = {});

// What `use_skill` hands the model: the expanded body, after a reminder naming the skill's folder
// when the skill is a "SKILL.md" (a command file gets the body alone).
[[nodiscard]] std::string render_skill_for_use(SkillRecord const& skill, std::string_view arguments,
                                               std::string_view session_id, ExpansionOptions const& options = {});

} // namespace nimbrell::skill
