/*
 * Implements the read_file tool. execute parses the arguments, resolves the path and asks the
 * world for a stat plus either a folder listing or the file's bytes in one step. Folders become a
 * sorted listing. Bytes that look binary or cannot be decoded as text become an inline image for a
 * vision model, or a note with shell recovery commands. Text is split into line views and served
 * by read_ranges when ranges are given, by file_skeleton for a large source file read without a
 * window, or otherwise by read_window, whose WindowFooter writes the call that continues the read.
 */
#include "engine/capabilities/tools/read/read_file.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <utility>

#include "base/json/write.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/codeintel/language.hpp"
#include "engine/capabilities/codeintel/symbols.hpp"
#include "engine/capabilities/image_normalize/image_normalize.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/missing_path_hint.hpp"
#include "engine/capabilities/tools/text_encoding.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/world/tool_paths.hpp"
#include "engine/capabilities/world/world.hpp"

namespace nimbrell::read {

namespace fs = std::filesystem;
using korvane::async::Task;
using tool_support::error_result;
using tool_support::ok_result;

namespace {

constexpr std::string_view tool_name = "read_file";

constexpr std::string_view description_common =
    "Read a file — or any slice of one — from the filesystem. This is the way to read or slice files: prefer "
    "it over `bash cat`/`head`/`tail` or a `python`/`awk` script, which return partial content and bypass "
    "paging, caching, and history retention. Returns the contents prefixed with 1-based line numbers "
    "(`<n>\\t<content>`). By default returns up to 1500 lines; a ~50 KiB output budget may return fewer. When "
    "a result shows a continuation offset, continue from that offset instead of rereading line 1. Use "
    "`offset` (1-based start line) and `limit` (max lines) when a larger relevant window is needed; avoid "
    "many tiny overlapping reads. To grab several disjoint windows at once (e.g. multiple symbols listed in a "
    "skeleton), pass `ranges` instead of paginating or splitting the file yourself. If the path is a "
    "directory its entries are listed instead. Relative paths resolve against the working directory. ";

constexpr std::string_view description_text_only =
    "This tool cannot display image contents in the current text-only mode; do not treat JPG, JPEG, PNG, "
    "GIF, or WebP files as readable text.";

constexpr std::string_view description_vision =
    "You can see images: whenever a relevant JPG, JPEG, PNG, GIF, or WebP path is present, proactively call "
    "this tool to inspect it. The image is returned as visual content.";

constexpr std::string_view hint_other =
    "\n\n[Hint] The file is not UTF-8 and not a recognised text extension. If it's text in another encoding, "
    "ask the user; if it's a packaged format (archive, installer, media), there is no point reading it as "
    "text.";

// The extension of `path` as the extension tables compare it: after the last dot, valid UTF-8,
// ASCII letters lower-cased; empty when there is none.
std::string lower_extension(fs::path const& path) {
    // path::extension keeps the leading dot, so a size below 2 means no extension or a bare
    // trailing dot.
    std::string const extension = path.extension().string();
    if (extension.size() < 2) return {};
    std::string_view const bare = std::string_view(extension).substr(1);
    if (!korvane::text::is_valid_utf8(bare)) return {};
    // For example, "photo.PNG" gives ".PNG", then "PNG", then "png"; an extension that is not
    // valid UTF-8 matches no table entry.
    return korvane::text::ascii_lower(bare);
}

// `text` quoted for a POSIX shell.
std::string shell_quote(std::string_view text) {
    // The text is wrapped in single quotes, inside which a POSIX shell expands nothing. Each
    // embedded quote closes the string, adds an escaped quote and reopens it, so "it's" becomes
    // 'it'\''s'.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// Standard base64 with '=' padding. Each 3 input bytes form a 24-bit group that is cut into four
// 6-bit indexes into the alphabet.
std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of 3 bytes yields 4 characters, so 4 bytes reserve (4+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t const group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                    static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += alphabet[group >> 6 & 63];
        out += alphabet[group & 63];
    }
    // A tail of 1 or 2 bytes is zero-filled to a full group. "M" gives "TQ==" and "Ma" gives
    // "TWE=".
    std::size_t const rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += rest == 2 ? alphabet[group >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// The media type of an image file that a vision model takes, by extension.
std::optional<std::string_view> image_media_type(fs::path const& path) {
    std::string const extension = lower_extension(path);
    if (extension == "png") return "image/png";
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "gif") return "image/gif";
    if (extension == "webp") return "image/webp";
    return std::nullopt;
}

std::uint64_t read_file_saturating_add(std::uint64_t a, std::uint64_t b) {
    // Clamps at the largest value instead of wrapping, so a huge `limit` added to a start offset
    // still yields a usable end line.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The footers of one window. The call that continues the window is written as JSON, so the model
// can copy it; the path's JSON form is made once, not once per line tried.
class WindowFooter {
public:
    // The prefix stops just before the offset value, so after() only appends the next line number
    // and the closing brace.
    WindowFooter(std::uint64_t start, std::uint64_t total, std::uint64_t page, std::string_view file_path)
        : start_(start), total_(total), page_(page) {
        call_prefix_ = "{\"file_path\":";
        // append_json writes the path as a JSON string, escaping quotes and backslashes, so the
        // suggested call stays valid JSON for any path.
        korvane::json::append_json(call_prefix_, file_path);
        call_prefix_ += ",\"limit\":" + std::to_string(page) + ",\"offset\":";
    }

    // The footer that follows when `last` is the last line shown.
    [[nodiscard]] std::string after(std::uint64_t last) const {
        std::string const shown = fmt::format("[Showing lines {}-{} of {}", start_, last, total_);
        if (last < total_) {
            std::string footer = shown + ". Continue with read_file(" + call_prefix_ + std::to_string(last + 1) + "})]";
            // A path long enough to push the copyable call past continuation_call_limit falls back
            // to a plain offset/limit sentence that does not repeat the path.
            if (footer.size() <= continuation_call_limit) return footer;
            return shown +
                   fmt::format(". Continue reading the same file with offset={} and limit={}.]", last + 1, page_);
        }
        if (start_ >= 2) return shown + " (end)]";
        return {};
    }

private:
    std::uint64_t start_;
    std::uint64_t total_;
    std::uint64_t page_;
    std::string call_prefix_;
};

} // namespace

// Sniffs only the first binary_probe_bytes. Any NUL byte decides at once; otherwise the file is
// binary when more than 30% of the probe are control bytes.
bool looks_binary(std::string_view bytes) {
    std::string_view const probe = bytes.substr(0, std::min(bytes.size(), binary_probe_bytes));
    if (probe.empty()) return false;
    std::size_t control = 0;
    for (char c : probe) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte == 0) return true;
        // Tab, LF, VT, FF and CR (9 to 13) are not counted, since ordinary text uses them.
        if (byte < 9 || (byte >= 14 && byte <= 31)) ++control;
    }
    // An integer percentage, as a person would round it down when judging the sample.
    return control * 100 / probe.size() > 30;
}

// The returned views point into `text`, so the caller must keep that buffer alive while it uses
// the lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    // A trailing newline adds no empty last line: "a\nb\n" yields two lines. Empty text yields
    // none.
    while (begin < text.size()) {
        std::size_t const end = text.find('\n', begin);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        std::string_view line = text.substr(begin, end - begin);
        // Only one CR before the LF is removed, so CRLF files show without stray carriage returns.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        begin = end + 1;
    }
    return lines;
}

