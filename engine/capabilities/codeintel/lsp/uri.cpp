#include "engine/capabilities/codeintel/lsp/uri.hpp"

#include "base/text/utf8.hpp"

namespace nimbrell::lsp_client {

namespace {

// True for ASCII letters, digits and the listed punctuation, slash included so separators stay
// literal; a space and every byte of a multi-byte UTF-8 character are escaped.
bool plain_path_byte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
        case '/':
            return true;
        default:
            return false;
    }
}

// Value 0-15 of one hex digit in either case; -1 tells the decoder this is no escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::expected<std::string, std::string> file_path_to_uri(std::filesystem::path const& path) {
    std::string const& text = path.native();
    // The error text passes the path through lossy_utf8 before joining it to the message.
    if (!path.is_absolute()) return std::unexpected("not an absolute path: " + korvane::text::lossy_utf8(text));
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string uri = "file://";
    uri.reserve(text.size() + 16);
    for (char ch : text) {
        auto const c = static_cast<unsigned char>(ch);
        if (plain_path_byte(c)) {
            uri.push_back(ch);
        } else {
            uri.push_back('%');
            // Each escaped byte becomes three characters, high nibble first, in upper case: a
            // space (0x20) becomes "%20".
            uri.push_back(digits[c >> 4]);
            uri.push_back(digits[c & 15]);
        }
    }
    return uri;
}

std::optional<std::filesystem::path> uri_to_file_path(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.size() < scheme.size() || korvane::text::ascii_lower(uri.substr(0, scheme.size())) != scheme)
        return std::nullopt;
    std::string_view rest = uri.substr(scheme.size());
    // A query or fragment is no part of the path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::size_t const slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view const host = rest.substr(0, slash);
    if (!host.empty() && korvane::text::ascii_lower(host) != "localhost") return std::nullopt;
    std::string_view const encoded = rest.substr(slash);
    std::string decoded;
    decoded.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char const c = encoded[i];
        // An escape needs two hex digits after the '%'; a malformed one such as "%zz" is copied
        // unchanged.
        if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 && hex_value(encoded[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2])));
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    // A decoded NUL anywhere, as from "%00", makes the URI give none.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(std::move(decoded));
}

} // namespace nimbrell::lsp_client
