/*
 * Supplies the JSON field tables of the file tools' argument structs, one `json_record` overload
 * per struct, each built once in a function-local static and returned by reference. Count fields
 * such as offsets, limits, `max_results` and `context` use the lenient count kind, so 20, 20.0 and
 * "20" all read as 20. Booleans, lists and `contract` carry `or_default()`, so an absent key keeps
 * the member's initializer. Aliases let a second key name fill the same member.
 */
#include "engine/capabilities/tools/args/file_args.hpp"

namespace nimbrell {

using korvane::json::field;
using korvane::json::Record;

namespace read {

// Both counts are lenient and marked `or_default()`, so an element {} gives two absent counts. An
// element {"offset":"10","limit":5.0} gives offset 10 and limit 5.
Record<RangeArg> const& json_record(std::type_identity<RangeArg>) {
    static Record<RangeArg> const record{
        "RangeArg",
        {
            field("offset", &RangeArg::offset, tool_args::lenient_count()).or_default(),
            field("limit", &RangeArg::limit, tool_args::lenient_count()).or_default(),
        }};
    return record;
}

// `offset` and `limit` read the same loose way as in `RangeArg`. Each element of `ranges` is read
// with the `RangeArg` table above.
Record<Args> const& json_record(std::type_identity<Args>) {
    static Record<Args> const record{"Args",
                                     {
                                         field("file_path", &Args::file_path),
                                         field("offset", &Args::offset, tool_args::lenient_count()).or_default(),
                                         field("limit", &Args::limit, tool_args::lenient_count()).or_default(),
                                         field("ranges", &Args::ranges),
                                     }};
    return record;
}

} // namespace read

namespace write {

// Neither key has `or_default()` or an explicit kind, so both are read with the default string
// kind.
Record<Args> const& json_record(std::type_identity<Args>) {
    static Record<Args> const record{"Args",
                                     {
                                         field("file_path", &Args::file_path),
                                         field("content", &Args::content),
                                     }};
    return record;
}

} // namespace write

namespace edit {

// Only `replace_all` carries `or_default()`. An absent key leaves it false, from the member
// initializer.
Record<Args> const& json_record(std::type_identity<Args>) {
    static Record<Args> const record{"Args",
                                     {
                                         field("file_path", &Args::file_path),
                                         field("old_string", &Args::old_string),
                                         field("new_string", &Args::new_string),
                                         field("replace_all", &Args::replace_all).or_default(),
                                     }};
    return record;
}

} // namespace edit

namespace glob {

Record<Args> const& json_record(std::type_identity<Args>) {
    static Record<Args> const record{"Args",
                                     {
                                         field("pattern", &Args::pattern),
                                         field("path", &Args::path),
                                     }};
    return record;
}

} // namespace glob

namespace grep {

// With lenient kinds, "50", 50.0 and 50 all give `max_results` 50. An absent key, a null or a
// blank string gives no count, and the tool then applies its own default.
Record<Args> const& json_record(std::type_identity<Args>) {
    static Record<Args> const record{
        "Args",
        {
            field("pattern", &Args::pattern),
            field("path", &Args::path),
            field("max_results", &Args::max_results, tool_args::lenient_count()).or_default(),
            field("context", &Args::context, tool_args::lenient_count()).or_default(),
        }};
    return record;
}

} // namespace grep

namespace list {

// `depth` uses the strict optional unsigned kind, not the lenient one. A quoted "2" is rejected
// here, while the same text passed to grep's `context` would be accepted.
Record<Args> const& json_record(std::type_identity<Args>) {
    static Record<Args> const record{"Args",
                                     {
                                         field("path", &Args::path),
                                         field("depth", &Args::depth, korvane::json::optional(korvane::json::usize())),
                                     }};
    return record;
}

} // namespace list

namespace search_replace {

// `regex` is `or_default()`, so an absent key means a plain-text search (false).
Record<Args> const& json_record(std::type_identity<Args>) {
    static Record<Args> const record{"Args",
                                     {
                                         field("search", &Args::search),
                                         field("replace", &Args::replace),
                                         field("glob", &Args::glob),
                                         field("path", &Args::path),
                                         field("regex", &Args::regex).or_default(),
                                     }};
    return record;
}

} // namespace search_replace

namespace ast_grep {

// Either `pattern` or `pat` fills `pattern`. An absent `paths` leaves an empty vector.
Record<Args> const& json_record(std::type_identity<Args>) {
    static Record<Args> const record{"Args",
                                     {
                                         field("pattern", &Args::pattern).alias("pat"),
                                         field("paths", &Args::paths).or_default(),
                                         field("lang", &Args::lang),
                                     }};
    return record;
}

} // namespace ast_grep

namespace open_file {

Record<Args> const& json_record(std::type_identity<Args>) {
    // Either `file_path` or `path` fills `file_path`.
    static Record<Args> const record{"Args", {field("file_path", &Args::file_path).alias("path")}};
    return record;
}

} // namespace open_file

namespace parallel_edit {

// Used for each element of the `files` array in the `parallel_edit` `Args` table below.
Record<FileEdit> const& json_record(std::type_identity<FileEdit>) {
    static Record<FileEdit> const record{"FileEdit",
                                         {
                                             field("path", &FileEdit::path),
                                             field("instruction", &FileEdit::instruction),
                                         }};
    return record;
}

// An absent `contract` leaves an empty string, whereas `files` has no default.
Record<Args> const& json_record(std::type_identity<Args>) {
    static Record<Args> const record{"Args",
                                     {
                                         field("files", &Args::files),
                                         field("contract", &Args::contract).or_default(),
                                     }};
    return record;
}

} // namespace parallel_edit

} // namespace nimbrell