std::string numbered_line(std::uint64_t number, std::string_view line) {
    std::string out = std::to_string(number);
    out += '\t';
    std::string_view const kept = korvane::text::cut_chars(line, line_cut_chars);
    out += kept;
    // The notice is added only when cut_chars actually shortened the line, which its shorter byte
    // length shows.
    if (kept.size() < line.size()) out += "... (line truncated to 2000 chars)";
    out += '\n';
    return out;
}

// Expects 1 <= start <= lines.size(); execute checks this before calling.
std::string read_window(std::vector<std::string_view> const& lines, std::uint64_t start, std::uint64_t page,
                        std::string_view file_path) {
    std::uint64_t const total = lines.size();
    // end is the last line the page allows, clamped to the file. start 1 with page 1500 on a
    // 40-line file gives 40.
    std::uint64_t const end = std::min(total, read_file_saturating_add(start - 1, page));
    WindowFooter const footer(start, total, page, file_path);
    std::string output;
    std::uint64_t last = start - 1;
    for (std::uint64_t number = start; number <= end; ++number) {
        std::string const line = numbered_line(number, lines[number - 1]);
        // The first line is shown whatever its length, so a window always moves forward.
        if (!output.empty() && output.size() + line.size() + footer.after(number).size() > window_budget) break;
        output += line;
        last = number;
    }
    // last is the final line actually added, which may fall short of end when the budget stopped
    // the loop. The footer then offers last + 1 as the next offset.
    output += footer.after(last);
    return output;
}

