// libFuzzer target for comment stripping. Configuration files come from any project the user
// opens, so any bytes must come back at the same length, with line feeds and every byte outside
// comments where they were, and as valid UTF-8 whenever the input was.
#include "engine/capabilities/jsonc/jsonc.hpp"

#include "base/text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const in(reinterpret_cast<char const*>(data), size);
    std::string const out = nimbrell::jsonc::strip_comments(in);
    if (out.size() != in.size()) std::abort();
    bool const valid = korvane::text::is_valid_utf8(in);
    if (valid && !korvane::text::is_valid_utf8(out)) std::abort();
    for (std::size_t i = 0; i < size; ++i) {
        // Each byte is either kept or blanked; a line feed is always kept.
        if (out[i] != in[i] && (out[i] != ' ' || in[i] == '\n')) std::abort();
    }
    // Stripping is idempotent: what is left has no comments outside strings.
    if (valid && nimbrell::jsonc::strip_comments(out) != out) std::abort();
    return 0;
}
