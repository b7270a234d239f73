/*
 * Repairs malformed JSON text that a model produced as tool-call arguments, and then fixes
 * argument values whose types do not match the tool schema. repair_tool_call_arguments runs a
 * fixed fallback chain. First it escapes backslashes in drive-letter path values and keeps the
 * result if it parses. If not, it runs the repair_json_text passes, then tool-specific recovery
 * for edit_file and task, then a flat key/value scrape. If every step fails it returns the input
 * unchanged. ArgumentRepairMiddleware::before_tool applies that chain to each call and then turns
 * string values into arrays or objects where the schema asks for them.
 */
#include "engine/capabilities/tools/repair/repair.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/bash/shell_text.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell::repair {

namespace {

using korvane::json::Value;
using korvane::text::trim;

// Whether a Unicode white-space character starts at `at`; its length in `length`.
bool white_at(std::string_view text, std::size_t at, std::size_t* length = nullptr) {
    // Past the end it returns false and leaves `length` untouched, which is what ends skip_white's
    // loop at the end of the text.
    if (at >= text.size()) return false;
    korvane::text::Utf8Unit const unit = korvane::text::decode_unit(text, at);
    if (length != nullptr) *length = unit.length;
    return unit.valid && bash::is_white_space(unit.scalar);
}

// Returns the first index at or after `at` that does not start a white-space character, or `at`
// itself when it is already at or past the end.
std::size_t skip_white(std::string_view text, std::size_t at) {
    std::size_t length = 0;
    while (white_at(text, at, &length)) at += length;
    return at;
}

// A byte-level test for tab, newline, form feed, carriage return and space, used where the scan
// must not decode UTF-8.
bool narrow_white(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Parsing with no callback and exceptions off reports failure as a discarded value instead of
// throwing.
bool parses(std::string_view text) {
    return !Value::parse(text.begin(), text.end(), nullptr, false).is_discarded();
}

// Any exception from dump becomes nullopt, so callers move on to their next strategy instead of
// failing.
std::optional<std::string> written(Value const& value) {
    try {
        return value.dump();
    } catch (...) {
        return std::nullopt; // text that is not UTF-8 cannot be written out
    }
}

// One flag per byte: true outside strings (quotes included), false inside.
std::vector<bool> string_mask(std::string_view text) {
    // Trace for `a"b\"c"d`: the flags are T T F F F F T T. Both quote characters stay true, and
    // the escaped pair `\"` is false and does not close the string.
    std::vector<bool> mask(text.size(), true);
    bool inside = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!inside) {
            if (text[i] == '"') inside = true;
            continue;
        }
        // The escaped character is consumed together with its backslash, so an escaped quote never
        // ends the string. A lone trailing backslash falls to the else branch and is marked as
        // inside.
        if (text[i] == '\\' && i + 1 < text.size()) {
            mask[i] = mask[i + 1] = false;
            ++i;
        } else if (text[i] == '"') {
            inside = false;
        } else {
            mask[i] = false;
        }
    }
    return mask;
}

// Comparison ignores ASCII case, so "Path" and "FILE_PATH" also count.
bool is_path_key(std::string_view key) {
    std::string const lowered = korvane::text::ascii_lower(key);
    return lowered == "file_path" || lowered == "path";
}

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Looks for letter, colon and a single backslash (e.g. `C:\new`). A backslash that is already
// doubled (`C:\\`) is skipped. The drive letter must start the content or follow a quote,
// apostrophe or backslash, so the letter is not the tail of a longer word.
bool has_drive_path(std::string_view content) {
    for (std::size_t i = 0; i + 2 < content.size(); ++i) {
        if (!ascii_letter(content[i]) || content[i + 1] != ':' || content[i + 2] != '\\') continue;
        if (i + 3 < content.size() && content[i + 3] == '\\') continue;
        if (i == 0 || content[i - 1] == '"' || content[i - 1] == '\'' || content[i - 1] == '\\') return true;
    }
    return false;
}

