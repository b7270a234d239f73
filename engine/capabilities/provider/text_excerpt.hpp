// How much of a text a server sent is kept for an error: error bodies are anything from a short
// message to a proxy's whole HTML page, and a failure shows at most 2048 bytes of them, cut at a
// character boundary.
#pragma once

#include <string>
#include <string_view>

namespace nimbrell::provider {

// A text of at most 2048 bytes as it is; a longer one cut at a character boundary at or below byte
// 2048 with "…" appended.
[[nodiscard]] std::string cut_text_2048(std::string_view text);

} // namespace nimbrell::provider
