// Reading records whose nesting limit covers skipped values too. The reader (reader.hpp) limits
// the nesting of what it keeps and skips unknown values at any depth; some forms (hooks files, the
// shell-job arguments and probes) are fixed to fail with "recursion limit exceeded" wherever the
// text opens a 128th level, skipped values included, and take their reader from here.
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/reader.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace korvane::json {

// The failure of the first bracket in `text` that opens a 128th level of arrays and objects, when
// it lies before the place of `failure` (the failure of reading the same text, or null when the
// read succeeded): it is the failure a reader that counted every level would have met first.
[[nodiscard]] std::optional<ReadError> depth_failure(std::string_view text, ReadError const* failure);

// `read_text`, with the nesting of skipped values counted against the limit.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_text_depth_limited(std::string_view text,
                                                                  KindOf<T> const& kind = json::kind<T>()) {
    auto result = read_text<T>(text, kind);
    if (auto deep = depth_failure(text, result ? nullptr : &result.error())) return std::unexpected(std::move(*deep));
    return result;
}

} // namespace korvane::json
