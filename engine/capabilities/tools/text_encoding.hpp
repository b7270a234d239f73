// Legacy text encodings of the files the agent reads and edits. Files are UTF-8 as a rule; text
// files of the common text extensions may also be UTF-16 (with a byte-order mark) or GB18030,
// which read_file shows as text and edit_file edits and writes back in the encoding it found.
// Conversion is ICU's, always strict: a malformed sequence or an unrepresentable character is a
// failure, never a replacement character, so a round trip can never silently change a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrell::text_encoding {

// The encoding a file was read in and is written back in.
enum class TextEncoding : std::uint8_t { Utf8, Gb18030 };

// A decoded file with the encoding it was found in.
struct DecodedText {
    std::string text; // UTF-8
    TextEncoding encoding = TextEncoding::Utf8;
    friend bool operator==(DecodedText const&, DecodedText const&) = default;
};

// Whether the file name's extension (after the last dot, ASCII letters lower-cased) is one of the
// text extensions legacy decoding applies to.
[[nodiscard]] bool has_legacy_text_extension(std::filesystem::path const& path);

// The text of a non-UTF-8 file of a text extension: by byte-order mark UTF-8, UTF-16LE or UTF-16BE
// of the rest, otherwise GB18030 of all bytes; none for another extension or malformed bytes.
[[nodiscard]] std::optional<std::string> decode_legacy_text(std::filesystem::path const& path, std::string_view bytes);

// The text edit_file works on: UTF-8 bytes as they are (a byte-order mark stays), else a legacy
// text that encodes back to exactly the same bytes in GB18030; none otherwise.
[[nodiscard]] std::optional<DecodedText> decode_for_edit(std::filesystem::path const& path, std::string_view bytes);

// The bytes of `text` in `encoding`; none when a character cannot be represented.
[[nodiscard]] std::optional<std::string> encode_text(std::string_view text, TextEncoding encoding);

} // namespace nimbrell::text_encoding
