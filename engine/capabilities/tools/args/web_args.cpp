/*
 * Describes the `web_search` and `web_fetch` argument records for the JSON reader. Each record is
 * a function-local static built on first use, and its fields are listed in the order the array
 * form expects. The count fields use the strict `usize` reader, so the tests show strings and
 * floats refused there.
 */
#include "engine/capabilities/tools/args/web_args.hpp"

namespace nimbrell {

using korvane::json::field;
using korvane::json::Record;

namespace web_search {

// With `or_default`, an absent `max_results` keeps the struct's default of 8, and a null is
// refused.
Record<Args> const& json_record(std::type_identity<Args>) {
    static Record<Args> const record{"Args",
                                     {
                                         field("query", &Args::query),
                                         field("max_results", &Args::max_results, korvane::json::usize()).or_default(),
                                     }};
    return record;
}

} // namespace web_search

namespace web_fetch {

// `max_chars` is wrapped in `optional`, so when the key is left out the field stays empty.
Record<Args> const& json_record(std::type_identity<Args>) {
    static Record<Args> const record{
        "Args",
        {
            field("url", &Args::url),
            field("max_chars", &Args::max_chars, korvane::json::optional(korvane::json::usize())),
            field("format", &Args::format),
        }};
    return record;
}

} // namespace web_fetch

} // namespace nimbrell
