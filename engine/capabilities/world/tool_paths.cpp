/*
 * Implements the path helpers: resolving a model-written path argument against a home folder and a
 * working folder, turning paths into lossy UTF-8 text for output, and hashing a folder into a
 * fingerprint. Output text passes through path_text_plain, which decodes lossily and strips a
 * verbatim prefix; to_slash_path and display_relative then shape it. path_fingerprint normalises
 * the text (slashes, one trailing separator, Unicode lower-casing), hashes any Windows prefix
 * under a tag for its form, then hashes the components and a value mixed from their lengths. The
 * only shared state is the C.UTF-8 locale handle, created on first use.
 */
#include "engine/capabilities/world/tool_paths.hpp"

#include "base/ids/sip_hash.hpp"
#include "base/text/utf8.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <locale.h>
#include <wctype.h>

namespace nimbrell::tool_paths {

namespace {

bool tool_paths_is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Text as Unicode characters, one U+FFFD for each maximal ill-formed subpart (as lossy_utf8).
std::vector<char32_t> tool_paths_decode(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t at = 0;
    while (at < text.size()) {
        korvane::text::Utf8Unit const unit = korvane::text::decode_unit(text, at);
        // An invalid unit adds exactly one U+FFFD however many bytes it spans, because `at` moves
        // past the whole ill-formed part at once; a cut-off multi-byte sequence at the end gives
        // one replacement, as the tests show.
        out.push_back(unit.valid ? unit.scalar : char32_t{0xFFFD});
        at += unit.ill_formed_length;
    }
    return out;
}

// The C.UTF-8 locale carries the Unicode simple case mappings; it is built into glibc, so it
// exists even on machines without generated locales. Created once and never freed: the handle is
// immutable and used read-only from any thread.
locale_t utf8_locale() {
    // newlocale gives a null handle when C.UTF-8 cannot be made; the function-local static keeps
    // that result, and every caller then takes the ASCII-only branches.
    static locale_t const locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

bool is_cased(char32_t c, locale_t locale) {
    // Without a locale only ASCII letters count as cased, so a capital sigma after a Greek letter
    // then lowers to σ, never ς.
    if (locale == nullptr) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    auto const wc = static_cast<wint_t>(c);
    return iswlower_l(wc, locale) || iswupper_l(wc, locale);
}

// Unicode's Case_Ignorable characters that turn up in names: apostrophes, dots and colons,
// modifier letters, combining marks and format controls. They are looked through when deciding
// whether a capital sigma ends a word.
bool is_case_ignorable(char32_t c) {
    switch (c) {
        case 0x27:
        case 0x2E:
        case 0x3A:
        case 0x5E:
        case 0x60:
        case 0xA8:
        case 0xAD:
        case 0xAF:
        case 0xB4:
        case 0xB7:
        case 0xB8:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027:
            return true;
        default:
            break;
    }
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range ranges[] = {
        {0x02B0, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
        {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},
        {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
    };
    // Both ends of each range are inclusive; the single-point entry covers just that one
    // character.
    for (Range const& r : ranges) {
        if (c >= r.first && c <= r.last) return true;
    }
    return false;
}

// Unicode default lower-casing of a string: simple mappings, İ to "i̇", and the final-sigma rule.
std::string tool_paths_unicode_lower(std::string_view text) {
    locale_t const locale = utf8_locale();
    std::vector<char32_t> const chars = tool_paths_decode(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        char32_t const c = chars[i];
        // Written out as two characters here because towlower_l can map a character only to a
        // single one.
        if (c == 0x0130) {
            out += "i\xCC\x87";
            continue;
        }
        // Final-sigma rule: after skipping case-ignorable neighbours, Σ becomes ς only when a
        // cased character precedes it and none follows; otherwise it becomes σ. Tracing "ΣΑΣ": the
        // first Σ has nothing before it, so σ; Α lowers to α; the last Σ has the cased Α before it
        // and nothing after, so ς, giving "σας". The neighbours are tested in their original case,
        // not lowered.
        if (c == 0x03A3) {
            std::size_t back = i;
            while (back > 0 && is_case_ignorable(chars[back - 1])) --back;
            bool const after_cased = back > 0 && is_cased(chars[back - 1], locale);
            std::size_t ahead = i + 1;
            while (ahead < chars.size() && is_case_ignorable(chars[ahead])) ++ahead;
            bool const before_cased = ahead < chars.size() && is_cased(chars[ahead], locale);
            korvane::text::append_utf8(out, after_cased && !before_cased ? char32_t{0x03C2} : char32_t{0x03C3});
            continue;
        }
        // Every other character maps one to one through towlower_l; without a locale only A to Z
        // change.
        char32_t lower = c;
        if (locale != nullptr)
            lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
        else if (c >= 'A' && c <= 'Z')
            lower = c - 'A' + 'a';
        korvane::text::append_utf8(out, lower);
    }
    return out;
}

bool tool_paths_is_separator(char c) {
    return c == '/' || c == '\\';
}

// The next component of `rest` up to a separator; `rest` moves past that separator.
std::string_view next_component(std::string_view& rest) {
    std::size_t i = 0;
    while (i < rest.size() && !tool_paths_is_separator(rest[i])) ++i;
    std::string_view const component = rest.substr(0, i);
    // The separator is consumed too when one was found, so "srv/share/f" yields "srv" and leaves
    // "share/f"; with no separator the whole rest is taken and rest becomes empty.
    rest.remove_prefix(i < rest.size() ? i + 1 : i);
    return component;
}

// Hashes the Windows prefix of `text` (drive, network share or device) and returns its length.
std::size_t hash_prefix(std::string_view text, korvane::ids::SipHasher13& hasher) {
    // Two leading separators start a network or device prefix. The returned length lets
    // path_fingerprint hash only what follows, and that remainder begins at the separator after
    // the prefix or is empty.
    if (text.size() >= 2 && tool_paths_is_separator(text[0]) && tool_paths_is_separator(text[1])) {
        std::string_view rest = text.substr(2);
        // A server named "." marks a device path. The device is hashed under its own tag, and 4 +
        // its size covers the two leading separators, the "." and its separator.
        if (rest.size() >= 2 && rest[0] == '.' && tool_paths_is_separator(rest[1])) {
            rest.remove_prefix(2);
            std::string_view const device = next_component(rest);
            hasher.write_u64(3);
            hasher.write_u64(device.size());
            hasher.write(device);
            return 4 + device.size();
        }
        std::string_view const server = next_component(rest);
        std::string_view const share = next_component(rest);
        // Nothing has been written to the hasher yet, so returning 0 leaves the whole text to be
        // hashed as components.
        if (server.empty() || share.empty()) return 0;
        hasher.write_u64(4);
        hasher.write_u64(server.size());
        hasher.write(server);
        hasher.write_u64(share.size());
        hasher.write(share);
        // The length counts two separators, the server, one separator and the share;
        // "//srv/share/dir" gives 2 + 3 + 1 + 5 = 11, leaving "/dir".
        return 2 + server.size() + 1 + share.size();
    }
    if (text.size() >= 2 && text[1] == ':' && tool_paths_is_ascii_letter(text[0])) {
        char drive = text[0];
        // Upper-casing makes the drive byte independent of the letter's case; path_fingerprint
        // passes already-lowered text, so "c:" is hashed as 'C'.
        if (drive >= 'a' && drive <= 'z') drive = static_cast<char>(drive - 'a' + 'A');
        hasher.write_u64(5);
        hasher.write_byte(static_cast<unsigned char>(drive));
        return 2;
    }
    return 0;
}

} // namespace

std::optional<std::string_view> split_home_prefix(std::string_view text) {
    // The returned view points into `text`, so it is valid only while the caller's text lives.
    if (text == "~") return std::string_view{};
    if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) return text.substr(2);
    return std::nullopt;
}

std::optional<std::filesystem::path> expand_home(std::string_view text,
                                                 std::optional<std::filesystem::path> const& home) {
    std::optional<std::string_view> const rest = split_home_prefix(text);
    // An empty home counts as no home, so "~/src" with an empty home path falls through to
    // resolve_path's join.
    if (!rest || !home || home->empty()) return std::nullopt;
    // This branch is also reached for "~/", whose rest is empty, so that form also gives the home
    // folder itself.
    if (rest->empty()) return *home;
    return *home / std::filesystem::path(std::string(*rest));
}

bool is_absolute_path(std::string_view text) {
    // The forms are checked on the text rather than through std::filesystem::path. That type need
    // not treat "C:/x" or a two-backslash path as absolute, and base / written would then put the
    // working folder in front.
    if (!text.empty() && text[0] == '/') return true;
    if (text.size() >= 3 && tool_paths_is_ascii_letter(text[0]) && text[1] == ':' && tool_paths_is_separator(text[2]))
        return true;
    // Only the two backslashes are checked, so a bare pair counts as absolute even though it names
    // no server.
    return text.size() >= 2 && text[0] == '\\' && text[1] == '\\';
}

std::filesystem::path resolve_path(std::string_view text, std::filesystem::path const& base,
                                   std::optional<std::filesystem::path> const& home) {
    // Home expansion comes first, so "~/x" without a home falls through to the join and yields
    // base/~/x.
    if (std::optional<std::filesystem::path> expanded = expand_home(text, home)) return *std::move(expanded);
    std::filesystem::path written{std::string(text)};
    if (is_absolute_path(text)) return written;
    // "rel/file" with base /work/proj gives /work/proj/rel/file. "C:" has no separator after the
    // colon, so it is joined too.
    return base / written;
}

std::string strip_verbatim_prefix(std::string_view text) {
    // The UNC form puts two backslashes in place of the 8-byte verbatim prefix, so the result
    // still passes is_windows_path and to_slash_path converts it.
    if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(text.substr(8));
    if (text.starts_with("\\\\?\\")) return std::string(text.substr(4));
    return std::string(text);
}

std::string path_text_plain(std::filesystem::path const& path) {
    return strip_verbatim_prefix(korvane::text::lossy_utf8(path.native()));
}

namespace {

void backslashes_to_slashes(std::string& text) {
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
}

} // namespace

bool is_windows_path(std::string_view text) {
    bool const drive =
        text.size() >= 3 && tool_paths_is_ascii_letter(text[0]) && text[1] == ':' && tool_paths_is_separator(text[2]);
    return drive || text.starts_with("\\\\");
}

std::string to_slash_path(std::filesystem::path const& path) {
    std::string text = path_text_plain(path);
    // Here a backslash is part of a name ("back\\slash.txt" is one file); only a path written the
    // Windows way has backslashes for separators.
    if (is_windows_path(text)) backslashes_to_slashes(text);
    return text;
}

std::expected<std::string, korvane::io::IoError> canonical_text(std::filesystem::path const& path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    // The error_code overload reports failure through ec rather than by throwing, and the errno
    // value is kept, so a missing path becomes a not-found IoError.
    if (ec) return std::unexpected(korvane::io::IoError::from_errno("cannot resolve", path, ec.value()));
    return path_text_plain(canonical);
}

std::string display_relative(std::filesystem::path const& path, std::filesystem::path const& base) {
    // Components as Rust's Path::components sees them: a leading root, then the names between
    // separators with empty names and inner "." dropped.
    auto components = [](std::string_view text) {
        std::vector<std::string_view> out;
        if (!text.empty() && text[0] == '/') out.emplace_back("/");
        std::size_t at = 0;
        bool first = true;
        while (at <= text.size()) {
            std::size_t end = text.find('/', at);
            if (end == std::string_view::npos) end = text.size();
            std::string_view const name = text.substr(at, end - at);
            // Empty names from doubled or trailing separators are dropped, and so is every "."
            // except one that opens a relative path; "/work/proj/./src//a" gives "/", "work",
            // "proj", "src", "a".
            if (!name.empty() && (name != "." || (first && out.empty()))) out.push_back(name);
            first = false;
            at = end + 1;
        }
        return out;
    };
    // The views point into path.native() and base.native(), which live for the whole call.
    std::vector<std::string_view> const whole = components(path.native());
    std::vector<std::string_view> const prefix = components(base.native());
    bool is_prefix = prefix.size() <= whole.size();
    // Whole components are compared, so base "/work/proj" is no prefix of "/work/project/x", and a
    // trailing separator on base makes no difference.
    for (std::size_t i = 0; is_prefix && i < prefix.size(); ++i) is_prefix = whole[i] == prefix[i];
    // When the path is not under base, the original text is returned without normalisation.
    if (!is_prefix) return korvane::text::lossy_utf8(path.native());
    std::string rest;
    for (std::size_t i = prefix.size(); i < whole.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest.append(whole[i]);
    }
    // Equal paths give an empty string.
    return korvane::text::lossy_utf8(rest);
}

std::string path_fingerprint(std::filesystem::path const& folder) {
    // Every backslash counts as a separator here, whatever the path's form: the hashed bytes are
    // keys already stored.
    std::string text = path_text_plain(folder);
    backslashes_to_slashes(text);
    // One trailing separator is dropped, but a lone "/" is kept; the backslash form of
    // C:/Work/Proj/ has become "C:/Work/Proj" by this point.
    if (text.size() >= 2 && text.back() == '/') text.pop_back();
    // Lower-casing happens after the slashes are changed, and hash_prefix reads the lowered text,
    // so letter case never affects the digits.
    std::string const lower = tool_paths_unicode_lower(text);

    korvane::ids::SipHasher13 hasher;
    // hash_prefix writes its tagged prefix and returns its length, so only the rest is split into
    // components; for "c:/work/proj" the rest is "/work/proj".
    std::string_view rest = std::string_view(lower).substr(hash_prefix(lower, hasher));
    std::uint64_t mixed = 0;
    std::size_t component_start = 0;
    auto take = [&](std::size_t end) {
        if (end > component_start) {
            std::string_view const component = rest.substr(component_start, end - component_start);
            hasher.write(component);
            // Component bytes are written back to back with no separator, so mixed folds in each
            // length with a rotation and is written once at the end; this keeps "work"+"proj"
            // apart from "workproj". For "/work/proj", mixed is rotr(0+4,2) = 1, then rotr(1+4,2)
            // = 0x4000000000000001.
            mixed = std::rotr(mixed + component.size(), 2);
        }
    };
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (!tool_paths_is_separator(rest[i])) continue;
        // With i equal to component_start, take writes nothing, so a separator right after the
        // prefix or a doubled separator adds no component.
        take(i);
        component_start = i + 1;
        // A "." right after a separator is no component of its own.
        std::string_view const tail = rest.substr(component_start);
        if (tail == "." || (tail.size() >= 2 && tail[0] == '.' && tool_paths_is_separator(tail[1])))
            component_start += 1;
    }
    take(rest.size());
    hasher.write_u64(mixed);

    static constexpr char digits[] = "0123456789abcdef";
    std::uint64_t const value = hasher.finish();
    std::string out(16, '0');
    // Nibble i goes to position 15 - i, so the most significant digit comes first and leading
    // zeros are kept, always 16 characters.
    for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(15 - i)] = digits[(value >> (4 * i)) & 0xF];
    return out;
}

} // namespace nimbrell::tool_paths
