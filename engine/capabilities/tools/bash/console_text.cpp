#include "engine/capabilities/tools/bash/console_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/utf16.h>

#include <array>
#include <memory>
#include <optional>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/bash/shell_text.hpp"

namespace nimbrell::process_output {

namespace {

struct Utf16Text {
    std::string text;
    std::size_t characters = 0;
    std::size_t controls = 0; // control characters that are not white space
};

// UTF-16 in the given byte order; an unpaired surrogate is replaced, or rejects when `strict`.
std::optional<Utf16Text> decode_utf16(std::string_view bytes, bool little_endian, bool strict) {
    Utf16Text out;
    auto unit_at = [&](std::size_t i) {
        auto const a = static_cast<unsigned char>(bytes[i]);
        auto const b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
    };
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        char16_t const unit = unit_at(i);
        i += 2;
        char32_t c = unit;
        if (U16_IS_LEAD(unit) && i + 1 < bytes.size() && U16_IS_TRAIL(unit_at(i))) {
            c = U16_GET_SUPPLEMENTARY(unit, unit_at(i));
            i += 2;
        } else if (U16_IS_SURROGATE(unit)) {
            if (strict) return std::nullopt;
            c = 0xFFFD;
        }
        korvane::text::append_utf8(out.text, c);
        ++out.characters;
        if ((c < 0x20 || c == 0x7F) && !bash::is_white_space(c)) ++out.controls;
    }
    return out;
}

struct ConverterDeleter {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

struct Decoded {
    std::string text;
    bool had_errors = false;
    std::size_t characters = 0;
    std::size_t replacements = 0;
};

// `bytes` in the ICU encoding `name` with replacement characters; a byte-order mark of UTF-8 or
// UTF-16 at the start decides over the name. None when ICU does not know the name.
std::optional<Decoded> decode_with(char const* name, std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        name = "UTF-8";
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFF\xFE")) {
        name = "UTF-16LE";
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFE\xFF")) {
        name = "UTF-16BE";
        bytes.remove_prefix(2);
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterDeleter> const converter(ucnv_open(name, &status));
    if (U_FAILURE(status)) return std::nullopt;
    // Stop at the first malformed sequence to learn whether there is one, then decode again with
    // replacement characters.
    Decoded out;
    std::u16string units(bytes.size() + 1, u'\0');
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    status = U_ZERO_ERROR;
    ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                  static_cast<int32_t>(bytes.size()), &status);
    out.had_errors = U_FAILURE(status);
    ucnv_reset(converter.get());
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
    status = U_ZERO_ERROR;
    int32_t const length = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()),
                                         bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(units.data(), i, length, c);
        if (c == 0xFFFD || c == 0x1A) ++out.replacements; // ICU substitutes SUB in some converters
        ++out.characters;
        korvane::text::append_utf8(out.text, U_IS_SURROGATE(c) ? char32_t{0xFFFD} : static_cast<char32_t>(c));
    }
    return out;
}

// Whether the only fault of `bytes` as UTF-8 is a sequence cut off at the end.
bool only_truncated_at_end(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        korvane::text::Utf8Unit const unit = korvane::text::decode_unit(bytes, at);
        if (!unit.valid) {
            // A lead byte whose sequence would run past the end, with only continuation bytes after.
            auto const lead = static_cast<unsigned char>(bytes[at]);
            std::size_t const need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
            if (need == 0 || at + need <= bytes.size()) return false;
            std::string const tail(bytes.substr(at));
            for (char pad : {'\x80', '\x90', '\xA0'}) {
                if (korvane::text::is_valid_utf8(tail + std::string(need - tail.size(), pad))) return true;
            }
            return false;
        }
        at += unit.length;
    }
    return true;
}

