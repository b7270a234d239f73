// Inferring edit_file's `replace_all` flag from argument text that was not valid JSON. The argument
// repair cuts `file_path`, `old_string` and `new_string` out of such text by position, but the flag
// may be missing or stand anywhere, so it is guessed instead: set when the quoted key
// "replace_all" occurs before the first "true" of the text. Both searches are plain, case-sensitive
// substring searches over the whole raw text, inside JSON strings or not, first occurrences only.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace nimbrell::repair {

// The byte position of the first "true" in `raw`, or none when it holds none.
[[nodiscard]] std::optional<std::size_t> first_true_position(std::string_view raw);

// Whether `raw` holds the quoted key "replace_all" (13 bytes with its quotes) starting before the
// first "true" (`first_true`, from `first_true_position`); no when there is no "true".
[[nodiscard]] bool replace_all_key_before(std::optional<std::size_t> first_true, std::string_view raw);

} // namespace nimbrell::repair