// Doubles a backslash only before n, r, t, b or f, which JSON would otherwise read as control
// escapes. Every other pair is copied as is and skipped as a unit, so `\\` is never reprocessed.
// Example: `C:\new\Users` becomes `C:\\new\Users`.
std::string rewrite_path(std::string_view content) {
    std::string out;
    for (std::size_t i = 0; i < content.size(); ++i) {
        char const c = content[i];
        if (c != '\\' || i + 1 >= content.size()) {
            out.push_back(c);
            continue;
        }
        char const next = content[i + 1];
        if (next == 'n' || next == 'r' || next == 't' || next == 'b' || next == 'f') {
            out.append("\\\\").push_back(next);
        } else {
            out.push_back('\\');
            out.push_back(next);
        }
        ++i;
    }
    return out;
}

// Walks every double-quoted run in the text. A run followed by a colon is taken as a key and
// remembered. Later runs are rewritten while the remembered key is a path key and the content
// holds a drive path. The key persists until the next key, so several values after one "path" key
// are all checked.
std::string escape_path_backslashes(std::string_view text) {
    std::string out;
    std::string last_key;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        bool const closed = j < text.size();
        std::size_t const content_end = std::min(j, text.size());
        std::string_view const content = text.substr(i + 1, content_end - i - 1);
        // An unclosed string runs to the end of the text, and no closing quote is added for it at
        // 133.
        std::size_t const after = closed ? j + 1 : text.size();
        std::size_t const next = skip_white(text, after);
        if (next < text.size() && text[next] == ':') {
            out.append(text.substr(i, after - i));
            last_key = content;
        } else if (is_path_key(last_key) && has_drive_path(content)) {
            out.push_back('"');
            out.append(rewrite_path(content));
            if (closed) out.push_back('"');
        } else {
            out.append(text.substr(i, after - i));
        }
        i = after;
    }
    return out;
}

// Any backslash followed by a character outside JSON's escape set gets a second backslash, so it
// reads as a literal backslash. For example `\d` becomes `\\d`. Valid pairs, including `\\`, are
// copied and skipped together. The pass runs over the whole text, not only inside strings.
std::string pass_invalid_escapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        char const next = text[i + 1];
        if (std::string_view("\\\"/nrtbfu").find(next) == std::string_view::npos) out.push_back('\\');
        out.push_back('\\');
        out.push_back(next);
        ++i;
    }
    return out;
}

