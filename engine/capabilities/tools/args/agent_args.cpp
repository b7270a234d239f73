/*
 * Supplies the JSON field tables for the `memory`, `use_skill` and `report_finding` argument
 * structs. Each `json_record` overload is chosen by its `std::type_identity` tag. It builds its
 * table once, in a function-local static whose first-call initialization C++ makes thread-safe,
 * and returns a reference to it, so every parse reuses the same table. Each entry ties a JSON key
 * to the member it fills.
 */
#include "engine/capabilities/tools/args/agent_args.hpp"

namespace nimbrell {

using korvane::json::field;
using korvane::json::Record;

namespace memory {

// The four keys match the members one to one. `action` is the only plain string, and the others
// are optionals.
Record<Args> const& json_record(std::type_identity<Args>) {
    static Record<Args> const record{"Args",
                                     {
                                         field("action", &Args::action),
                                         field("content", &Args::content),
                                         field("keyword", &Args::keyword),
                                         field("scope", &Args::scope),
                                     }};
    return record;
}

} // namespace memory

namespace use_skill {

Record<Args> const& json_record(std::type_identity<Args>) {
    static Record<Args> const record{"Args",
                                     {
                                         field("name", &Args::name),
                                         field("arguments", &Args::arguments),
                                     }};
    return record;
}

} // namespace use_skill

namespace report_finding {

Record<Args> const& json_record(std::type_identity<Args>) {
    // Unlike the grep and read counts, `line_start` and `line_end` use their default field kinds
    // rather than `tool_args::lenient_count()`. A quoted "12" or a 12.0 is therefore not taken as
    // a line number here.
    static Record<Args> const record{"Args",
                                     {
                                         field("title", &Args::title),
                                         field("body", &Args::body),
                                         field("priority", &Args::priority),
                                         field("confidence", &Args::confidence),
                                         field("file_path", &Args::file_path),
                                         field("line_start", &Args::line_start),
                                         field("line_end", &Args::line_end),
                                         field("suggestion", &Args::suggestion),
                                         field("suggested_code", &Args::suggested_code),
                                     }};
    return record;
}

} // namespace report_finding

} // namespace nimbrell
