/*
 * Tests the operation names as the tools' argument records read them: exact lookup by name, the
 * two accepted value forms, every refusal with its full message and place, the positional array
 * form, and reading from an already parsed value. LspArgs and DiagnosticsArgs mirror the two
 * tools' keys, so the operation is always read in the context of a whole record. Errors are
 * compared as complete texts, line and column included.
 */
#include "engine/capabilities/codeintel/operation_names.hpp"

#include "base/json/reader.hpp"
#include "base/json/text_scanner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrell::codeintel {
namespace {

namespace json = korvane::json;

// Records keyed as the two tools' arguments are, with the operation read by its own kind; the
// other fields' types are the tools' business and only stand in here.
struct LspArgs {
    LspOperation operation = LspOperation::Definition;
    std::string file_path;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> character;
    std::optional<std::string> severity;
};

// Keys come from kLspToolArgKeys so this record follows the shared key order; only the operation
// uses its own kind, the other fields their types' default kinds.
json::Record<LspArgs> const& json_record(std::type_identity<LspArgs>) {
    static json::Record<LspArgs> const record{
        "Args",
        {
            json::field(kLspToolArgKeys[0], &LspArgs::operation, lsp_operation_kind()),
            json::field(kLspToolArgKeys[1], &LspArgs::file_path),
            json::field(kLspToolArgKeys[2], &LspArgs::line),
            json::field(kLspToolArgKeys[3], &LspArgs::character),
            json::field(kLspToolArgKeys[4], &LspArgs::severity),
        }};
    return record;
}

// Has no operation field, so an "operation" key in its text is unknown and skipped.
struct DiagnosticsArgs {
    std::string file_path;
    std::optional<std::string> severity;
};

json::Record<DiagnosticsArgs> const& json_record(std::type_identity<DiagnosticsArgs>) {
    static json::Record<DiagnosticsArgs> const record{
        "Args",
        {
            json::field(kDiagnosticsArgKeys[0], &DiagnosticsArgs::file_path),
            json::field(kDiagnosticsArgKeys[1], &DiagnosticsArgs::severity),
        }};
    return record;
}

// The fixed tail of every unknown-variant message; each expectation puts "unknown variant
// `<name>`" before it.
constexpr std::string_view unknown_tail = ", expected one of `definition`, `references`, `hover`, `diagnostics`";

TEST(LspOperationNames, MatchExactly) {
    for (std::size_t i = 0; i < kLspOperationNames.size(); ++i) {
        auto const op = lsp_operation_from_name(kLspOperationNames[i]);
        ASSERT_TRUE(op);
        EXPECT_EQ(static_cast<std::size_t>(*op), i);
        EXPECT_EQ(lsp_operation_name(*op), kLspOperationNames[i]);
    }
    // Matching is case-sensitive, so "Hover" is refused, and the empty name shows as empty
    // backticks.
    EXPECT_EQ(lsp_operation_from_name("Hover").error(), "unknown variant `Hover`" + std::string(unknown_tail));
    EXPECT_EQ(lsp_operation_from_name("").error(), "unknown variant ``" + std::string(unknown_tail));
}

TEST(LspOperationText, ReadsTheNameOrTheSingleKeyObject) {
    struct Case {
        std::string_view operation;
        LspOperation expected;
    };
    Case const cases[] = {
        {R"("hover")", LspOperation::Hover},
        {R"({"hover":null})", LspOperation::Hover},
        {" { \n \"hover\" \t: null \r\n } ", LspOperation::Hover},
        {R"("h\u006fver")", LspOperation::Hover},
        {R"({"\u0064iagnostics":null})", LspOperation::Diagnostics},
        {R"("definition")", LspOperation::Definition},
        {R"("references")", LspOperation::References},
    };
    for (auto const& c : cases) {
        std::string const text = R"({"operation":)" + std::string(c.operation) + R"(,"file_path":"a.rs"})";
        auto const r = json::read_text<LspArgs>(text);
        ASSERT_TRUE(r) << text << ": " << r.error().text();
        EXPECT_EQ(r->operation, c.expected) << text;
        EXPECT_EQ(r->file_path, "a.rs");
    }

    // Directly on a scanner: the place is left just after the value.
    json::TextScanner s(R"( {"references" : null} , "rest")");
    auto const op = lsp_operation_from_json_text(s);
    ASSERT_TRUE(op) << op.error().text();
    EXPECT_EQ(*op, LspOperation::References);
    // skip_whitespace gives the next non-space byte; the comma shows the closing brace was
    // consumed and nothing after it.
    EXPECT_EQ(s.skip_whitespace(), ',');

    json::TextScanner bad(R"("Hover")");
    auto const refused = lsp_operation_from_json_text(bad);
    ASSERT_FALSE(refused);
    // Column 7 is the closing quote of "Hover": an unknown name is placed at the end of the name.
    EXPECT_EQ(refused.error().text(), "unknown variant `Hover`" + std::string(unknown_tail) + " at line 1 column 7");
}

TEST(LspOperationText, RefusalsAndWhereTheyArePlaced) {
    struct Case {
        std::string text;
        std::string error;
    };
    std::string const unknown = std::string(unknown_tail);
    // Columns are 1-based on their line; the operation value starts at column 14. An unknown name
    // is reported at its closing quote: in {"operation":{"rename":null}} the key spans columns 15
    // to 22. Any other value is reported at its first byte. A wrong unit value is reported at its
    // last byte, as with true at columns 23 to 26.
    Case const cases[] = {
        // The name decides first; nothing after it is read.
        {R"({"operation":"rename","file_path":"a"})", "unknown variant `rename`" + unknown + " at line 1 column 21"},
        {R"({"operation":"HOVER"})", "unknown variant `HOVER`" + unknown + " at line 1 column 20"},
        {R"({"operation":"Hover"})", "unknown variant `Hover`" + unknown + " at line 1 column 20"},
        {R"({"operation":""})", "unknown variant ``" + unknown + " at line 1 column 15"},
        {R"({"operation":{"rename":null}})", "unknown variant `rename`" + unknown + " at line 1 column 22"},
        {R"({"operation":{"rename":5}})", "unknown variant `rename`" + unknown + " at line 1 column 22"},
        {R"({"operation":{"rename")", "unknown variant `rename`" + unknown + " at line 1 column 22"},
        // Other values are refused at their first byte, without an invalid-type message.
        {R"({"operation":null})", "expected value at line 1 column 14"},
        {R"({"operation":2})", "expected value at line 1 column 14"},
        {R"({"operation":-1})", "expected value at line 1 column 14"},
        {R"({"operation":true})", "expected value at line 1 column 14"},
        {R"({"operation":["hover"]})", "expected value at line 1 column 14"},
        {"{\"operation\":\n  false}", "expected value at line 2 column 3"},
        // The object form.
        {R"({"operation":{}})", "expected value at line 1 column 15"},
        {R"({"operation":{ }})", "expected value at line 1 column 16"},
        {R"({"operation":{"hover":null,"x":null}})", "expected value at line 1 column 26"},
        {R"({"operation":{"hover":null "x"}})", "expected value at line 1 column 27"},
        {R"({"operation":{1:null}})", "key must be a string at line 1 column 15"},
        {R"({"operation":{"hover" null}})", "expected `:` at line 1 column 23"},
        {R"({"operation":{"hover":true}})", "invalid type: boolean `true`, expected unit at line 1 column 26"},
        {R"({"operation":{"hover":false}})", "invalid type: boolean `false`, expected unit at line 1 column 27"},
        {R"({"operation":{"hover":{}}})", "invalid type: map, expected unit at line 1 column 22"},
        {R"({"operation":{"hover":[]}})", "invalid type: sequence, expected unit at line 1 column 22"},
        {R"({"operation":{"hover":3.0}})", "invalid type: floating point `3.0`, expected unit at line 1 column 25"},
        {R"({"operation":{"hover":"x"}})", "invalid type: string \"x\", expected unit at line 1 column 25"},
        {R"({"operation":{"hover":nil}})", "expected ident at line 1 column 24"},
        // Where the text ends.
        {R"({"operation":)", "EOF while parsing a value at line 1 column 13"},
        {R"({"operation":{)", "EOF while parsing an object at line 1 column 14"},
        {R"({"operation":{"hover")", "EOF while parsing an object at line 1 column 21"},
        {R"({"operation":{"hover":)", "EOF while parsing a value at line 1 column 22"},
        {R"({"operation":{"hover":null)", "EOF while parsing an object at line 1 column 26"},
        // Malformed names are the JSON reader's own errors.
        {R"({"operation":"ho\ver"})", "invalid escape at line 1 column 18"},
        {R"({"operation":"hover)", "EOF while parsing a string at line 1 column 19"},
    };
    // Each text is read as a whole record, so the message is the record reader's final error with
    // its place appended.
    for (auto const& c : cases) {
        auto const r = json::read_text<LspArgs>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
}

TEST(LspOperationText, RecordsReadTheirKeysInOrder) {
    // The array form starts with the operation, in either form.
    auto const array = json::read_text<LspArgs>(R"(["hover","a.rs",3,7,"error"])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->operation, LspOperation::Hover);
    EXPECT_EQ(array->file_path, "a.rs");
    EXPECT_EQ(array->line, 3u);
    EXPECT_EQ(array->character, 7u);
    EXPECT_EQ(array->severity, "error");
    auto const object_first = json::read_text<LspArgs>(R"([{"definition":null},"b.rs"])");
    ASSERT_TRUE(object_first) << object_first.error().text();
    EXPECT_EQ(object_first->operation, LspOperation::Definition);
    // A null in the operation slot is refused at column 2, its own first byte, as in the object
    // form.
    EXPECT_EQ(json::read_text<LspArgs>(R"([null,"b.rs"])").error().text(), "expected value at line 1 column 2");

    // A key spelt in another case is unknown: skipped, and the real key is then missing.
    EXPECT_EQ(json::read_text<LspArgs>(R"({"Operation":"hover","file_path":"a"})").error().text(),
              "missing field `operation` at line 1 column 37");
    // A repeated key is refused at column 32, the closing quote of the second "operation".
    EXPECT_EQ(json::read_text<LspArgs>(R"({"operation":"hover","operation":"hover"})").error().text(),
              "duplicate field `operation` at line 1 column 32");

    // Keys the record does not declare are skipped whatever their values; that includes operation,
    // line, character and "filePath", which differs from "file_path" in case. The missing severity
    // stays empty.
    auto const diagnostics = json::read_text<DiagnosticsArgs>(
        R"({"operation":{"rename":[1,{}]},"file_path":"a.rs","line":"x","character":[],"filePath":1})");
    ASSERT_TRUE(diagnostics) << diagnostics.error().text();
    EXPECT_EQ(diagnostics->file_path, "a.rs");
    EXPECT_EQ(diagnostics->severity, std::nullopt);

    // The same record from a parsed value takes the same two forms.
    auto const from_value =
        json::read_value<LspArgs>(json::Value::parse(R"({"operation":{"hover":null},"file_path":"a"})"));
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(from_value->operation, LspOperation::Hover);
    // An error from a parsed value has no place: the message ends with the tail, with no line or
    // column.
    EXPECT_EQ(json::read_value<LspArgs>(json::Value::parse(R"({"operation":"rename","file_path":"a"})")).error().text(),
              "unknown variant `rename`" + std::string(unknown_tail));
}

} // namespace
} // namespace nimbrell::codeintel
