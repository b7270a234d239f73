// libFuzzer target for the stream chunk reader. Chunks come from remote servers, any of which may
// send malformed or hostile data, so any bytes must be read without a crash, every failure must
// point inside the text, and the usage arithmetic must stay within its counts.
#include "engine/capabilities/provider/openai_chunk.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check_position(korvane::json::ReadError const& error, std::string_view text)
{
    if (error.line == 0 || error.message.empty())
        std::abort();
    std::size_t start = 0;
    for (std::size_t line = 1; line < error.line; ++line) {
        std::size_t const feed = text.find('\n', start);
        if (feed == std::string_view::npos)
            std::abort();
        start = feed + 1;
    }
    std::size_t const end = std::min(text.find('\n', start), text.size());
    if (error.column > end - start)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const in(reinterpret_cast<char const*>(data), size);
    auto const chunk = nimbrell::openai_compat::parse_chunk(in);
    if (!chunk) {
        check_position(chunk.error(), in);
        return 0;
    }
    if (chunk->usage) {
        auto const& u = *chunk->usage;
        auto const counts = u.effective_counts();
        if (u.prompt_tokens && counts.prompt != *u.prompt_tokens)
            std::abort();
        if (!u.prompt_tokens && u.prompt_cache_hit_tokens && counts.prompt < *u.prompt_cache_hit_tokens)
            std::abort(); // the sum saturates, it never wraps
    }
    return 0;
}
