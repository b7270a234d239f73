// The hint edit_file appends when a fragment is found nowhere in the file. A model that misquotes
// a file tends to retry with the same wrong text; the hint names the current line that starts most
// like the fragment's first line and shows the current text around it, so that the next attempt is
// built from the file as it is. It is bounded (20,000 lines compared, an excerpt of at most 40
// lines and 2,000 characters), so a huge file still gives a short answer.
#pragma once

#include <string>
#include <string_view>

namespace nimbrell::edit {

// The hint for a fragment `old_string` not found in `text`.
[[nodiscard]] std::string mismatch_hint(std::string_view text, std::string_view old_string);

// `text` as a quoted literal: in double quotes, with a backslash before '"' and '\', "\t", "\r",
// "\n", "\0" for those characters and "\u{<hex>}" for other characters that do not print.
[[nodiscard]] std::string quoted_literal(std::string_view text);

} // namespace nimbrell::edit