// Ranges are served in the order given, may overlap, and all share one ranges_budget that includes
// the heading already in `output`.
std::string read_ranges(std::vector<std::string_view> const& lines, std::vector<RangeArg> const& ranges,
                        std::string_view file_path) {
    std::uint64_t const total = lines.size();
    std::string output = fmt::format("[Multi-range read of {} ({} lines total).]\n", file_path, total);
    std::size_t done = 0;
    for (RangeArg const& range : ranges) {
        std::uint64_t const start = std::max<std::uint64_t>(range.offset.value_or(1), 1);
        if (start > total) {
            output += fmt::format("\n[Lines {}-… : beyond end of file ({} lines total)]\n", start, total);
            // A range past the end is reported and still counts as handled, so it is not listed
            // among the ranges to re-request.
            ++done;
            continue;
        }
        // A zero limit is raised to 1, and a missing one takes default_window_lines.
        std::uint64_t const limit = std::max<std::uint64_t>(range.limit.value_or(default_window_lines), 1);
        std::uint64_t const end = std::min(total, read_file_saturating_add(start - 1, limit));
        std::string const header = fmt::format("\n[Lines {}-{}]\n", start, end);
        std::string body;
        bool budget_reached = false;
        for (std::uint64_t number = start; number <= end; ++number) {
            std::string const line = numbered_line(number, lines[number - 1]);
            // The header is counted before any body line, so a range whose first line does not fit
            // adds nothing, not even its header.
            if (header.size() + output.size() + body.size() + line.size() > ranges_budget) {
                budget_reached = true;
                break;
            }
            body += line;
        }
        // A range cut part-way still gets its header, with the planned end, and counts in `done`.
        if (!body.empty()) {
            output += header;
            output += body;
            ++done;
        }
        if (budget_reached) {
            // The re-request note appears only if some ranges are still unserved, and the loop
            // ends at the first range that hits the budget.
            if (done < ranges.size())
                output +=
                    fmt::format("\n[Output budget reached; {} of {} ranges shown. Re-request the remaining ranges.]\n",
                                done, ranges.size());
            break;
        }
    }
    return output;
}

// Chooses the hint by lower-cased extension. The path is shell-quoted once and placed into each
// suggested command line.
std::string recovery_hint(fs::path const& resolved, std::string_view file_path) {
    std::string const extension = lower_extension(resolved);
    std::string const q = shell_quote(file_path);
    if (extension == "docx")
        return "\n\n[Recovery] This is a modern Word (.docx) — a zip containing XML. Run:\n- bash: `unzip -p " + q +
               " word/document.xml | sed 's/<[^>]*>//g'`\n- or: `pandoc " + q + " -t plain`";
    if (extension == "doc")
        return "\n\n[Recovery] This is a legacy Word (.doc) binary. Run one of:\n- bash: `antiword " + q +
               "`\n- bash: `pandoc " + q + " -t plain`\n- bash: `catdoc " + q + "`";
    if (extension == "xlsx")
        return "\n\n[Recovery] Modern Excel (.xlsx). Run:\n- bash: `libreoffice --headless --convert-to csv --outdir "
               "/tmp " +
               q + " && cat /tmp/*.csv`\n- or: `unzip -p " + q + " xl/sharedStrings.xml` (raw string table)";
    if (extension == "xls")
        return "\n\n[Recovery] Legacy Excel (.xls). Run:\n- bash: `libreoffice --headless --convert-to csv --outdir "
               "/tmp " +
               q + " && cat /tmp/*.csv`";
    if (extension == "pptx" || extension == "ppt")
        return "\n\n[Recovery] PowerPoint. Run:\n- bash: `pandoc " + q + " -t plain`";
    if (extension == "pdf")
        return "\n\n[Recovery] PDF. Run:\n- bash: `pdftotext " + q + " -` (poppler)\n- or: `mutool draw -F txt " + q +
               "`";
    if (extension == "rtf")
        return "\n\n[Recovery] RTF. Run:\n- bash: `pandoc " + q + " -t plain`\n- or: `unrtf --text " + q + "`";
    // Any other extension gets the generic note about unknown encodings or packaged formats.
    return std::string(hint_other);
}

