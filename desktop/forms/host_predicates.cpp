/*
 * Pulls text and path members out of JSON events and tool arguments, builds a capped sub-agent
 * summary, and answers small yes/no questions about project keys, folder names, command words,
 * environment variables, titles and directories. One file-local helper does the object and string
 * checks behind text_member and both path_member functions, and the joining and listing functions
 * build on those. Nothing keeps state between calls; first_sighting only updates the set its
 * caller passes in.
 */
#include "desktop/forms/host_predicates.hpp"

#include "base/text/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

namespace korvane {

namespace {

// The view points into the string stored in `value`, so it is valid only while that value lives
// unchanged; an empty string still counts as present.
std::optional<std::string_view> host_predicates_string_member(json::Value const& value, char const* key) {
    if (!value.is_object()) return std::nullopt;
    auto const found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return std::string_view(found->get_ref<std::string const&>());
}

} // namespace

std::optional<std::string_view> session_handoff::text_member(json::Value const& value) {
    return host_predicates_string_member(value, "text");
}

std::string session_handoff::prompt_text(json::Value const& event) {
    std::string out;
    if (!event.is_object()) return out;
    auto const input = event.find("input");
    if (input == event.end() || !input->is_array()) return out;
    bool first = true;
    for (json::Value const& part : *input) {
        // A missing "type" becomes null and fails the comparison, as does "input_text"; only parts
        // typed exactly "text" count.
        if (!part.is_object() || part.value("type", json::Value()) != json::Value("text")) continue;
        if (std::optional<std::string_view> const text = text_member(part)) {
            // The flag, not out.empty(), picks the separator, so an empty first text still counts:
            // "" then "b" gives " b".
            if (!first) out.push_back(' ');
            out.append(*text);
            first = false;
        }
    }
    return out;
}

std::string session_handoff::rollout_text(json::Value const& record) {
    std::string out;
    json::Value const* content = nullptr;
    // Content stays null unless record, payload and content all have the expected JSON kinds.
    if (record.is_object())
        if (auto const payload = record.find("payload"); payload != record.end() && payload->is_object())
            if (auto const found = payload->find("content"); found != payload->end() && found->is_array())
                content = &*found;
    if (content == nullptr) return out;
    bool first = true;
    for (json::Value const& part : *content) {
        // No "type" check here: any element with a string "text" is joined, and non-objects are
        // skipped by text_member.
        if (std::optional<std::string_view> const text = text_member(part)) {
            if (!first) out.push_back(' ');
            out.append(*text);
            first = false;
        }
    }
    return out;
}

std::string session_handoff::compose_subagent_summary(std::uint64_t lines, std::string_view digest,
                                                      std::string_view reply) {
    std::string summary = "行数：" + std::to_string(lines);
    summary.append("\n用户 prompt 摘要：\n").append(text::trim(digest));
    summary.append("\n尾部助手回应：\n").append(text::trim(reply));
    // The cap counts characters, not bytes, so multi-byte text is never split mid-sequence; the
    // line-count header comes first and survives the cut.
    return std::string(text::cut_chars(summary, 4000));
}

std::optional<std::string_view> telemetry::path_member(json::Value const& value) {
    return host_predicates_string_member(value, "path");
}

std::vector<std::string_view> telemetry::edited_paths(json::Value const& arguments) {
    std::vector<std::string_view> out;
    if (!arguments.is_object()) return out;
    auto const files = arguments.find("files");
    if (files == arguments.end() || !files->is_array()) return out;
    for (json::Value const& file : *files)
        if (std::optional<std::string_view> const path = path_member(file)) out.push_back(*path);
    return out;
}

std::optional<std::string> present_files_tool::path_member(json::Value const& value) {
    // Copies so the result outlives the JSON, unlike telemetry::path_member.
    if (std::optional<std::string_view> const path = host_predicates_string_member(value, "path"))
        return std::string(*path);
    return std::nullopt;
}

bool agent_assets::last_component_is(std::string_view name, std::string_view key) {
    std::size_t const slash = key.rfind('/');
    // A trailing slash leaves an empty last component: "work/app/" fails for "app" but "work/"
    // matches "".
    return (slash == std::string_view::npos ? key : key.substr(slash + 1)) == name;
}

bool agent_assets::same_folder_name(std::string_view folder_name, std::string_view path) {
    // Each byte maps to one byte, so lengths must match; "C:\Work\App" maps to "C--Work-App",
    // equal to "c--work-app" once ASCII letters are lowered, while non-ASCII bytes compare
    // exactly.
    if (folder_name.size() != path.size()) return false;
    auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < path.size(); ++i) {
        char const normalised = (path[i] == '/' || path[i] == ':' || path[i] == '\\') ? '-' : path[i];
        if (lower(normalised) != lower(folder_name[i])) return false;
    }
    return true;
}

std::optional<std::string> agent_assets::first_sighting(std::set<std::string>& seen, std::string_view key) {
    // emplace's .second is false for a key already present; the set compares exactly, so "a" and
    // "A" are both first sightings.
    if (!seen.emplace(key).second) return std::nullopt;
    return std::string(key);
}

bool goal_evidence::has_check_flag(std::span<std::string_view const> words, std::size_t skip) {
    // subspan needs skip within the size, so larger skips must stop here.
    if (skip >= words.size()) return false;
    return std::ranges::any_of(words.subspan(skip), [](std::string_view word) { return word == "--check"; });
}

std::optional<std::pair<std::string, std::string>> lib::non_blank_env(char const* name) {
    char const* const value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string_view const text = value;
    // Blankness is judged on the trimmed text, but the value is returned untrimmed.
    if (!text::is_valid_utf8(text) || text::trim(text).empty()) return std::nullopt;
    return std::pair{std::string(name), std::string(text)};
}

std::string session_continuity::unicode_lower(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    // The root locale applies no language-specific rules and picks the sigma form by context:
    // "ΣΑΣ" becomes "σας".
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool session_continuity::title_matches_query(std::optional<std::string_view> query,
                                             std::optional<std::string> const& title) {
    if (!query) return true;
    if (!title) return false;
    // Only the title is lowered here; the query must already be lower-case, and an empty query
    // matches any present title.
    return unicode_lower(*title).find(*query) != std::string::npos;
}

bool devserver::is_search_subdir(std::filesystem::path const& path) {
    std::error_code error;
    // The error_code overload does not throw; a missing path or a regular file gives false, and
    // links are followed, so a link to a directory passes.
    if (!std::filesystem::is_directory(path, error) || error) return false;
    static constexpr std::array<std::string_view, 5> skipped{".git", "dist", ".next", "target", "node_modules"};
    std::string const name = path.filename().string();
    // Exact, case-sensitive match: "Node_Modules" is still searched.
    return std::ranges::find(skipped, name) == skipped.end();
}

std::string_view git_ops::prefix_at_boundary(std::string_view text, std::size_t n) {
    // Example: "汉字" with n 4 lands inside the second three-byte character and gives "汉".
    return text::cut_bytes(text, n);
}

} // namespace korvane
