// The check every reader's fuzz target makes of a failure: a read error must carry a message and
// point at a line of the text and a column within that line (one past its end at most). Header
// only, so that fuzz targets need nothing but their own library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "base/json/read_error.hpp"

namespace korvane::testing {

// Aborts (the fuzzer's finding) when `error` does not point inside `text`.
inline void check_position(korvane::json::ReadError const& error, std::string_view text) {
    if (error.line == 0 || error.message.empty()) std::abort();
    std::size_t const lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (error.line > lines) std::abort();
    std::size_t start = 0;
    for (std::size_t line = 1; line < error.line; ++line) start = text.find('\n', start) + 1;
    std::size_t const end = std::min(text.find('\n', start), text.size());
    if (error.column > end - start) std::abort();
}

} // namespace korvane::testing
