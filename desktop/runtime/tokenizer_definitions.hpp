// The tokenizer definitions built into the executable. They are assembled in as raw bytes (see
// tokenizer_definitions.S), so the megabytes of JSON cost no compile time and no start-up work:
// a definition is parsed only when its family is first counted.
#pragma once

#include <string_view>

namespace korvane::tokenizer {

// The DeepSeek (V3 and R1) tokenizer definition, in the common tokenizer-definition JSON format.
[[nodiscard]] std::string_view deepseek_definition();

} // namespace korvane::tokenizer
