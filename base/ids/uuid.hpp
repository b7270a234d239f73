// Random identifiers in the version-4 UUID form, hyphenated and lower case
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9, a, b): bot ids, diagnostics bundle ids,
// the ids of AI-content markers. The random bits come from libuuid, which reads the kernel's
// random source.
#pragma once

#include <string>
#include <string_view>

namespace korvane::ids {

// A new random version-4 UUID, 36 characters.
[[nodiscard]] std::string new_uuid_v4();

// Whether `text` is a version-4 UUID in that form (lower-case hexadecimal digits only).
[[nodiscard]] bool is_uuid_v4(std::string_view text) noexcept;

} // namespace korvane::ids
