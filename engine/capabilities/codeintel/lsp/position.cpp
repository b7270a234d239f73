/*
 * Converts the model's 1-based, character-counted positions into a language server's 0-based
 * positions, and reads definition or references replies. position_encoding picks the offset unit
 * from the initialize result and encoding_name gives its wire name. to_lsp_position then walks the
 * document text in that unit to get the server offset. locations_from_reply passes each reply item
 * to lsp_json::location_from_json and keeps the ones it accepts.
 */
#include "engine/capabilities/codeintel/lsp/position.hpp"

#include "base/text/utf8.hpp"

namespace nimbrell {

namespace lsp_client {

PositionEncoding position_encoding(korvane::json::Value const& initialize_result) {
    // Every missing or wrongly typed step falls back to UTF-16, the unit LSP assumes when a server
    // announces none.
    if (!initialize_result.is_object()) return PositionEncoding::Utf16;
    auto const capabilities = initialize_result.find("capabilities");
    if (capabilities == initialize_result.end() || !capabilities->is_object()) return PositionEncoding::Utf16;
    auto const encoding = capabilities->find("positionEncoding");
    if (encoding == capabilities->end() || !encoding->is_string()) return PositionEncoding::Utf16;
    auto const& name = encoding->get_ref<std::string const&>();
    // The match is exact and case-sensitive, so "UTF-8" stays UTF-16.
    if (name == "utf-8") return PositionEncoding::Utf8;
    if (name == "utf-32") return PositionEncoding::Utf32;
    return PositionEncoding::Utf16;
}

std::string_view encoding_name(PositionEncoding encoding) {
    switch (encoding) {
        case PositionEncoding::Utf8:
            return "utf-8";
        case PositionEncoding::Utf16:
            return "utf-16";
        case PositionEncoding::Utf32:
            return "utf-32";
    }
    // Reached only for a value outside the three enumerators, such as one made by a cast.
    return "utf-16";
}

std::expected<LspPosition, std::string> to_lsp_position(std::string_view text, std::uint32_t line,
                                                        std::uint32_t character, PositionEncoding encoding) {
    if (line == 0) return std::unexpected(std::string("line must be one-based"));
    if (character == 0) return std::unexpected(std::string("character must be one-based"));
    std::size_t start = 0;
    for (std::uint32_t n = 1; n < line; ++n) {
        std::size_t const feed = text.find('\n', start);
        if (feed == std::string_view::npos)
            return std::unexpected("line " + std::to_string(line) + " is outside the file");
        start = feed + 1;
    }
    std::size_t const end = text.find('\n', start);
    std::string_view row = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only one trailing carriage return is removed, so CRLF text measures the same as LF text.
    if (row.ends_with('\r')) row.remove_suffix(1);
    // Kept in 64 bits so the sum over many characters, each worth one or more units, cannot wrap
    // before the range check below.
    std::uint64_t measure = 0;
    std::size_t at = 0;
    // Consumes character-1 characters, and the row may end only after the last one: for "abc",
    // character 4 gives 3 and character 5 fails.
    for (std::uint32_t taken = 0; taken + 1 < character; ++taken) {
        if (at >= row.size())
            return std::unexpected("character " + std::to_string(character) + " is outside line " +
                                   std::to_string(line));
        korvane::text::Utf8Unit const unit = korvane::text::decode_unit(row, at);
        at += unit.length;
        switch (encoding) {
            case PositionEncoding::Utf8:
                measure += unit.length;
                break;
            case PositionEncoding::Utf16:
                // Scalars above U+FFFF take a surrogate pair. For U+1F600 at character 2, the one
                // unit consumed adds 2 here, 4 in UTF-8 and 1 in UTF-32. An invalid unit counts as
                // one.
                measure += (unit.valid && unit.scalar > 0xFFFF) ? 2 : 1;
                break;
            case PositionEncoding::Utf32:
                measure += 1;
                break;
        }
    }
    if (measure > UINT32_MAX) return std::unexpected(std::string("character offset exceeds the LSP range"));
    return LspPosition{line - 1, static_cast<std::uint32_t>(measure)};
}

} // namespace lsp_client

namespace lsp_tool {

std::vector<LspLocation> locations_from_reply(korvane::json::Value const& reply) {
    std::vector<LspLocation> out;
    // Items that location_from_json rejects are dropped, so the result can be shorter than the
    // reply.
    auto take = [&](korvane::json::Value const& item) {
        if (auto location = lsp_json::location_from_json(item)) out.push_back(std::move(*location));
    };
    // A single object gives one location; null or any other non-array reply gives an empty list.
    if (reply.is_object()) {
        take(reply);
    } else if (reply.is_array()) {
        for (auto const& item : reply) take(item);
    }
    return out;
}

} // namespace lsp_tool
} // namespace nimbrell