std::string pass_control_characters(std::string_view text) {
    std::vector<bool> const mask = string_mask(text);
    std::string out;
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (mask[i] || c >= 0x20) {
            out.push_back(text[i]);
        } else if (c == 0x08) {
            out.append("\\b");
        } else if (c == 0x09) {
            out.append("\\t");
        } else if (c == 0x0A) {
            out.append("\\n");
        } else if (c == 0x0C) {
            out.append("\\f");
        } else if (c == 0x0D) {
            out.append("\\r");
        } else {
            out.append("\\u00").push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Trims first so that a fence after leading blank lines is still seen. The "```json" and plain
// "```" openers, and a closing fence, are removed, and the result is trimmed again.
std::string pass_fences(std::string_view text) {
    text = trim(text);
    if (text.size() >= 7 && text.starts_with("```json")) text.remove_prefix(7);
    if (text.size() >= 3 && text.starts_with("```")) text.remove_prefix(3);
    if (text.size() >= 3 && text.ends_with("```")) text.remove_suffix(3);
    return std::string(trim(text));
}

// Apostrophes are converted only when the text has no double quote at all, e.g. `{'a': 'b'}`
// becomes `{"a": "b"}`. With mixed quoting, apostrophes inside proper strings are left alone.
std::string pass_single_quotes(std::string text) {
    if (text.find('"') == std::string::npos && text.find('\'') != std::string::npos) {
        std::ranges::replace(text, '\'', '"');
    }
    return text;
}

// Matches a closing quote, then at least one white-space character (p == k + 1 excludes `""`),
// then a quoted string followed by a colon, and inserts a comma after the first quote. Example:
// `"a" "b": 1` becomes `"a", "b": 1`.
std::string pass_missing_commas(std::string_view text) {
    std::vector<std::size_t> inserts;
    for (std::size_t k = 0; k + 1 < text.size(); ++k) {
        if (text[k] != '"') continue;
        std::size_t const p = skip_white(text, k + 1);
        if (p >= text.size() || p == k + 1 || text[p] != '"') continue;
        std::size_t const q = text.find('"', p + 1);
        if (q == std::string_view::npos) continue;
        std::size_t const r = skip_white(text, q + 1);
        if (r < text.size() && text[r] == ':') inserts.push_back(k + 1);
    }
    std::string out(text);
    // Inserting from the last position backwards keeps the earlier recorded offsets valid.
    for (auto it = inserts.rbegin(); it != inserts.rend(); ++it) out.insert(*it, 1, ',');
    return out;
}

// Whether the character at `at` is a letter or digit (ASCII or Unicode); its length in `length`.
bool alnum_at(std::string_view text, std::size_t at, std::size_t& length, bool alphabetic_only = false) {
    korvane::text::Utf8Unit const unit = korvane::text::decode_unit(text, at);
    length = unit.length;
    if (!unit.valid) return false;
    auto const c = static_cast<UChar32>(unit.scalar);
    if (alphabetic_only) return u_isUAlphabetic(c) != 0;
    return u_isUAlphabetic(c) != 0 || u_isdigit(c) != 0 || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// An underscore advances by one byte and a letter or digit by its UTF-8 length. The scan stops at
// the first other character.
std::size_t identifier_end(std::string_view text, std::size_t at) {
    std::size_t length = 0;
    while (at < text.size() && (text[at] == '_' || alnum_at(text, at, length))) at += text[at] == '_' ? 1 : length;
    return at;
}

// After each `{` or `,` outside strings, a bare word of letters and digits that is followed by a
// colon gets quoted. Example: `{name: 1, _x: 2}` becomes `{"name": 1, _x: 2}`, because words
// starting with an underscore are skipped. A word not followed by a colon, such as `true` in `[1,
// true]`, is copied unchanged.
std::string pass_unquoted_keys(std::string_view text) {
    std::vector<bool> const mask = string_mask(text);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char const c = text[i];
        out.push_back(c);
        ++i;
        // Tests the mask of the character just copied, so braces and commas inside strings are
        // ignored.
        if (!mask[i - 1] || (c != '{' && c != ',')) continue;
        std::size_t const start = skip_white(text, i);
        out.append(text.substr(i, start - i));
        i = start;
        std::size_t length = 0;
        if (i >= text.size() || text[i] == '_' || !alnum_at(text, i, length)) continue;
        std::size_t const end = identifier_end(text, i);
        std::size_t const colon = skip_white(text, end);
        std::string_view const word = text.substr(i, end - i);
        if (colon < text.size() && text[colon] == ':') {
            out.append("\"").append(word).append("\"");
        } else {
            out.append(word);
        }
        i = end;
    }
    return out;
}

std::string pass_trailing_commas(std::string_view text) {
    std::vector<bool> const mask = string_mask(text);
    std::vector<bool> keep(text.size(), true);
    bool closing = false;
    // Scans backwards. `closing` is true when the last byte seen outside strings was `]` or `}`,
    // and commas do not reset it. So `[1,2,]` becomes `[1,2]` and `[1,,]` becomes `[1]`. Any other
    // byte, white space included, clears it.
    for (std::size_t n = text.size(); n-- > 0;) {
        if (!mask[n]) {
            closing = false;
        } else if (text[n] == ',') {
            if (closing) keep[n] = false;
        } else {
            closing = text[n] == ']' || text[n] == '}';
        }
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (keep[i]) out.push_back(text[i]);
    }
    return out;
}

// Text that does not start with `{` or `[` is wrapped in braces, and empty text becomes `{}`. Then
// every `{` left unmatched outside strings gets a `}` appended. Example: `{"a": {"b": 1` gains
// `}}`. Brackets are not balanced, and a negative count appends nothing.
std::string pass_wrap_and_close(std::string text) {
    if (text.empty() || (text.front() != '{' && text.front() != '[')) text = "{" + text + "}";
    std::vector<bool> const mask = string_mask(text);
    long open = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!mask[i]) continue;
        if (text[i] == '{') ++open;
        if (text[i] == '}') --open;
    }
    if (open > 0) text.append(static_cast<std::size_t>(open), '}');
    return text;
}

