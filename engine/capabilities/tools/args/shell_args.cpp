/*
 * Describes the `bash` argument record for the JSON reader: `command`, then `timeout`, in that
 * order for the array form.
 */
#include "engine/capabilities/tools/args/shell_args.hpp"

namespace nimbrell::bash {

korvane::json::Record<Args> const& json_record(std::type_identity<Args>) {
    using korvane::json::field;
    // The record is a function-local static, built once on first use and then shared by every
    // read.
    static korvane::json::Record<Args> const record{"Args",
                                                    {
                                                        field("command", &Args::command),
                                                        field("timeout", &Args::timeout),
                                                    }};
    return record;
}

} // namespace nimbrell::bash
