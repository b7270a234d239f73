/*
 * Splits the NUL-separated listings git writes with "-z" into UTF-8 texts.
 */
#include "engine/capabilities/tools/text_util.hpp"

#include "base/text/utf8.hpp"

namespace nimbrell::text_util {

std::vector<std::string> split_nul_list(std::string_view bytes) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < bytes.size()) {
        // When no NUL remains, find gives npos, clamped to the end so the last piece is kept.
        std::size_t const end = std::min(bytes.find('\0', start), bytes.size());
        if (end > start) out.push_back(korvane::text::lossy_utf8(bytes.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

} // namespace nimbrell::text_util
