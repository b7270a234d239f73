// Small rules the host's operations filter, search and map with: which member of a JSON object
// carries a text or a path, when a project key or folder name names a project, the summary of a
// sub-agent conversation, validation flags, the start-up environment, continuity titles, the
// dev-server script search and short commit ids. None keeps state; each depends only on its inputs,
// except where it says it reads the file system or the environment.
#pragma once

#include "base/json/value.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::session_handoff {

// The string member "text" of an object (an empty string included); nothing for anything else.
[[nodiscard]] std::optional<std::string_view> text_member(json::Value const& value);

// The user prompt of a "turn.prompt" wire-log event: the text members of the "input" elements
// whose "type" is the string "text", in order, joined with one space ("" without an "input" array).
[[nodiscard]] std::string prompt_text(json::Value const& event);

// The text of a rollout record: the text member of every element of "/payload/content" that has
// one, joined with one space ("" when that is no array).
[[nodiscard]] std::string rollout_text(json::Value const& record);

// The summary of one sub-agent conversation from its wire log's line count, the digest of its user
// prompts and its closing assistant reply (both trimmed), cut to its first 4000 characters.
[[nodiscard]] std::string compose_subagent_summary(std::uint64_t lines, std::string_view digest,
                                                   std::string_view reply);

} // namespace korvane::session_handoff

namespace korvane::telemetry {

// The string member "path" of an object, as a view into it; nothing for anything else.
[[nodiscard]] std::optional<std::string_view> path_member(json::Value const& value);

// The target paths of a "parallel_edit_files" call: the string "path" of each element of the
// arguments' "files" array, in order, other elements skipped.
[[nodiscard]] std::vector<std::string_view> edited_paths(json::Value const& arguments);

} // namespace korvane::telemetry

namespace korvane::present_files_tool {

// A copy of the string member "path" of an object; nothing for anything else.
[[nodiscard]] std::optional<std::string> path_member(json::Value const& value);

} // namespace korvane::present_files_tool

namespace korvane::agent_assets {

// Whether the key's last "/"-separated component (the whole key without "/", "" after a trailing
// "/") is `name`, byte for byte.
[[nodiscard]] bool last_component_is(std::string_view name, std::string_view key);

// Whether `folder_name` is another tool's folder naming of `path`: the path with every "/", ":"
// and "\" turned into "-" equals the folder name in length and, ASCII case aside, in content.
[[nodiscard]] bool same_folder_name(std::string_view folder_name, std::string_view path);

// The key when `seen` did not hold it yet (and it is added), nothing otherwise.
[[nodiscard]] std::optional<std::string> first_sighting(std::set<std::string>& seen, std::string_view key);

} // namespace korvane::agent_assets

namespace korvane::goal_evidence {

// Whether one of the words after the first `skip` is exactly "--check".
[[nodiscard]] bool has_check_flag(std::span<std::string_view const> words, std::size_t skip);

} // namespace korvane::goal_evidence

namespace korvane::lib {

// The variable's name and value (untrimmed) when it is set, valid UTF-8 and not blank; reads the
// process environment.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> non_blank_env(char const* name);

} // namespace korvane::lib

namespace korvane::session_continuity {

// Whether a candidate with `title` passes the continuity filter `query` (already lower-cased):
// every candidate passes without a query; an untitled one fails any query; otherwise the title,
// lower-cased by full Unicode case mapping, must contain the query.
[[nodiscard]] bool title_matches_query(std::optional<std::string_view> query, std::optional<std::string> const& title);

// `text` lower-cased by full Unicode case mapping ("FIX" -> "fix", "Σ" -> "σ").
[[nodiscard]] std::string unicode_lower(std::string_view text);

} // namespace korvane::session_continuity

namespace korvane::devserver {

// Whether the dev-server script search looks into `path`: an existing directory (links followed)
// whose final component is none of ".git", "dist", ".next", "target", "node_modules". Reads the
// file system; false when the metadata cannot be read.
[[nodiscard]] bool is_search_subdir(std::filesystem::path const& path);

} // namespace korvane::devserver

namespace korvane::git_ops {

// The first `n` bytes of `text`; `n` must not exceed its length and must fall on a character
// boundary (a position that does not is moved back to the previous boundary).
[[nodiscard]] std::string_view prefix_at_boundary(std::string_view text, std::size_t n);

} // namespace korvane::git_ops
