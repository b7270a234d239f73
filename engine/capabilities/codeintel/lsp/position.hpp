// Positions between the model and a language server: the model names a place by a 1-based line
// and a 1-based column counted in characters; the server wants a 0-based line and a 0-based offset
// in the unit negotiated at initialization (UTF-8 bytes, UTF-16 code units or code points). Also
// the reading of a definition or references reply into locations.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "engine/capabilities/codeintel/lsp/records.hpp"

namespace nimbrell {

// The unit of `character` in LSP positions.
enum class PositionEncoding : std::uint8_t { Utf8, Utf16, Utf32 };

struct LspPosition {
    std::uint32_t line = 0;      // 0-based
    std::uint32_t character = 0; // 0-based, in the negotiated unit
    friend bool operator==(LspPosition const&, LspPosition const&) = default;
};

namespace lsp_client {

// The encoding an initialize result announces at "/capabilities/positionEncoding": exactly
// "utf-8" or "utf-32"; anything else (absent included) is UTF-16.
[[nodiscard]] PositionEncoding position_encoding(korvane::json::Value const& initialize_result);

// The wire name of an encoding ("utf-8", "utf-16", "utf-32").
[[nodiscard]] std::string_view encoding_name(PositionEncoding encoding);

// The server position of the 1-based `line` and `character` of `text`, or one of the texts "line
// must be one-based", "character must be one-based", "line <n> is outside the file", "character
// <c> is outside line <n>", "character offset exceeds the LSP range". The column one past the
// line's last character is valid; a carriage return ending the line is not a character.
[[nodiscard]] std::expected<LspPosition, std::string>
to_lsp_position(std::string_view text, std::uint32_t line, std::uint32_t character, PositionEncoding encoding);

} // namespace lsp_client

namespace lsp_tool {

// The locations of a definition or references reply: one object, or an array of them; entries
// that do not read as a file location are skipped.
[[nodiscard]] std::vector<LspLocation> locations_from_reply(korvane::json::Value const& reply);

} // namespace lsp_tool
} // namespace nimbrell
