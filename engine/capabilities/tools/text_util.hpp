// Splitting the NUL-separated listings that git writes with "-z" into texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::text_util {

// The pieces of `bytes` between NUL bytes, empty ones skipped, each as UTF-8 text (invalid
// sequences become U+FFFD); bytes without a NUL give one text, empty bytes none.
[[nodiscard]] std::vector<std::string> split_nul_list(std::string_view bytes);

} // namespace nimbrell::text_util
