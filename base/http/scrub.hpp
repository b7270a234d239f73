// Keeping secrets out of texts that are shown or logged. Every outgoing request carries
// credentials (API keys, bearer tokens, proxy passwords), and a text built from what a server or a
// lower layer said may echo one: each occurrence of a secret is replaced by "***" before the text
// leaves the HTTP layer or a provider client.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace korvane::http {

// What stands in for a secret.
inline constexpr std::string_view kScrubbedMark = "***";

// Secrets shorter than this are left alone: they would match ordinary words.
inline constexpr std::size_t kShortestSecret = 4;

// `text` with every occurrence of `secret` replaced by kScrubbedMark. The search goes on after
// each replacement, so the mark and what follows it are never searched again.
[[nodiscard]] std::string scrub(std::string text, std::string_view secret);

// The same for each secret in turn; give longer secrets first, so that a whole header value goes
// before the words in it.
[[nodiscard]] std::string scrub(std::string text, std::span<std::string const> secrets);

} // namespace korvane::http