ToolResult binary_result(fs::path const& resolved, std::string_view file_path, std::string_view bytes,
                         std::uint64_t size, bool vision) {
    // Looked up before the vision check because the extension table decides both the fallback
    // media type and whether an image is offered at all.
    std::optional<std::string_view> const media_type = image_media_type(resolved);
    // All three must hold: vision mode, a stat size within image_size_limit, and a known image
    // extension. Otherwise the bytes are described as an unreadable binary.
    if (vision && size <= image_size_limit && media_type) {
        ImageContent image;
        // A normalized image replaces the original bytes and brings its own media type. When
        // normalization yields nothing, the raw bytes are sent with the type taken from the
        // extension.
        if (std::optional<image_normalize::NormalizedImage> smaller = image_normalize::normalize_image(bytes)) {
            image.media_type = std::move(smaller->media_type);
            image.data = base64(smaller->bytes);
        } else {
            image.media_type = std::string(*media_type);
            image.data = base64(bytes);
        }
        ToolResult result = ok_result(
            fmt::format("[Image: {} ({} bytes) — attached below for the vision model]", file_path, bytes.size()));
        result.images.push_back(std::move(image));
        return result;
    }
    return ok_result(fmt::format("Binary file ({} bytes), cannot display as text.", bytes.size()) +
                     recovery_hint(resolved, file_path));
}

// Holds the runtime by address, so it must outlive the tool. vision chooses between the
// image-capable and the text-only behaviour.
ReadFileTool::ReadFileTool(korvane::async::Runtime& runtime, std::shared_ptr<world::World> world, bool vision)
    : runtime_(&runtime), world_(std::move(world)), vision_(vision) {}

std::string ReadFileTool::name() const {
    return std::string(tool_name);
}

std::string ReadFileTool::description() const {
    // The shared description ends with a space so the mode-specific sentence can be appended
    // directly.
    return std::string(description_common).append(vision_ ? description_vision : description_text_only);
}

korvane::json::Value ReadFileTool::parameters() const {
    using korvane::json::Value;
    // JSON Schema for the arguments. The minimum of 1 here is only advice to the model; execute
    // checks `limit` again itself.
    return Value{
        {"type", "object"},
        {"properties",
         {
             {"file_path",
              {{"type", "string"}, {"description", "Path to read (absolute, or relative to the working directory)"}}},
             {"offset",
              {{"type", "integer"},
               {"minimum", 1},
               {"description",
                "Start line, 1-based. Omit to start at line 1; after a partial result, use the next offset shown."}}},
             {"limit",
              {{"type", "integer"},
               {"minimum", 1},
               {"default", 1500},
               {"description",
                "Maximum lines to read. Defaults to 1500; the ~50 KiB output byte budget may return fewer."}}},
             {"ranges",
              {{"type", "array"},
               {"description",
                "Read several disjoint line windows in ONE call instead of paginating. Each item is {offset, limit}. "
                "Takes precedence over top-level offset/limit and over the large-file skeleton. Prefer this when you "
                "already know the ranges (e.g. from a skeleton's per-symbol offset/limit). All windows share one "
                "output budget."},
               {"items",
                {{"type", "object"},
                 {"properties",
                  {{"offset", {{"type", "integer"}, {"minimum", 1}, {"description", "Start line, 1-based"}}},
                   {"limit", {{"type", "integer"}, {"minimum", 1}, {"description", "Max lines for this window"}}}}},
                 {"required", Value::array({"offset"})}}}}},
         }},
        {"required", Value::array({"file_path"})},
    };
}

// The tool only reads and lists, so none of its calls ask for approval and any number may run in
// parallel.
bool ReadFileTool::requires_approval(std::string_view) const {
    return false;
}

bool ReadFileTool::is_read_only() const {
    return true;
}

bool ReadFileTool::is_file_reader() const {
    return true;
}

bool ReadFileTool::parallel_safe(std::string_view) const {
    return true;
}

namespace {

// The answer for the folder `resolved`, from its listing (none, or a failed one: the note alone).
ToolResult list_folder(fs::path const& resolved,
                       std::optional<world::WorldResult<std::vector<world::DirEntry>>> const& entries) {
    // The note uses the resolved path with forward slashes, so the model sees where a relative
    // path led.
    std::string text = "[NOTE: " + tool_paths::to_slash_path(resolved) + " is a directory. Its contents:]\n";
    // A folder that cannot be listed still says what it is; the model can go on from there.
    if (!entries || !*entries) return ok_result(std::move(text));
    std::vector<std::string> names;
    names.reserve((*entries)->size());
    for (world::DirEntry const& entry : **entries) {
        std::string name = tool_paths::path_text_plain(entry.path.filename());
        // The slash is added before sorting, so it takes part in the order. '.' sorts before '/',
        // so "a.txt" comes before the folder "a/".
        if (entry.is_dir) name += '/';
        names.push_back(std::move(name));
    }
    // A plain byte-wise sort makes the listing independent of the order the world returned.
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += '\n';
        text += names[i];
    }
    return ok_result(std::move(text));
}

