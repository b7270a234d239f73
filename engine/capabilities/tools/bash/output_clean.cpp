#include "engine/capabilities/tools/bash/output_clean.hpp"

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/bash/destructive.hpp"
#include "engine/capabilities/tools/bash/shell_text.hpp"

namespace nimbrell::bash {

namespace {

// The end of a control sequence whose parameters start at `at`: parameter bytes, intermediate
// bytes, then one final byte; the end of the input when it ends inside.
std::size_t control_sequence_end(std::string_view bytes, std::size_t at) {
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) >= 0x30 &&
           static_cast<unsigned char>(bytes[at]) <= 0x3F) {
        ++at;
    }
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) >= 0x20 &&
           static_cast<unsigned char>(bytes[at]) <= 0x2F) {
        ++at;
    }
    return at < bytes.size() ? at + 1 : bytes.size();
}

// The end of a control string whose body starts at `at`: just past BEL, ESC "\" or the UTF-8
// string terminator C2 9C; the end of the input without one.
std::size_t control_string_end(std::string_view bytes, std::size_t at) {
    for (; at < bytes.size(); ++at) {
        if (bytes[at] == '\x07') return at + 1;
        if (at + 1 < bytes.size() && bytes[at] == '\x1B' && bytes[at + 1] == '\\') return at + 2;
        if (at + 1 < bytes.size() && bytes[at] == '\xC2' && bytes[at + 1] == '\x9C') return at + 2;
    }
    return bytes.size();
}

std::string strip_escapes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Copy the run up to the next byte that may start an escape in one go.
        std::size_t next = i;
        while (next < bytes.size() && bytes[next] != '\x1B' && bytes[next] != '\xC2') ++next;
        out.append(bytes.data() + i, next - i);
        if (next == bytes.size()) break;
        i = next;
        if (i + 1 >= bytes.size()) {
            out.push_back(bytes[i]); // a lone ESC or C2 at the end stays
            break;
        }
        unsigned char const c = static_cast<unsigned char>(bytes[i + 1]);
        if (bytes[i] == '\x1B') {
            if (c == '[') {
                i = control_sequence_end(bytes, i + 2);
            } else if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') {
                i = control_string_end(bytes, i + 2);
            } else {
                i += 2;
            }
        } else if (c == 0x9B) {
            i = control_sequence_end(bytes, i + 2);
        } else if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) {
            i = control_string_end(bytes, i + 2);
        } else {
            out.push_back(bytes[i]);
            ++i;
        }
    }
    return out;
}

} // namespace

std::string clean_output(std::string_view bytes) {
    if (bytes.empty()) return {};
    std::string text = strip_escapes(bytes);
    if (!korvane::text::is_valid_utf8(text)) text = korvane::text::lossy_utf8(text);
    std::string_view const all = text;
    std::size_t cr = all.find('\r');
    if (cr == std::string_view::npos) return text;
    // Lines without a carriage return are copied in long runs; only the others are rewritten.
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    while (cr != std::string_view::npos) {
        std::size_t const before = cr == 0 ? std::string_view::npos : all.rfind('\n', cr - 1);
        std::size_t const line_start = before == std::string_view::npos ? 0 : before + 1;
        std::size_t const line_end = std::min(all.find('\n', cr), all.size());
        out.append(all.substr(copied, line_start - copied));
        std::string_view line = all.substr(line_start, line_end - line_start);
        while (line.ends_with('\r')) line.remove_suffix(1);
        std::size_t const last_cr = line.rfind('\r');
        if (last_cr != std::string_view::npos) line.remove_prefix(last_cr + 1);
        out.append(line);
        copied = line_end;
        cr = line_end < all.size() ? all.find('\r', line_end) : std::string_view::npos;
    }
    out.append(all.substr(copied));
    return out;
}

std::string normalized_command_text(std::string_view command) {
    return join_blank(tokens(strip_comments(command)));
}

std::string sensitive_command_text(sensitive_path::CredentialGuard const& guard, std::string_view arguments,
                                   std::string_view command) {
    if (!sensitive_path::mentions_sensitive_path(guard, arguments)) return {};
    return normalized_command_text(command);
}

} // namespace nimbrell::bash