// Strips any character found in `set` from both ends.
std::string_view trim_chars(std::string_view text, std::string_view set) {
    while (!text.empty() && set.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    while (!text.empty() && set.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

// The end of a string value that starts after the quote at `open`: the first later quote followed,
// after white space, by ",", "]", "}" or the end of `region`; npos when there is none.
std::size_t value_end(std::string_view region, std::size_t open, bool narrow) {
    for (std::size_t i = open + 1; i < region.size(); ++i) {
        if (region[i] == '\\') {
            ++i;
            continue;
        }
        if (region[i] != '"') continue;
        std::size_t after = i + 1;
        if (narrow) {
            while (after < region.size() && narrow_white(region[after])) ++after;
        } else {
            after = skip_white(region, after);
        }
        if (after >= region.size() || region[after] == ',' || region[after] == ']' || region[after] == '}') return i;
    }
    return std::string_view::npos;
}

} // namespace

std::string unescape_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        char const next = text[i + 1];
        switch (next) {
            case '"':
                out.push_back('"');
                break;
            case '/':
                out.push_back('/');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            default:
                out.push_back('\\');
                out.push_back(next);
                break;
        }
        ++i;
    }
    return out;
}

// The order matters. Escapes are fixed first so that string_mask pairs backslashes correctly.
// Fences go before the wrap check, which looks at the first character. Apostrophes become double
// quotes before the passes that search for `"`. Unclosed braces are closed last.
std::string repair_json_text(std::string_view text) {
    std::string out = pass_invalid_escapes(text);
    out = pass_control_characters(out);
    out = pass_fences(out);
    out = pass_single_quotes(std::move(out));
    out = pass_missing_commas(out);
    out = pass_unquoted_keys(out);
    out = pass_trailing_commas(out);
    return pass_wrap_and_close(std::move(out));
}

// Needs all three keys, in the order file_path, old_string, new_string. Each value is the raw
// slice between one key and the next, so unescaped quotes inside the edit text do not break it.
// The 11 is the length of `"file_path"`. Returns nullopt when any key is missing, when the path is
// empty, or when both strings are empty.
std::optional<Value> recover_edit_file_arguments(std::string_view text) {
    std::size_t const path_key = text.find("\"file_path\"");
    std::size_t const old_key = text.find("\"old_string\"");
    std::size_t const new_key = text.find("\"new_string\"");
    if (path_key == std::string_view::npos || old_key == std::string_view::npos || new_key == std::string_view::npos ||
        !(path_key < old_key && old_key < new_key)) {
        return std::nullopt;
    }
    // The path slice runs from the file_path key to old_string. After its colon, surrounding
    // quotes and commas are trimmed off.
    std::string_view path_part = text.substr(path_key + 11, old_key - path_key - 11);
    std::size_t const path_colon = path_part.find(':');
    path_part = path_colon == std::string_view::npos ? std::string_view{} : path_part.substr(path_colon + 1);
    std::string_view const path = trim(trim_chars(trim(path_part), ",\""));
    if (path.empty()) return std::nullopt;

    std::string_view old_part = text.substr(old_key, new_key - old_key);
    std::size_t const old_colon = old_part.find(':');
    old_part = old_colon == std::string_view::npos ? std::string_view{} : old_part.substr(old_colon + 1);
    old_part = trim(old_part);
    while (old_part.ends_with(',')) old_part.remove_suffix(1);
    old_part = trim(old_part);
    if (old_part.starts_with('"')) old_part.remove_prefix(1);
    while (old_part.ends_with('"')) old_part.remove_suffix(1);

    std::string_view new_part = text.substr(new_key);
    std::size_t const new_colon = new_part.find(':');
    new_part = new_colon == std::string_view::npos ? std::string_view{} : new_part.substr(new_colon + 1);
    new_part = trim(new_part);
    if (new_part.starts_with('"')) new_part.remove_prefix(1);
    // Looks for the end of new_string at the last `", "replace_all"`, else the last `"}`, else the
    // last `"` + newline + `}`, else the end. Example: `"x"}` ends at the quote, giving `x`.
    std::size_t end = new_part.rfind("\", \"replace_all\"");
    if (end == std::string_view::npos) end = new_part.rfind("\"}");
    if (end == std::string_view::npos) end = new_part.rfind("\"\n}");
    if (end == std::string_view::npos) end = new_part.size();

    std::string const old_text = unescape_text(old_part);
    std::string const new_text = unescape_text(new_part.substr(0, end));
    if (old_text.empty() && new_text.empty()) return std::nullopt;
    // replace_all is true only when some "true" appears after the last "replace_all" key.
    std::size_t const all_key = text.rfind("\"replace_all\"");
    std::size_t const last_true = text.rfind("true");
    bool const replace_all =
        all_key != std::string_view::npos && last_true != std::string_view::npos && last_true > all_key;
    return Value{{"file_path", std::string(path)},
                 {"old_string", old_text},
                 {"new_string", new_text},
                 {"replace_all", replace_all}};
}