std::optional<std::string> utf16_by_zero_bytes(std::string_view bytes) {
    if (bytes.size() < 8 || bytes.size() % 2 != 0) return std::nullopt;
    std::size_t even = 0, odd = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\0') ++(i % 2 == 0 ? even : odd);
    }
    std::size_t const half = bytes.size() / 2;
    std::optional<bool> little_endian;
    if (odd >= 3 * even && 5 * odd >= half) {
        little_endian = true;
    } else if (5 * even >= half && even >= 3 * odd) {
        little_endian = false;
    }
    if (!little_endian) return std::nullopt;
    std::optional<Utf16Text> decoded = decode_utf16(bytes, *little_endian, /*strict=*/true);
    if (!decoded || decoded->controls > decoded->characters / 20) return std::nullopt;
    return std::move(decoded->text);
}

std::optional<std::string> detected(std::string_view bytes, bool console) {
    UErrorCode status = U_ZERO_ERROR;
    UCharsetDetector* detector = ucsdet_open(&status);
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> const owner(detector, &ucsdet_close);
    ucsdet_setText(detector, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    UCharsetMatch const* match = ucsdet_detect(detector, &status);
    if (U_FAILURE(status) || match == nullptr) return std::nullopt;
    char const* name = ucsdet_getName(match, &status);
    if (U_FAILURE(status) || name == nullptr) return std::nullopt;
    std::string chosen = name;
    if (console && chosen == "IBM866") {
        // Cyrillic DOS text is rarely what a build prints; bytes confined to the Windows-1252
        // typographic quotes and dashes are far more likely.
        bool any_high = false, any_letter = false, fits = true;
        for (char ch : bytes) {
            auto const b = static_cast<unsigned char>(ch);
            if (b >= 0xA0) fits = false;
            if (b >= 0x80 && b <= 0x9F) {
                any_high = true;
                if (!((b >= 0x91 && b <= 0x97) || b == 0x99)) fits = false;
            }
            if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) any_letter = true;
        }
        if (fits && any_high && any_letter) chosen = "windows-1252";
    }
    std::optional<Decoded> decoded = decode_with(chosen.c_str(), bytes);
    if (!decoded || decoded->had_errors) return std::nullopt;
    return std::move(decoded->text);
}

} // namespace

std::string decode_console_text(std::string_view bytes) {
    if (bytes.size() >= 2 && (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))) {
        std::string_view const rest = bytes.substr(2);
        if (rest.size() % 2 == 0) return decode_utf16(rest, bytes[0] == '\xFF', /*strict=*/false)->text;
    } else if (std::optional<std::string> text = utf16_by_zero_bytes(bytes)) {
        return std::move(*text);
    }
    if (korvane::text::is_valid_utf8(bytes)) return std::string(bytes);
    if (only_truncated_at_end(bytes)) return korvane::text::lossy_utf8(bytes);
    // The console code pages of Chinese (simplified, traditional), Japanese and Korean systems.
    for (char const* name : {"gb18030", "Big5", "Shift_JIS", "EUC-KR"}) {
        std::optional<Decoded> decoded = decode_with(name, bytes);
        if (decoded && (!decoded->had_errors || 2 * decoded->replacements < decoded->characters)) {
            return std::move(decoded->text);
        }
    }
    if (std::optional<std::string> text = detected(bytes, /*console=*/true)) return std::move(*text);
    return korvane::text::lossy_utf8(bytes);
}

std::optional<std::string> decode_labelled(std::string_view label, std::string_view bytes) {
    std::string name = korvane::text::ascii_lower(korvane::text::trim(label));
    if (name.empty()) return std::nullopt;
    // Where the Encoding Standard and ICU read a label differently, the standard's reading wins:
    // browsers decode these labels so, and pages are written for browsers.
    if (name == "iso-8859-1" || name == "latin1" || name == "ascii" || name == "us-ascii" || name == "l1" ||
        name == "iso_8859-1" || name == "cp1252") {
        name = "windows-1252";
    } else if (name == "gbk" || name == "gb2312" || name == "x-gbk" || name == "chinese") {
        name = "gb18030";
    }
    std::optional<Decoded> decoded = decode_with(name.c_str(), bytes);
    if (!decoded) return std::nullopt;
    return std::move(decoded->text);
}

std::optional<std::string> decode_detected(std::string_view bytes) {
    return detected(bytes, /*console=*/false);
}

} // namespace nimbrell::process_output
