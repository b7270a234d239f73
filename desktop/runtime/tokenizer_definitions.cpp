#include "desktop/runtime/tokenizer_definitions.hpp"

#include <cstddef>

// Defined by tokenizer_definitions.S: the first byte of the definition and the byte after its last.
extern "C" char const korvane_deepseek_tokenizer_begin[];
extern "C" char const korvane_deepseek_tokenizer_end[];

namespace korvane::tokenizer {

std::string_view deepseek_definition() {
    return {korvane_deepseek_tokenizer_begin,
            static_cast<std::size_t>(korvane_deepseek_tokenizer_end - korvane_deepseek_tokenizer_begin)};
}

} // namespace korvane::tokenizer
