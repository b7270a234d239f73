// libFuzzer target for the shell-job argument readers and probes. Arguments are written by the
// model and the probes look at every call before its tool runs, so any bytes must be read without
// a crash, every failure must point inside the text, nothing nested 128 deep may read, and a
// command that reads must read the same again from the arguments written out afresh.
#include "engine/capabilities/tools/bash/job_args.hpp"
#include "testing/fuzz_position.hpp"

#include "base/json/write.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace jf = nimbrell::json_forms;

// The deepest nesting of arrays and objects outside strings (the text read, so it is well-formed).
int max_depth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

template <class R>
void check(std::expected<R, korvane::json::ReadError> const& r, std::string_view in) {
    if (!r)
        korvane::testing::check_position(r.error(), in);
    else if (max_depth(in) >= 128)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const in(reinterpret_cast<char const*>(data), size);
    check(jf::read_job_args(in), in);
    check(jf::read_command_probe(in), in);
    check(jf::read_file_path_probe(in), in);
    check(jf::read_optional_path_probe(in), in);
    check(jf::read_files_probe(in), in);
    check(jf::read_file_entry_probe(in), in);

    auto const start = jf::read_start_args(in);
    check(start, in);
    if (start) {
        std::string text;
        korvane::json::ObjectWriter(text).field("command", start->command).close();
        auto const again = jf::read_start_args(text);
        if (!again || again->command != start->command) std::abort();
    }
    return 0;
}