std::string_view trim_end_spaces(std::string_view text) {
    // Removes trailing spaces, tabs, CR, LF, VT and FF. This keeps lines with CRLF endings or
    // trailing blanks from carrying noise into the skeleton.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n' ||
                             text.back() == '\v' || text.back() == '\f'))
        text.remove_suffix(1);
    return text;
}

bool is_import_line(std::string_view line) {
    // Only leading spaces, tabs, VT and FF are skipped before the keyword test; the keyword must
    // start the remaining text.
    while (!line.empty() &&
           (line.front() == ' ' || line.front() == '\t' || line.front() == '\v' || line.front() == '\f'))
        line.remove_prefix(1);
    for (std::string_view const start : {"use ", "import ", "from ", "#include", "package ", "require"})
        if (line.starts_with(start)) return true;
    return false;
}

// `text` cut after `limit` characters (scalar values), with "…" when cut.
std::string cut_chars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // UTF-8 continuation bytes have the form 10xxxxxx and do not start a new character, so
        // only lead and ASCII bytes are counted.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        // The cut falls at the lead byte of the character after the limit, so a multi-byte
        // character is never split. With limit 2, "héllo" gives "hé…".
        if (count == limit) return std::string(text.substr(0, at)) + "…";
        ++count;
    }
    return std::string(text);
}

} // namespace

// Yields nothing when the path has no known language or no symbols are found; execute then falls
// back to an ordinary window read.
std::optional<std::string> file_skeleton(fs::path const& resolved, std::string_view file_path, std::string_view text,
                                         std::vector<std::string_view> const& lines) {
    std::optional<codeintel::Language> const language = codeintel::language_for_path(resolved);
    if (!language) return std::nullopt;
    std::optional<std::vector<symbols::ExtractedSymbol>> const found = symbols::extract_symbols(text, *language);
    if (!found || found->empty()) return std::nullopt;
    std::string out = fmt::format(
        "[File skeleton: {} lines, {} symbols in {}. Jump to any symbol with read_file(file_path=\"{}\", offset, "
        "limit) using the offset/limit shown on its line — do NOT guess ranges. Or read_symbol(file_path=\"{}\", "
        "symbol=\"<name>\").]\n",
        lines.size(), found->size(), file_path, file_path, file_path);
    bool any_import = false;
    // Every import-like line in the file is listed with its right-aligned line number, so the
    // model sees the dependencies without reading them.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_import_line(lines[i])) continue;
        out += fmt::format("{:>6}| {}\n", i + 1, trim_end_spaces(lines[i]));
        any_import = true;
    }
    // A blank line separates the imports from the symbols, but only when imports were listed.
    if (any_import) out += "\n";
    for (symbols::ExtractedSymbol const& s : *found) {
        // A start line outside the file shows the symbol's name in place of the source line.
        std::string_view const line = s.start_line >= 1 && s.start_line <= lines.size()
                                          ? trim_end_spaces(lines[s.start_line - 1])
                                          : std::string_view(s.name);
        // The limit covers the symbol's lines inclusively: L10-24 gives offset=10 and limit=15. An
        // end before the start gives limit 1.
        std::uint64_t const limit = s.end_line < s.start_line ? 1 : s.end_line - s.start_line + 1;
        out += fmt::format("{:>6}| {}  // L{}-{} → offset={}, limit={}\n", s.start_line,
                           cut_chars(line, line_cut_chars), s.start_line, s.end_line, s.start_line, limit);
    }
    return out;
}

