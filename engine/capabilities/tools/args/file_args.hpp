// Argument records of the file tools: reading (`read_file`, `list_directory`, `glob`, `grep`,
// `ast_grep`, `open_file`) and changing files (`write_file`, `edit_file`, `search_replace`,
// `parallel_edit_files`). Read them with `tool_args::parse` (tool_args.hpp). Values are taken as
// given: paths, patterns and counts are checked by the tools, and a tool's own default for an
// absent optional field is the tool's.
#pragma once

#include "base/json/record.hpp"
#include "engine/capabilities/tools/args/lenient_number.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace nimbrell {

namespace read {

// One range of lines to read: both loose counts, neither required.
struct RangeArg {
    tool_args::LenientCount offset;
    tool_args::LenientCount limit;
    friend bool operator==(RangeArg const&, RangeArg const&) = default;
};
korvane::json::Record<RangeArg> const& json_record(std::type_identity<RangeArg>);

// `read_file`: the file, and either one window (offset, limit) or several ranges.
struct Args {
    std::string file_path;
    tool_args::LenientCount offset;
    tool_args::LenientCount limit;
    std::optional<std::vector<RangeArg>> ranges; // absent or null: none; [] is a present, empty list
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace read

namespace write {

// `write_file`: the whole new content of a file.
struct Args {
    std::string file_path;
    std::string content;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace write

namespace edit {

// `edit_file`: replace one (or every) occurrence of a text.
struct Args {
    std::string file_path;
    std::string old_string;
    std::string new_string;
    bool replace_all = false;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace edit

namespace glob {

// `glob`: a file-name pattern, under an optional folder.
struct Args {
    std::string pattern;
    std::optional<std::string> path;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace glob

namespace grep {

// `grep`: a content pattern; the counts are loose.
struct Args {
    std::string pattern;
    std::optional<std::string> path;
    tool_args::LenientCount max_results;
    tool_args::LenientCount context;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace grep

namespace list {

// `list_directory`: a folder (the workspace when absent) and how deep to go; no field is required.
struct Args {
    std::optional<std::string> path;
    std::optional<std::uint64_t> depth;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace list

namespace search_replace {

// `search_replace`: a text (or regular expression) replaced across files.
struct Args {
    std::string search;
    std::string replace;
    std::optional<std::string> glob;
    std::optional<std::string> path;
    bool regex = false;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace search_replace

namespace ast_grep {

// `ast_grep`: a syntax-tree pattern (also spelled `pat`), over paths, in a language.
struct Args {
    std::string pattern;
    std::vector<std::string> paths;
    std::optional<std::string> lang;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace ast_grep

namespace open_file {

// `open_file`: the file to show the user (also spelled `path`).
struct Args {
    std::string file_path;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace open_file

namespace parallel_edit {

// One file of a parallel edit and what to do to it.
struct FileEdit {
    std::string path;
    std::string instruction;
    friend bool operator==(FileEdit const&, FileEdit const&) = default;
};
korvane::json::Record<FileEdit> const& json_record(std::type_identity<FileEdit>);

// `parallel_edit_files`: the files, each edited by its own sub-agent, and the contract they share.
struct Args {
    std::vector<FileEdit> files;
    std::string contract;
    friend bool operator==(Args const&, Args const&) = default;
};
korvane::json::Record<Args> const& json_record(std::type_identity<Args>);

} // namespace parallel_edit

} // namespace nimbrell
