// libFuzzer target for the leaked parameter-tag cleanup. Reasoning text comes straight from the
// model, so any bytes must come through without a crash, the result never grows, and well-formed
// UTF-8 stays well-formed.
#include "engine/kernel/agent/tag_cleanup.hpp"

#include "base/text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const in(reinterpret_cast<char const*>(data), size);
    std::string const out = nimbrell::engine::strip_leaked_parameter_tags(in);
    if (out.size() > in.size()) std::abort();
    if (korvane::text::is_valid_utf8(in) && !korvane::text::is_valid_utf8(out)) std::abort();
    // Text without markers, dots and placeholders has nothing to remove and must come back as it was.
    bool const inert = !in.contains("DSML") && !in.contains("\u00B7") && !in.contains("no reasoning ");
    if (inert && out != in) std::abort();
    return 0;
}
