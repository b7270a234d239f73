/*
 * Binds each argument record to its JSON form and reads it through the depth-limited reader. Each
 * json_record overload, chosen by its type_identity tag, maps one key to one member and gives the
 * name that the reader's messages show, such as "struct A". The records are function-local statics
 * built once on first use. Every public read is one instantiation of the same template, so all of
 * them share one nesting rule and one error wording.
 */
#include "engine/capabilities/tools/bash/job_args.hpp"

#include "base/json/depth_limit.hpp"
#include "base/json/record.hpp"

namespace nimbrell::json_forms {

namespace json = korvane::json;

// Found by argument-dependent lookup from the reader, so they sit in the records' namespace.

static json::Record<StartArgs> const& json_record(std::type_identity<StartArgs>) {
    // The name "StartArgs" appears in messages like "expected struct StartArgs"; the probes use
    // one-letter names instead.
    static json::Record<StartArgs> const record{"StartArgs", {json::field("command", &StartArgs::command)}};
    return record;
}

static json::Record<JobArgs> const& json_record(std::type_identity<JobArgs>) {
    static json::Record<JobArgs> const record{"JobArgs", {json::field("job_id", &JobArgs::job_id)}};
    return record;
}

static json::Record<CommandProbe> const& json_record(std::type_identity<CommandProbe>) {
    // The three P probes differ in messages only by the key that is missing or mistyped.
    static json::Record<CommandProbe> const record{"A", {json::field("command", &CommandProbe::command)}};
    return record;
}

static json::Record<FilePathProbe> const& json_record(std::type_identity<FilePathProbe>) {
    static json::Record<FilePathProbe> const record{"P", {json::field("file_path", &FilePathProbe::file_path)}};
    return record;
}

static json::Record<OptionalPathProbe> const& json_record(std::type_identity<OptionalPathProbe>) {
    static json::Record<OptionalPathProbe> const record{"P", {json::field("path", &OptionalPathProbe::path)}};
    return record;
}

static json::Record<FileEntryProbe> const& json_record(std::type_identity<FileEntryProbe>) {
    static json::Record<FileEntryProbe> const record{"F", {json::field("path", &FileEntryProbe::path)}};
    return record;
}

static json::Record<FilesProbe> const& json_record(std::type_identity<FilesProbe>) {
    // files is a list of FileEntryProbe, so each entry is read with that record and its other keys
    // are skipped.
    static json::Record<FilesProbe> const record{"P", {json::field("files", &FilesProbe::files)}};
    return record;
}

// These forms count skipped values towards the nesting limit too.
template <class R>
std::expected<R, json::ReadError> read_limited(std::string_view text) {
    // The limit lives in the depth-limited reader; all seven reads below pass through this one
    // call, so changing it changes every form.
    return json::read_text_depth_limited<R>(text);
}

std::expected<StartArgs, json::ReadError> read_start_args(std::string_view text) {
    return read_limited<StartArgs>(text);
}

std::expected<JobArgs, json::ReadError> read_job_args(std::string_view text) {
    return read_limited<JobArgs>(text);
}

std::expected<CommandProbe, json::ReadError> read_command_probe(std::string_view text) {
    return read_limited<CommandProbe>(text);
}

std::expected<FilePathProbe, json::ReadError> read_file_path_probe(std::string_view text) {
    return read_limited<FilePathProbe>(text);
}

std::expected<OptionalPathProbe, json::ReadError> read_optional_path_probe(std::string_view text) {
    return read_limited<OptionalPathProbe>(text);
}

std::expected<FilesProbe, json::ReadError> read_files_probe(std::string_view text) {
    return read_limited<FilesProbe>(text);
}

std::expected<FileEntryProbe, json::ReadError> read_file_entry_probe(std::string_view text) {
    return read_limited<FileEntryProbe>(text);
}

} // namespace nimbrell::json_forms