// Recovers task entries from broken text by finding known field keys and cutting each value out of
// the span that runs up to the next key. A repeated field name starts a new task. A task is kept
// only when description and prompt are non-empty strings. Returns nullopt when no task survives.
std::optional<Value> recover_task_arguments(std::string_view text) {
    constexpr std::array<std::string_view, 7> fields = {"description", "prompt", "subagent_type", "difficulty",
                                                        "model",       "role",   "scope"};
    // When a "tasks" key exists, scanning starts at the first `[` after it. If no bracket follows,
    // recovery fails.
    if (std::size_t const key = text.find("\"tasks\""); key != std::string_view::npos) {
        std::size_t const bracket = text.find('[', key);
        if (bracket == std::string_view::npos) return std::nullopt;
        text = text.substr(bracket);
    }
    struct Field {
        std::string_view name;
        std::size_t quote;
        std::size_t value;
    };
    std::vector<Field> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        std::size_t before = i;
        while (before > 0 && narrow_white(text[before - 1])) --before;
        // A quote counts as a key only at the start or after `{`, `[` or `,` (ASCII white space
        // allowed between). This keeps field names quoted inside values from matching.
        if (before > 0 && text[before - 1] != '{' && text[before - 1] != '[' && text[before - 1] != ',') continue;
        for (std::string_view name : fields) {
            if (text.substr(i + 1).starts_with(name) && text.substr(i + 1 + name.size()).starts_with('"')) {
                // This points just past the key's closing quote, where the colon is expected.
                std::size_t colon = i + 2 + name.size();
                while (colon < text.size() && narrow_white(text[colon])) ++colon;
                if (colon < text.size() && text[colon] == ':') found.push_back(Field{name, i, colon + 1});
                break;
            }
        }
    }
    Value tasks = Value::array();
    Value current = Value::object();
    // Always clears `current`, so an incomplete task is dropped rather than merged into the next
    // one.
    auto finish = [&] {
        auto whole = [&](char const* key) {
            return current.contains(key) && current[key].is_string() && !current[key].get<std::string>().empty();
        };
        if (whole("description") && whole("prompt")) tasks.push_back(current);
        current = Value::object();
    };
    for (std::size_t f = 0; f < found.size(); ++f) {
        std::string const name(found[f].name);
        // A name already present in `current` means this field belongs to the next task object.
        if (current.contains(name)) finish();
        std::size_t const region_end = f + 1 < found.size() ? found[f + 1].quote : text.size();
        std::string_view const region = text.substr(found[f].value, region_end - found[f].value);
        // scope is taken as a JSON array. Its closing bracket is found by depth counting that
        // ignores brackets inside strings, and the array is stored only if it parses.
        if (name == "scope") {
            std::size_t const open = region.find('[');
            if (open == std::string_view::npos) continue;
            int depth = 0;
            bool in_string = false;
            std::size_t close = std::string_view::npos;
            for (std::size_t i = open; i < region.size(); ++i) {
                char const c = region[i];
                if (in_string) {
                    if (c == '\\')
                        ++i;
                    else if (c == '"')
                        in_string = false;
                } else if (c == '"') {
                    in_string = true;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']' && --depth == 0) {
                    close = i;
                    break;
                }
            }
            if (close == std::string_view::npos) continue;
            Value const parsed = Value::parse(region.substr(open, close - open + 1), nullptr, false);
            if (!parsed.is_discarded() && parsed.is_array()) current[name] = parsed;
            continue;
        }
        std::size_t start = 0;
        while (start < region.size() && white_at(region, start)) start = skip_white(region, start);
        // Only quoted values are recovered, so numeric or bare values for these fields are
        // skipped.
        if (start >= region.size() || region[start] != '"') continue;
        std::size_t end = value_end(region, start, /*narrow=*/true);
        if (end == std::string_view::npos) {
            // When no quote is followed by a delimiter, e.g. `"abc" x`, the last quote in the
            // region ends the value.
            end = region.rfind('"');
            if (end == std::string_view::npos || end <= start) continue;
        }
        current[name] = unescape_text(region.substr(start + 1, end - start - 1));
    }
    finish();
    if (tasks.empty()) return std::nullopt;
    return Value{{"tasks", tasks}};
}

