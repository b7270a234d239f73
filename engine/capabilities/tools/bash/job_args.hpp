// One-key argument records of the background shell-job tools and the probes that read one key out
// of another tool's arguments.
//
// `bash_start` reads `StartArgs` (the command to start), `bash_poll` and `bash_kill` read
// `JobArgs` (the job). The probes let a gate look at a call before the tool runs without reading
// the rest of its arguments: the `bash` tool's target-directory gate reads the command, and the
// write-approval layer reads the paths that `edit_file`, `write_file`, `search_replace` and
// `parallel_edit_files` are about to change. Unknown keys are skipped, so a tool's full argument
// object reads cleanly as a probe.
//
// A failure carries the reader's positioned message: the job tools show it to the model in their
// invalid-arguments answer, while a probe's user takes any failure as "no value". Unlike the other
// argument readers, these count the nesting of skipped values too: arrays and objects nested 128
// deep anywhere in the text fail with "recursion limit exceeded".
#pragma once

#include "base/json/read_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::json_forms {

// The arguments of `bash_start`.
struct StartArgs {
    std::string command;

    bool operator==(StartArgs const&) const = default;
};

// The arguments of `bash_poll` and `bash_kill`. The id is a string, even where it looks like a
// number: a bare JSON number does not read.
struct JobArgs {
    std::string job_id;

    bool operator==(JobArgs const&) const = default;
};

// The command of a `bash` call (named "A" in messages).
struct CommandProbe {
    std::string command;

    bool operator==(CommandProbe const&) const = default;
};

// The target of an `edit_file` or `write_file` call (named "P").
struct FilePathProbe {
    std::string file_path;

    bool operator==(FilePathProbe const&) const = default;
};

// The target of a `search_replace` call, which may have none (named "P").
struct OptionalPathProbe {
    std::optional<std::string> path;

    bool operator==(OptionalPathProbe const&) const = default;
};

// One entry of a `parallel_edit_files` call; its instruction and other keys are skipped (named "F").
struct FileEntryProbe {
    std::string path;

    bool operator==(FileEntryProbe const&) const = default;
};

// The targets of a `parallel_edit_files` call, in list order (named "P").
struct FilesProbe {
    std::vector<FileEntryProbe> files;

    bool operator==(FilesProbe const&) const = default;
};

// Each reader takes a call's argument text and keeps no state.
[[nodiscard]] std::expected<StartArgs, korvane::json::ReadError> read_start_args(std::string_view text);
[[nodiscard]] std::expected<JobArgs, korvane::json::ReadError> read_job_args(std::string_view text);
[[nodiscard]] std::expected<CommandProbe, korvane::json::ReadError> read_command_probe(std::string_view text);
[[nodiscard]] std::expected<FilePathProbe, korvane::json::ReadError> read_file_path_probe(std::string_view text);
[[nodiscard]] std::expected<OptionalPathProbe, korvane::json::ReadError>
read_optional_path_probe(std::string_view text);
[[nodiscard]] std::expected<FilesProbe, korvane::json::ReadError> read_files_probe(std::string_view text);
[[nodiscard]] std::expected<FileEntryProbe, korvane::json::ReadError> read_file_entry_probe(std::string_view text);

} // namespace nimbrell::json_forms
