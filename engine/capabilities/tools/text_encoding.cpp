#include "engine/capabilities/tools/text_encoding.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include "base/text/utf8.hpp"

namespace nimbrell::text_encoding {

namespace {

// The extensions whose files may hold legacy text: the common text, markup, data and source
// formats. Any other file that is not UTF-8 is shown as binary rather than guessed at.
constexpr std::array<std::string_view, 33> legacy_text_extensions = {
    "txt",  "md",  "markdown", "csv", "tsv", "log",  "sql",  "ini", "conf", "cfg", "toml",
    "yaml", "yml", "html",     "htm", "xml", "json", "js",   "ts",  "css",  "py",  "rb",
    "go",   "rs",  "c",        "h",   "cpp", "hpp",  "java", "kt",  "sh",   "bat", "ps1",
};

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// A converter that stops at the first malformed sequence or unrepresentable character instead of
// substituting, so that a conversion either is exact or fails.
Converter open_strict(char const* name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(name, &status));
    if (U_FAILURE(status)) return nullptr;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return nullptr;
    return converter;
}

// `bytes` converted from the charset `from` to the charset `to`; none on any malformed or
// unrepresentable input, including a sequence cut off at the end.
std::optional<std::string> convert(std::string_view bytes, char const* from, char const* to) {
    if (bytes.empty()) return std::string();
    Converter source = open_strict(from);
    Converter target = open_strict(to);
    if (!source || !target) return std::nullopt;
    // Between UTF-8, UTF-16 and GB18030 no character grows by more than half its bytes, so one
    // pass nearly always fits; an overflow starts over with a larger buffer.
    std::size_t capacity = bytes.size() + bytes.size() / 2 + 16;
    for (;;) {
        std::string out(capacity, '\0');
        char* out_next = out.data();
        char const* in_next = bytes.data();
        UErrorCode status = U_ZERO_ERROR;
        ucnv_convertEx(target.get(), source.get(), &out_next, out.data() + out.size(), &in_next,
                       bytes.data() + bytes.size(), nullptr, nullptr, nullptr, nullptr, true, true, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            capacity *= 2;
            continue;
        }
        // A warning such as U_STRING_NOT_TERMINATED_WARNING (the output filled the buffer exactly)
        // is success.
        if (U_FAILURE(status) || in_next != bytes.data() + bytes.size()) return std::nullopt;
        out.resize(static_cast<std::size_t>(out_next - out.data()));
        return out;
    }
}

} // namespace

bool has_legacy_text_extension(std::filesystem::path const& path) {
    // path::extension treats a leading dot as part of the name (".txt" has none), as a file
    // manager does.
    std::string const extension = path.extension().string();
    if (extension.size() < 2) return false;
    std::string_view const bare = std::string_view(extension).substr(1);
    if (!korvane::text::is_valid_utf8(bare)) return false;
    std::string const lower = korvane::text::ascii_lower(bare);
    return std::find(legacy_text_extensions.begin(), legacy_text_extensions.end(), lower) !=
           legacy_text_extensions.end();
}

std::optional<std::string> decode_legacy_text(std::filesystem::path const& path, std::string_view bytes) {
    if (!has_legacy_text_extension(path)) return std::nullopt;
    if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) {
        std::string_view const rest = bytes.substr(3);
        if (!korvane::text::is_valid_utf8(rest)) return std::nullopt;
        return std::string(rest);
    }
    if (bytes.starts_with("\xFF\xFE")) return convert(bytes.substr(2), "UTF-16LE", "UTF-8");
    if (bytes.starts_with("\xFE\xFF")) return convert(bytes.substr(2), "UTF-16BE", "UTF-8");
    return convert(bytes, "GB18030", "UTF-8");
}

std::optional<DecodedText> decode_for_edit(std::filesystem::path const& path, std::string_view bytes) {
    if (korvane::text::is_valid_utf8(bytes)) return DecodedText{std::string(bytes), TextEncoding::Utf8};
    std::optional<std::string> text = decode_legacy_text(path, bytes);
    if (!text) return std::nullopt;
    // Only a file that GB18030 writes back byte for byte may be edited as GB18030: a UTF-16 file,
    // or one whose bytes ICU reads leniently, would come back changed beyond the edit.
    std::optional<std::string> const again = encode_text(*text, TextEncoding::Gb18030);
    if (!again || *again != bytes) return std::nullopt;
    return DecodedText{std::move(*text), TextEncoding::Gb18030};
}

std::optional<std::string> encode_text(std::string_view text, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Utf8:
            return std::string(text);
        case TextEncoding::Gb18030:
            return convert(text, "UTF-8", "GB18030");
    }
    return std::nullopt;
}

} // namespace nimbrell::text_encoding