// Best-effort scrape of `key: value` pairs, ignoring nesting. A key is a quoted run or an
// identifier starting with a letter or underscore, and it must be followed by a colon.
// Unrecognised bytes, braces included, are skipped. Example: `{name: Bob, age: 3}` gives
// {"name":"Bob","age":3}. Later duplicate keys overwrite earlier ones.
Value scrape_flat_object(std::string_view text) {
    Value out = Value::object();
    std::size_t i = 0;
    std::size_t length = 0;
    while (i < text.size()) {
        std::string key;
        if (text[i] == '"') {
            std::size_t const close = text.find('"', i + 1);
            // A quoted key with no closing quote ends the scrape.
            if (close == std::string_view::npos) break;
            key = text.substr(i + 1, close - i - 1);
            i = close + 1;
        } else if (ascii_letter(text[i]) || text[i] == '_' || alnum_at(text, i, length, /*alphabetic_only=*/true)) {
            std::size_t const end = identifier_end(text, i);
            key = text.substr(i, end - i);
            i = end;
        } else {
            i += korvane::text::decode_unit(text, i).length;
            continue;
        }
        i = skip_white(text, i);
        // A key without a colon is dropped, and scanning resumes just after it.
        if (i >= text.size() || text[i] != ':') continue;
        i = skip_white(text, i + 1);
        if (i >= text.size()) break;
        char const c = text[i];
        if (c == '"') {
            std::size_t const end = value_end(text, i, /*narrow=*/false);
            std::size_t const stop = end == std::string_view::npos ? text.size() : end;
            out[key] = unescape_text(text.substr(i + 1, stop - i - 1));
            i = end == std::string_view::npos ? text.size() : end + 1;
        } else if (c == 't' || c == 'f') {
            std::size_t end = i;
            while (end < text.size() && ascii_letter(text[end])) ++end;
            std::string_view const word = text.substr(i, end - i);
            if (word == "true" || word == "false") {
                out[key] = word == "true";
            } else {
                out[key] = std::string(word);
            }
            i = end;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < text.size() &&
                   (text[end] == '-' || text[end] == '.' || (text[end] >= '0' && text[end] <= '9'))) {
                ++end;
            }
            std::string_view const run = text.substr(i, end - i);
            i = end;
            std::int64_t integer = 0;
            // Integers are tried first. `99999999999999999999` overflows int64, and that fails the
            // check, so it falls through and is stored as a double. A run that neither parse fully
            // consumes, such as `1-2`, is skipped.
            auto const [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), integer);
            if (ec == std::errc{} && ptr == run.data() + run.size()) {
                out[key] = integer;
                continue;
            }
            double number = 0;
            auto const [fptr, fec] = std::from_chars(run.data(), run.data() + run.size(), number);
            if (fptr != run.data() + run.size() || (fec != std::errc{} && fec != std::errc::result_out_of_range)) {
                continue;
            }
            if (std::isfinite(number)) {
                out[key] = number;
            } else {
                out[key] = nullptr;
            }
        } else {
            // Any other value is the raw trimmed text up to the next newline, comma, `]` or `}`.
            // Empty values store nothing.
            std::size_t end = text.find_first_of("\n,]}", i);
            if (end == std::string_view::npos) end = text.size();
            std::string_view const value = trim(text.substr(i, end - i));
            if (!value.empty()) out[key] = std::string(value);
            i = end;
        }
    }
    return out;
}