Task<ToolResult> ReadFileTool::execute(std::string arguments, ToolContext context) {
    std::expected<Args, korvane::json::ReadError> parsed = tool_args::parse<Args>(arguments);
    if (!parsed)
        co_return tool_support::invalid_arguments(tool_name, parsed.error().text(),
                                                  ". Expected {\"file_path\": \"<path>\"}.");
    Args const& args = *parsed;
    bool const has_ranges = args.ranges && !args.ranges->empty();
    // With ranges present, the top-level limit is ignored, so a zero there is not an error.
    if (!has_ranges && args.limit == 0) co_return error_result("read_file: `limit` must be at least 1.");

    // A working directory in the call context wins over the world's own.
    fs::path const working_dir = context.working_dir.empty() ? world_->working_dir() : context.working_dir;
    fs::path const resolved = tool_paths::resolve_path(args.file_path, working_dir, world_->home_dir());
    std::string const shown = tool_paths::to_slash_path(resolved);

    // One step on the blocking pool: the stat, then the listing of a folder or the bytes of a file
    // within the limit.
    world::Examined const examined = co_await world_->examine(resolved, size_limit);
    world::WorldResult<world::FileStat> const& stat = examined.stat;
    // A refused access is reported with the world's own message and no path hint. Other stat
    // failures are treated like a missing path below.
    if (!stat && stat.error().kind == world::WorldErrorKind::Refused)
        co_return error_result("read_file: " + stat.error().message);
    if (!stat || !stat->exists) {
        // The hint looks around the missing path for likely alternatives, so it is only computed
        // on this error path.
        std::string const hint = co_await tools::missing_path_hint(*runtime_, resolved, working_dir);
        co_return error_result("Error: no such file: " + args.file_path + " (resolved to " + shown + ")" + hint);
    }
    if (stat->is_dir) co_return list_folder(resolved, examined.entries);
    // A file over size_limit is rejected before its bytes are used. The figure is shown in units
    // of 1,048,576 bytes: 100,000,000 bytes print as 95.4.
    if (stat->size > size_limit)
        co_return error_result(fmt::format(
            "File too large for read_file's in-memory decoder: {} bytes ({:.1f} MB; limit is 64 MB). Use "
            "grep/list_symbols to locate the relevant content first; ONLY for a file this oversized is `bash sed "
            "-n`/`rg` an acceptable way to read a bounded range (for normal-sized files always use read_file with "
            "offset/limit).",
            stat->size, static_cast<double>(stat->size) / 1'048'576.0));

    // No bytes result means the world did not read the file even though the stat found it to be a
    // file.
    if (!examined.bytes) co_return error_result("read_file: failed to read " + shown);
    world::WorldResult<std::string> const& bytes = *examined.bytes;
    if (!bytes) co_return error_result("read_file: failed to read " + shown + ": " + bytes.error().message);
    // UTF-16 text has a NUL byte in every ASCII character, so the binary test would turn away every
    // such file; a UTF-16 byte-order mark on a file of a text extension is taken at its word first.
    bool const utf16_mark = bytes->starts_with("\xFF\xFE") || bytes->starts_with("\xFE\xFF");
    std::optional<std::string> legacy;
    if (utf16_mark) legacy = text_encoding::decode_legacy_text(resolved, *bytes);
    // A decoded file skips the binary sniff entirely. An undecodable file with a byte-order mark
    // still gets sniffed, and its NUL bytes will mostly mark it binary.
    if (!legacy && looks_binary(*bytes)) co_return binary_result(resolved, args.file_path, *bytes, stat->size, vision_);

    std::string_view text = *bytes;
    // Non-NUL, non-control bytes that are still not valid UTF-8 get one chance at a legacy decode.
    // If it fails, they are treated as binary.
    if (!legacy && !korvane::text::is_valid_utf8(text)) {
        // The decode is not repeated when it already failed for a byte-order-marked file.
        if (!utf16_mark) legacy = text_encoding::decode_legacy_text(resolved, *bytes);
        if (!legacy) co_return binary_result(resolved, args.file_path, *bytes, stat->size, vision_);
    }
    // `text`, and the line views made from it, point into `legacy` or `bytes`. Both live until the
    // coroutine returns.
    if (legacy) text = *legacy;
    std::vector<std::string_view> const lines = split_lines(text);
    std::uint64_t const total = lines.size();

    // Ranges take precedence over offset, limit and the skeleton.
    if (has_ranges) co_return ok_result(read_ranges(lines, *args.ranges, args.file_path));

    // A large source file read without a window gets the skeleton of its symbols, from which the
    // next call can read exactly the part it needs.
    if (total >= skeleton_min_lines && !args.offset && !args.limit) {
        std::optional<std::string> skeleton = file_skeleton(resolved, args.file_path, text, lines);
        if (skeleton) co_return ok_result(std::move(*skeleton));
    }
    std::uint64_t const start = std::max<std::uint64_t>(args.offset.value_or(1), 1);
    // A start past the end gives a note rather than an error, and it carries the total so the next
    // call can pick a valid offset.
    if (start > total)
        co_return ok_result(fmt::format("[no lines in requested range (start={}, total={})]", start, total));
    co_return ok_result(read_window(lines, start, args.limit.value_or(default_window_lines), args.file_path));
}

} // namespace nimbrell::read
