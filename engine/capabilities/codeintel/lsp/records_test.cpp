/*
 * Table-driven tests for the LSP helpers: reading diagnostics and locations, converting file URIs,
 * converting positions and negotiating their encoding, the default server table and language ids,
 * and message framing. Each case array pairs an input with the exact expected output or error
 * text. Each loop streams the failing input into its message, so a new edge case is one more array
 * row. The framing test feeds its stream in 7-byte pieces to check that messages split across
 * reads are put back together.
 */
#include "engine/capabilities/codeintel/lsp/records.hpp"

#include <gtest/gtest.h>

#include "engine/capabilities/codeintel/lsp/jsonrpc.hpp"
#include "engine/capabilities/codeintel/lsp/position.hpp"
#include "engine/capabilities/codeintel/lsp/server_table.hpp"
#include "engine/capabilities/codeintel/lsp/uri.hpp"

namespace nimbrell {
namespace {

using korvane::json::Value;

// Renders the parsed diagnostic as its printed line, or "(none)" when the reader rejects it, so
// every case compares one string.
std::string line_of(char const* json) {
    auto d = lsp_json::diagnostic_from_json(Value::parse(json), "src/main.rs");
    return d ? diagnostics::format_diagnostic_line(*d) : "(none)";
}

TEST(LspRecords, DiagnosticsReadLenientlyAndPrintOnOneLine) {
    struct Case {
        char const* json;
        char const* line;
    };
    // Covers a full diagnostic and the severity defaults: missing, 0, above 3, negative and
    // fractional. Also covers numeric and boolean codes and the 32-bit limit at 4294967294 versus
    // 4294967295. The rejected rows have a negative or fractional line, a range without a start,
    // no range, and a non-object item.
    Case const cases[] = {
        {R"({"range":{"start":{"line":2,"character":4}},"severity":1,"code":"E0425","message":"cannot find value",)"
         R"("source":"rustc"})",
         "src/main.rs:3:5 [ERROR] E0425 cannot find value (rustc)"},
        {R"({"range":{"start":{"line":0,"character":0}},"message":"m"})", "src/main.rs:1:1 [ERROR] m"},
        {R"({"range":{"start":{"line":0,"character":0}},"severity":0,"message":"m"})", "src/main.rs:1:1 [HINT] m"},
        {R"({"range":{"start":{"line":0,"character":0}},"severity":7,"message":"m"})", "src/main.rs:1:1 [HINT] m"},
        {R"({"range":{"start":{"line":0,"character":0}},"severity":-2,"message":"m"})", "src/main.rs:1:1 [ERROR] m"},
        {R"({"range":{"start":{"line":0,"character":0}},"severity":2.5,"message":"m"})", "src/main.rs:1:1 [ERROR] m"},
        {R"({"range":{"start":{"line":0,"character":0}},"severity":3,"code":2304,"message":"m"})",
         "src/main.rs:1:1 [INFO] 2304 m"},
        {R"({"range":{"start":{"line":0,"character":0}},"severity":2,"code":true})", "src/main.rs:1:1 [WARN] "},
        {R"({"range":{"start":{"line":4294967294,"character":0}},"message":"m"})",
         "src/main.rs:4294967295:1 [ERROR] m"},
        {R"({"range":{"start":{"line":4294967295,"character":0}},"message":"m"})", "(none)"},
        {R"({"range":{"start":{"line":-1,"character":0}},"message":"m"})", "(none)"},
        {R"({"range":{"start":{"line":1.5,"character":0}},"message":"m"})", "(none)"},
        {R"({"range":{"end":{"line":1,"character":0}},"message":"m"})", "(none)"},
        {R"({"message":"m"})", "(none)"},
        {R"([1])", "(none)"},
    };
    for (Case const& c : cases) EXPECT_EQ(line_of(c.json), c.line) << c.json;

    // The end is read apart from the start: its negative character is dropped while its line still
    // becomes 4.
    auto ranged = lsp_json::diagnostic_from_json(
        Value::parse(R"({"range":{"start":{"line":1,"character":2},"end":{"line":3,"character":-1}}})"), "p");
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->end_line, 4u);
    EXPECT_EQ(ranged->end_column, std::nullopt);
}

TEST(LspRecords, LocationsAndHoverItems) {
    struct Case {
        char const* json;
        std::optional<LspLocation> location;
    };
    // Rows check a plain Location, a LocationLink with only targetRange, and targetSelectionRange
    // taking precedence. They also check a non-string uri blocking the targetUri fallback, a
    // non-file scheme, a percent-escaped space decoded in the path, and a missing range.
    Case const cases[] = {
        {R"({"uri":"file:///w/src/a.rs","range":{"start":{"line":9,"character":4}}})",
         LspLocation{"/w/src/a.rs", 10, 5}},
        {R"({"targetUri":"file:///w/b.ts","targetRange":{"start":{"line":1,"character":0}}})",
         LspLocation{"/w/b.ts", 2, 1}},
        {R"({"targetUri":"file:///w/b.ts","targetRange":{"start":{"line":1,"character":0}},)"
         R"("targetSelectionRange":{"start":{"line":5,"character":6}}})",
         LspLocation{"/w/b.ts", 6, 7}},
        {R"({"uri":7,"targetUri":"file:///w/b.ts","range":{"start":{"line":1,"character":0}}})", std::nullopt},
        {R"({"uri":"untitled:Untitled-1","range":{"start":{"line":1,"character":0}}})", std::nullopt},
        {R"({"uri":"file:///w/c%20d.py","range":{"start":{"line":0,"character":0}}})", LspLocation{"/w/c d.py", 1, 1}},
        {R"({"uri":"file:///w/a.rs"})", std::nullopt},
    };
    for (Case const& c : cases) EXPECT_EQ(lsp_json::location_from_json(Value::parse(c.json)), c.location) << c.json;

    // The middle element lacks a range, so two locations come back. A null reply gives none and a
    // single object gives one.
    auto const three = Value::parse(R"([{"uri":"file:///a","range":{"start":{"line":0,"character":0}}},
        {"uri":"file:///b"},{"uri":"file:///c","range":{"start":{"line":2,"character":3}}}])");
    EXPECT_EQ(lsp_tool::locations_from_reply(three), (std::vector<LspLocation>{{"/a", 1, 1}, {"/c", 3, 4}}));
    EXPECT_TRUE(lsp_tool::locations_from_reply(Value()).empty());
    EXPECT_EQ(lsp_tool::locations_from_reply(three[0]).size(), 1u);

    // Hover accepts a bare string or an object's string value, but not a numeric value.
    EXPECT_EQ(lsp_json::hover_text(Value("text")), "text");
    EXPECT_EQ(lsp_json::hover_text(Value::parse(R"({"kind":"markdown","value":"v"})")), "v");
    EXPECT_EQ(lsp_json::hover_text(Value::parse(R"({"value":3})")), std::nullopt);
}

TEST(LspRecords, FileUrisRoundTripAndRefuseOtherForms) {
    // Paths with spaces, non-ASCII letters, #, ?, % and other punctuation must round-trip. The URI
    // must hold no raw space, # or ?, since in a URI those end or break the path part.
    for (char const* path : {"/w/src/main.rs", "/w/a b/ü#?%.py", "/", "/w/semi;colon/@x+y=z"}) {
        auto uri = lsp_client::file_path_to_uri(path);
        ASSERT_TRUE(uri) << path;
        EXPECT_EQ(uri->find_first_of(" #?"), std::string::npos) << *uri;
        EXPECT_EQ(lsp_client::uri_to_file_path(*uri), std::filesystem::path(path)) << *uri;
    }
    EXPECT_EQ(*lsp_client::file_path_to_uri("/w/a b.rs"), "file:///w/a%20b.rs");
    EXPECT_EQ(lsp_client::file_path_to_uri("src/a.rs").error(), "not an absolute path: src/a.rs");
    // A localhost authority and an upper-case scheme are accepted. Other hosts, other schemes, a
    // bare "file:" and an escaped NUL byte are refused.
    EXPECT_EQ(lsp_client::uri_to_file_path("file://localhost/w/x"), std::filesystem::path("/w/x"));
    EXPECT_EQ(lsp_client::uri_to_file_path("FILE:///w/x"), std::filesystem::path("/w/x"));
    for (char const* uri : {"untitled:1", "file://server/share/x", "https://a/b", "file:", "file:///a%00b"})
        EXPECT_EQ(lsp_client::uri_to_file_path(uri), std::nullopt) << uri;
}

TEST(LspPositions, OneBasedCharactersBecomeServerOffsets) {
    using E = PositionEncoding;
    struct Case {
        std::string_view text;
        std::uint32_t line, character;
        E encoding;
        std::variant<LspPosition, std::string> expected;
    };
    std::string const astral = "\xF0\x9F\x98\x80x\n"; // U+1F600 then x
    std::string const accented = "\xC3\xA9x\n";       // é then x
    // Rows cover zero line and zero column, the line after a trailing newline, empty text, and the
    // column one past a CRLF line's end. They also test one code point above U+FFFF and one below
    // it in all three units; é counts 1 in UTF-16 and UTF-32 but 2 in UTF-8.
    Case const cases[] = {
        {"abc", 0, 0, E::Utf16, "line must be one-based"},
        {"abc", 1, 0, E::Utf16, "character must be one-based"},
        {"a\nb\nc", 3, 1, E::Utf16, LspPosition{2, 0}},
        {"a\nb\nc", 4, 1, E::Utf16, "line 4 is outside the file"},
        {"a\nb\nc\n", 4, 1, E::Utf16, LspPosition{3, 0}},
        {"", 1, 1, E::Utf16, LspPosition{0, 0}},
        {"", 2, 1, E::Utf16, "line 2 is outside the file"},
        {"abc\r\nd", 1, 4, E::Utf16, LspPosition{0, 3}},
        {"abc\r\nd", 1, 5, E::Utf16, "character 5 is outside line 1"},
        {astral, 1, 2, E::Utf16, LspPosition{0, 2}},
        {astral, 1, 2, E::Utf8, LspPosition{0, 4}},
        {astral, 1, 2, E::Utf32, LspPosition{0, 1}},
        {accented, 1, 2, E::Utf16, LspPosition{0, 1}},
        {accented, 1, 2, E::Utf32, LspPosition{0, 1}},
        {accented, 1, 2, E::Utf8, LspPosition{0, 2}},
    };
    for (Case const& c : cases) {
        auto got = lsp_client::to_lsp_position(c.text, c.line, c.character, c.encoding);
        // Folds the result into the same variant as the expectation, so success rows and error
        // rows compare with one EXPECT_EQ.
        std::variant<LspPosition, std::string> actual =
            got ? std::variant<LspPosition, std::string>(*got) : std::variant<LspPosition, std::string>(got.error());
        EXPECT_EQ(actual, c.expected) << c.text << " " << c.line << ":" << c.character;
    }
    struct Announced {
        char const* result;
        E encoding;
    };
    // The name match is case-sensitive and a non-string value is ignored; both leave UTF-16.
    Announced const announced[] = {
        {R"({"capabilities":{"positionEncoding":"utf-32"}})", E::Utf32},
        {R"({"capabilities":{"positionEncoding":"utf-8"}})", E::Utf8},
        {R"({"capabilities":{"positionEncoding":"UTF-8"}})", E::Utf16},
        {R"({"capabilities":{"positionEncoding":"utf-16"}})", E::Utf16},
        {R"({"capabilities":{"positionEncoding":8}})", E::Utf16},
        {R"({"capabilities":{}})", E::Utf16},
    };
    for (auto const& a : announced) EXPECT_EQ(lsp_client::position_encoding(Value::parse(a.result)), a.encoding);
}

TEST(LspServerTable, DefaultRowsAndLanguageIds) {
    LanguageServerTable const table = lsp::default_server_table();
    // Seven rows; "cpp" has a language id but no server row.
    EXPECT_EQ(table.size(), 7u);
    EXPECT_EQ(table.at("tsx").root_markers, std::vector<std::string>{"tsconfig.json"});
    EXPECT_EQ(table.at("js").root_markers, std::vector<std::string>{"package.json"});
    EXPECT_EQ(table.at("go"), (LanguageServerSpec{"gopls", {"serve"}, {"go.mod"}}));
    EXPECT_FALSE(table.contains("cpp"));
    // Unlisted extensions come back unchanged, including "mts", "hxx", the empty string and
    // upper-case "RS".
    std::pair<char const*, char const*> const ids[] = {
        {"h", "c"},
        {"hpp", "cpp"},
        {"cjs", "javascript"},
        {"jsx", "javascriptreact"},
        {"tsx", "typescriptreact"},
        {"mts", "mts"},
        {"hxx", "hxx"},
        {"", ""},
        {"RS", "RS"},
        {"cs", "csharp"},
    };
    for (auto const& [ext, id] : ids) EXPECT_EQ(lsp::language_id_for_path(ext), id) << ext;
}

TEST(LspFraming, HeadersBodiesAndStops) {
    // An empty body still gets its header and the blank line.
    EXPECT_EQ(lsp_jsonrpc::frame_message(""), "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(lsp_jsonrpc::frame_message("{}"), "Content-Length: 2\r\n\r\n{}");
    struct Case {
        std::string stream;
        std::vector<std::string> bodies;
        std::optional<std::string> stop; // after the stream is finished
    };
    std::string const big(lsp_jsonrpc::kMaxBody, ' ');
    // Accepted: padding around the length, a leading +, bare \n line ends and a line of spaces
    // ending the headers. Of two lengths, the later one is used. Readers stop on a lower-case
    // header name, a second length that is not numeric, one byte over kMaxBody and a non-UTF-8
    // header line. Exactly kMaxBody passes, and a truncated body yields nothing.
    Case const cases[] = {
        {"Content-Length:   42  \r\n\r\n" + std::string(42, 'x'), {std::string(42, 'x')}, "LSP stream closed"},
        {"Content-Length: +2\n\n{}Content-Length: 1\r\nContent-Type: x\r\n\r\n1", {"{}", "1"}, "LSP stream closed"},
        {"content-length: 2\r\n\r\n{}", {}, "LSP message: no Content-Length"},
        {"Content-Length: 1\r\nContent-Length: 2\r\n\r\n{}", {"{}"}, "LSP stream closed"},
        {"Content-Length: 2\r\nContent-Length: 2x\r\n\r\n{}", {}, "LSP message: no Content-Length"},
        {"Content-Length: 2\r\n   \r\n{}", {"{}"}, "LSP stream closed"},
        {"Content-Length: 16777217\r\n\r\n", {}, "LSP message exceeds 16777216 bytes"},
        {"Content-Length: 16777216\r\n\r\n" + big, {big}, "LSP stream closed"},
        {"Content-Length: 5\r\n\r\nabc", {}, "LSP stream closed"},
        {"X-\xff: 1\r\nContent-Length: 2\r\n\r\n{}", {}, "LSP message: header line is not UTF-8"},
    };
    for (Case const& c : cases) {
        // Fed in small pieces, as a pipe may hand them over.
        lsp_jsonrpc::FrameReader reader;
        std::vector<std::string> bodies;
        // Seven-byte pieces split headers and bodies mid-token, and next is drained after every
        // piece as a reading loop would.
        for (std::size_t at = 0; at < c.stream.size(); at += 7) {
            reader.feed(std::string_view(c.stream).substr(at, 7));
            while (auto body = reader.next()) bodies.push_back(std::move(*body));
        }
        // finish marks the end of input, so stopped then reports why reading ended, including the
        // plain "LSP stream closed".
        reader.finish();
        EXPECT_EQ(bodies, c.bodies) << c.stream.substr(0, 60);
        EXPECT_EQ(reader.stopped(), c.stop) << c.stream.substr(0, 60);
    }
}

} // namespace
} // namespace nimbrell