// Oversized input is returned untouched. The recovery steps read the path-escaped text, not the
// pass output. If nothing works, the original arguments come back, not the escaped ones.
std::string repair_tool_call_arguments(std::string_view tool_name, std::string_view arguments) {
    if (arguments.size() > max_repair_bytes) return std::string(arguments);
    std::string const escaped = escape_path_backslashes(arguments);
    if (parses(escaped)) return escaped;
    std::string const repaired = repair_json_text(escaped);
    if (parses(repaired)) return repaired;
    std::string const name = korvane::text::ascii_lower(tool_name);
    if (name == "edit_file") {
        if (std::optional<Value> const recovered = recover_edit_file_arguments(escaped)) {
            if (std::optional<std::string> text = written(*recovered)) return std::move(*text);
        }
    }
    if (name == "task") {
        if (std::optional<Value> const recovered = recover_task_arguments(escaped)) {
            if (std::optional<std::string> text = written(*recovered)) return std::move(*text);
        }
    }
    Value const scraped = scrape_flat_object(escaped);
    if (!scraped.empty()) {
        if (std::optional<std::string> text = written(scraped)) return std::move(*text);
    }
    return std::string(arguments);
}

void add_type_names(Value const& elements, std::set<std::string>& types) {
    for (Value const& item : elements) {
        if (item.is_string()) types.insert(item.get<std::string>());
    }
}

// Gathers the type names from "type" (string or array), recursing through anyOf, oneOf and allOf.
// Depths 0 to 8 are visited. It does not descend into items or properties.
void collect_schema_types(Value const& schema, std::set<std::string>& types, int depth) {
    if (depth > 8 || !schema.is_object()) return;
    if (auto const type = schema.find("type"); type != schema.end()) {
        if (type->is_string()) types.insert(type->get<std::string>());
        if (type->is_array()) add_type_names(*type, types);
    }
    for (char const* key : {"anyOf", "oneOf", "allOf"}) {
        auto const list = schema.find(key);
        if (list == schema.end() || !list->is_array()) continue;
        for (Value const& item : *list) collect_schema_types(item, types, depth + 1);
    }
}

// Always continues the call. It only rewrites call.arguments, first with the text repair and then
// by parsing string values into arrays or objects. Example: a property typed ["array","null"] with
// value "[1,2]" becomes [1,2].
korvane::async::Task<MiddlewareDecision>
ArgumentRepairMiddleware::before_tool(ToolCall& call, std::shared_ptr<Tool> const& tool,
                                      std::shared_ptr<PendingRequests> const&) {
    if (!tool) co_return MiddlewareDecision::Continue{};
    std::string const name = tool->name();
    Value const schema = tool->parameters();
    call.arguments = repair_tool_call_arguments(name, call.arguments);
    // Repair returns oversized input unchanged, so this check keeps the parse below off such input
    // too.
    if (call.arguments.size() > max_repair_bytes) co_return MiddlewareDecision::Continue{};
    Value arguments = Value::parse(call.arguments, nullptr, false);
    if (arguments.is_discarded() || !arguments.is_object() || !schema.is_object()) {
        co_return MiddlewareDecision::Continue{};
    }
    auto const properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object()) co_return MiddlewareDecision::Continue{};
    bool changed = false;
    for (auto const& [key, property] : properties->items()) {
        auto const value = arguments.find(key);
        if (value == arguments.end() || !value->is_string()) continue;
        std::set<std::string> types;
        collect_schema_types(property, types, 0);
        // Properties that allow strings, or allow neither arrays nor objects (including properties
        // with no type), keep their string value.
        if (types.contains("string") || (!types.contains("array") && !types.contains("object"))) continue;
        Value const parsed = Value::parse(value->get<std::string>(), nullptr, false);
        if ((parsed.is_array() && types.contains("array")) || (parsed.is_object() && types.contains("object"))) {
            *value = parsed;
            changed = true;
        }
    }
    if (changed) {
        // The arguments are re-serialised only when a value changed and dumping succeeds.
        // Otherwise the repaired text stays.
        if (std::optional<std::string> text = written(arguments)) call.arguments = std::move(*text);
    }
    co_return MiddlewareDecision::Continue{};
}

} // namespace nimbrell::repair
