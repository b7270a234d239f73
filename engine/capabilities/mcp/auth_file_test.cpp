/*
 * Tests the token file and the token endpoint reply: the exact text the writer produces and its
 * key order, the owner-only mode and the absence of a leftover temporary after saving, a
 * cross-check of the saved file with Python's tomllib, and round trips of names and values that
 * need quoting or escaping. It also covers the defaults and array form the reader accepts, and the
 * wording and position of errors. Each error table also asserts that no string value seeded with
 * "sk-" shows up in a message.
 */
#include "engine/capabilities/mcp/auth_file.hpp"

#include "base/io/atomic_file.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace nimbrell::mcp {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;

// What python3's tomllib reads from `path`, as JSON with the document's key order kept.
std::string python_tomllib(fs::path const& path) {
    // The script prints tomllib's result through json.dumps with compact separators; Python dicts
    // keep insertion order, so the JSON lists keys in the order the file does.
    std::string out = korvane::testing::run_python(
        "import json, sys, tomllib\n"
        "with open(sys.argv[1], \"rb\") as f:\n"
        "    print(json.dumps(tomllib.load(f), ensure_ascii=False, separators=(\",\", \":\")))\n",
        {path.string()}, true);
    // print ends with one line feed, which is dropped so the result compares directly with
    // literals.
    if (out.ends_with('\n')) out.pop_back();
    return out;
}

// Only the permission, setuid, setgid and sticky bits are kept, so the result compares directly
// with a file mode constant; a failed stat is recorded as a test failure and leaves the zeroed
// struct, giving 0.
mode_t mode_of(fs::path const& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Folds success and failure into one string so error tables compare a single value, with a marker
// text when the read unexpectedly succeeds.
std::string auth_error(std::string_view text) {
    auto const read = McpAuthFile::from_toml_text(text);
    return read ? "(read without error)" : read.error().text();
}

// "minimal" sets only its access token so every default shows when written, while "full" sets
// every field; byte-wise map order writes "full" first.
McpAuthFile two_tokens() {
    McpAuthFile file;
    file.servers["minimal"].access_token = "at-2";
    file.servers["full"] = McpOAuthToken{
        .provider = "github",
        .issuer = "https://id.test",
        .token_type = "bearer",
        .access_token = "at-1",
        .refresh_token = "rt-1",
        .expires_at = 1700000000,
        .scopes = {"repo", "read:org"},
        .resource = "https://api.test",
        .client_id = "cid",
        .client_secret_env = "GH_SECRET",
        .token_endpoint = "https://id.test/token",
    };
    return file;
}

// The minimal token shows the four keys written even at their defaults (empty provider, "Bearer",
// its access token, an empty scope array), and a file with no tokens still writes its "[servers]"
// header.
TEST(McpAuthFile, WritesKeysInTheFileOrderAndLeavesOutAbsentOnes) {
    EXPECT_EQ(two_tokens().to_toml_text(), R"([servers]

[servers.full]
provider = "github"
issuer = "https://id.test"
token_type = "bearer"
access_token = "at-1"
refresh_token = "rt-1"
expires_at = 1700000000
scopes = ["repo", "read:org"]
resource = "https://api.test"
client_id = "cid"
client_secret_env = "GH_SECRET"
token_endpoint = "https://id.test/token"

[servers.minimal]
provider = ""
token_type = "Bearer"
access_token = "at-2"
scopes = []
)");
    EXPECT_EQ(McpAuthFile{}.to_toml_text(), "[servers]\n");
}

// Saves over a file created with the default mode, then checks that the mode became the secret one
// and that no "mcp_auth.toml.tmp" is left beside it.
TEST(McpAuthFile, SavedFileIsPrivateAtomicAndReadByTomllib) {
    TempDir dir;
    auto const path = dir / "mcp_auth.toml";
    // An older file readable by others is replaced by one that is not.
    ASSERT_TRUE(korvane::io::write_file_atomic(path, "[servers]\n", korvane::io::default_file_mode));
    ASSERT_TRUE(save_auth_file(path, two_tokens()));
    EXPECT_EQ(mode_of(path), korvane::io::secret_file_mode);
    EXPECT_FALSE(fs::exists(dir / "mcp_auth.toml.tmp"));

    // tomllib reading the same tokens in the same key order shows the output is standard TOML, not
    // only text this module's reader accepts.
    EXPECT_EQ(python_tomllib(path),
              R"({"servers":{"full":{"provider":"github","issuer":"https://id.test","token_type":"bearer",)"
              R"("access_token":"at-1","refresh_token":"rt-1","expires_at":1700000000,"scopes":["repo","read:org"],)"
              R"("resource":"https://api.test","client_id":"cid","client_secret_env":"GH_SECRET",)"
              R"("token_endpoint":"https://id.test/token"},)"
              R"("minimal":{"provider":"","token_type":"Bearer","access_token":"at-2","scopes":[]}}})");

    // Loading must give back exactly the tokens that were saved.
    auto const loaded = load_auth_file(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, two_tokens());
}

// The shared value holds a quote, a backslash, each short escape, raw control bytes, DEL, CJK, an
// emoji and U+2028; the names need quoting for a space, a dot, emptiness, a bracket or non-ASCII
// letters, while "bare_Name-1" can stand bare.
TEST(McpAuthFile, AwkwardNamesAndTextsSurviveTheRoundTrip) {
    McpAuthFile file;
    std::string const awkward = std::string("q\"b\\s\t\n\r\b\f") + '\x01' + '\x1f' + '\x7f' + " 中文 😀 \u2028";
    for (std::string const name : {"my server", "a.b", "", "中文、", "café", "Привет", "x]y", "bare_Name-1"}) {
        auto& token = file.servers[name];
        token.access_token = awkward;
        token.scopes = {awkward, ""};
    }
    file.servers["bare_Name-1"].expires_at = 0;
    file.servers["a.b"].expires_at = UINT64_MAX; // past TOML's integers: written as the largest one

    TempDir dir;
    auto const path = dir / "mcp_auth.toml";
    ASSERT_TRUE(save_auth_file(path, file));
    std::string const python = python_tomllib(path);
    EXPECT_TRUE(python.starts_with(R"({"servers":{)")) << python;
    EXPECT_NE(python.find(R"("a.b":{"provider":"","token_type":"Bearer","access_token":"q\"b\\s\t\n\r\b\f\u0001\u001f)"
                          "\x7f 中文 😀 \u2028\",\"expires_at\":9223372036854775807,"),
              std::string::npos)
        << python;
    // The empty name must come out as an empty quoted key.
    EXPECT_NE(python.find(R"("":{)"), std::string::npos) << python;
    EXPECT_NE(python.find(R"("bare_Name-1":{"provider":"","token_type":"Bearer")"), std::string::npos) << python;

    auto const loaded = load_auth_file(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    auto expected = file;
    // The round trip is exact but for the clamped expiry, so the expectation takes the value that
    // was written.
    expected.servers["a.b"].expires_at = 9223372036854775807u;
    EXPECT_EQ(*loaded, expected);
}

// The text has an unknown top-level key, an unknown key holding an inline table, explicit
// sub-tables, and a "[servers]" table defined after its sub-tables that adds one array-form and
// one inline-table token.
TEST(McpAuthFile, ReadsDefaultsUnknownKeysAndTheArrayForm) {
    auto const read = McpAuthFile::from_toml_text(R"(
version = 3
[servers.a]
access_token = "at"
note = { anything = [1, 2.5, true] }

[servers.b]
provider = "p"
token_type = "mac"
access_token = "at-b"
expires_at = 0
scopes = []

[servers]
c = ["p", "iss", "Bearer", "at-c", "rt", 17, ["s"]]
d = { access_token = "at-d", scopes = ["x", "y"] }
)");
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->servers.size(), 4u);
    McpOAuthToken only_access;
    only_access.access_token = "at";
    EXPECT_EQ(read->servers.at("a"), only_access);
    EXPECT_EQ(read->servers.at("a").token_type, "Bearer");
    EXPECT_EQ(read->servers.at("b").token_type, "mac");
    EXPECT_EQ(read->servers.at("b").expires_at, 0u);
    // The array gives values by field position: provider, issuer, token type, access token,
    // refresh token, expiry, scopes; the four trailing fields, left out, stay absent.
    auto const& c = read->servers.at("c");
    EXPECT_EQ(c.issuer, "iss");
    EXPECT_EQ(c.access_token, "at-c");
    EXPECT_EQ(c.refresh_token, "rt");
    EXPECT_EQ(c.expires_at, 17u);
    EXPECT_EQ(c.scopes, std::vector<std::string>{"s"});
    EXPECT_FALSE(c.resource);
    EXPECT_EQ(read->servers.at("d").scopes, (std::vector<std::string>{"x", "y"}));

    // A document holding only a comment has no servers table and reads as no tokens.
    auto const empty = McpAuthFile::from_toml_text("# nothing yet\n");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->servers.empty());

    // Written back, a token with only its access token lists the four keys that are always there.
    McpAuthFile minimal;
    minimal.servers["a"] = read->servers.at("a");
    EXPECT_EQ(
        minimal.to_toml_text(),
        "[servers]\n\n[servers.a]\nprovider = \"\"\ntoken_type = \"Bearer\"\naccess_token = \"at\"\nscopes = []\n");
}

// Numbers and booleans are quoted in messages, but a string is named only as "string"; the TOML
// parser's own errors quote key names and single characters. Positions point at the value:
// "expires_at = " is 13 characters, so its value starts at column 14. A three-element array falls
// short of the 11 fields the message counts, and twelve elements is one too many.
TEST(McpAuthFile, ErrorsNameTheProblemButNeverAStringValue) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    Case const cases[] = {
        {"[servers.a]\nprovider = \"p\"\n", "missing field `access_token` at line 1 column 1"},
        {"[servers.a]\naccess_token = \"sk-1\"\nexpires_at = -1\n",
         "invalid value: integer `-1`, expected u64 at line 3 column 14"},
        {"[servers.a]\naccess_token = \"sk-1\"\nexpires_at = 1.5\n",
         "invalid type: floating point `1.5`, expected u64 at line 3 column 14"},
        {"[servers.a]\naccess_token = \"sk-1\"\nexpires_at = \"sk-2\"\n",
         "invalid type: string, expected u64 at line 3 column 14"},
        {"[servers.a]\naccess_token = \"sk-1\"\nexpires_at = 2024-01-01T00:00:00Z\n",
         "invalid type: datetime, expected u64 at line 3 column 14"},
        {"[servers.a]\naccess_token = 5\n", "invalid type: integer `5`, expected a string at line 2 column 16"},
        {"[servers.a]\naccess_token = [\"sk-1\"]\n", "invalid type: sequence, expected a string at line 2 column 16"},
        {"[servers.a]\naccess_token = \"sk-1\"\nscopes = \"sk-2\"\n",
         "invalid type: string, expected a sequence at line 3 column 10"},
        {"[servers.a]\naccess_token = \"sk-1\"\nscopes = [\"a\", 1]\n",
         "invalid type: integer `1`, expected a string at line 3 column 16"},
        {"[servers.a]\naccess_token = \"sk-1\"\naccess_token = \"sk-2\"\n",
         "Error while parsing key-value pair: cannot redefine existing string 'access_token' at line 3 column 16"},
        {"[servers]\n[servers]\n",
         "Error while parsing table header: cannot redefine existing table 'servers' at line 2 column 1"},
        {"[servers.a]\naccess_token = sk-1\n",
         "Error while parsing value: could not determine value type at line 2 column 16"},
        {"[#]\n", "Error while parsing key: expected bare key starting character or string delimiter, saw '#' at line "
                  "1 column 2"},
        {std::string_view("[\0]\n", 4), "Error while parsing key: expected bare key starting character or string "
                                        "delimiter, saw '\\u0000' at line 1 column 2"},
        {"\u01cc = 1\n", "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\u01cc' "
                         "at line 1 column 1"},
        {"[servers.a]\naccess_token = \"sk-1\" \u00e9\n",
         "Error while parsing key-value pair: expected a comment or whitespace, saw '\u00e9' at line 2 column 23"},
        {"servers = \"sk-1\"\n", "invalid type: string, expected a map at line 1 column 11"},
        {"[servers]\na = \"sk-1\"\n", "invalid type: string, expected struct McpOAuthToken at line 2 column 5"},
        {"[servers]\na = true\n", "invalid type: boolean `true`, expected struct McpOAuthToken at line 2 column 5"},
        {"[servers]\na = [\"p\", \"i\", \"t\"]\n",
         "invalid length 3, expected struct McpOAuthToken with 11 elements at line 2 column 5"},
        {"[servers]\na = [\"\", \"\", \"\", \"sk\", \"\", 1, [], \"\", \"\", \"\", \"\", \"\"]\n",
         "invalid length 12, expected fewer elements in array at line 2 column 5"},
        {"[servers]\na = [\"p\", 5]\n", "invalid type: integer `5`, expected a string at line 2 column 11"},
    };
    // Every string value the cases could leak begins with "sk-", so its absence from each message
    // shows that no string value is quoted.
    for (auto const& c : cases) {
        std::string const error = auth_error(c.text);
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(error.find("sk-"), std::string::npos) << error;
    }
}

// A missing file reads as no tokens, a file that fails to parse gives "Invalid <path>" with the
// parse error as cause, and a directory fails to read with its path in the message and no cause.
TEST(McpAuthFile, LoadingReportsMissingUnreadableAndInvalidFiles) {
    TempDir dir;
    auto const missing = load_auth_file(dir / "mcp_auth.toml");
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_TRUE(missing->servers.empty());

    auto const path = dir / "mcp_auth.toml";
    // The file holds a refresh token but no access token, so it parses as TOML and fails as a
    // token.
    ASSERT_TRUE(korvane::io::write_file_atomic(path, "[servers.a]\nrefresh_token = \"sk-refresh\"\n",
                                               korvane::io::secret_file_mode));
    auto const invalid = load_auth_file(path);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message, "Invalid " + path.string());
    EXPECT_EQ(invalid.error().cause, "missing field `access_token` at line 1 column 1");
    EXPECT_EQ(invalid.error().text(), "Invalid " + path.string() + ": missing field `access_token` at line 1 column 1");

    fs::create_directory(dir / "folder.toml");
    auto const unreadable = load_auth_file(dir / "folder.toml");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().cause.empty());
    EXPECT_NE(unreadable.error().message.find((dir / "folder.toml").string()), std::string::npos)
        << unreadable.error().message;
}

// Builds the record positionally, in field order, so each expectation fits on one line.
TokenResponse response(std::string access, std::optional<std::string> refresh, std::optional<std::string> type,
                       std::optional<std::int64_t> expires_in, std::string scope) {
    return TokenResponse{std::move(access), std::move(refresh), std::move(type), expires_in, std::move(scope)};
}

// refresh_token null reads as absent, the unknown id_token object is ignored, a negative
// expires_in is kept, and the array form gives fields by position, with the missing scope read as
// empty.
TEST(TokenResponse, ReadsTheEndpointsReply) {
    auto const minimal = json_forms::read_token_response(R"({"access_token":"at"})");
    ASSERT_TRUE(minimal) << minimal.error().text();
    EXPECT_EQ(*minimal, response("at", std::nullopt, std::nullopt, std::nullopt, ""));

    auto const full = json_forms::read_token_response(
        R"({"access_token":"at","refresh_token":null,"token_type":"bearer","expires_in":-5,"scope":"a b","id_token":{"x":1}})");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(*full, response("at", std::nullopt, "bearer", -5, "a b"));

    auto const array = json_forms::read_token_response(R"(["at","rt",null,3600])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(*array, response("at", "rt", std::nullopt, 3600, ""));

    struct Case {
        std::string text;
        std::string_view error;
    };
    // Unlike refresh_token, a null access_token or scope is refused; 9223372036854775808 is one
    // past the largest i64. A six-element array fails as trailing characters, not as a length
    // error. In the recursion case 34 characters precede the 127 brackets, so column 161 is the
    // last bracket.
    Case const cases[] = {
        {"{}", "missing field `access_token` at line 1 column 2"},
        {R"({"access_token":null})", "invalid type: null, expected a string at line 1 column 20"},
        {R"({"access_token":"sk-1","scope":null})", "invalid type: null, expected a string at line 1 column 35"},
        {R"({"access_token":"sk-1","expires_in":"3600"})", "invalid type: string, expected i64 at line 1 column 42"},
        {R"({"access_token":"sk-1","expires_in":3600.0})",
         "invalid type: floating point `3600.0`, expected i64 at line 1 column 42"},
        {R"({"access_token":"sk-1","expires_in":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 55"},
        {R"({"access_token":"sk-1","access_token":"sk-2"})", "duplicate field `access_token` at line 1 column 37"},
        {"[]", "invalid length 0, expected struct TokenResponse with 5 elements at line 1 column 2"},
        {R"(["sk-1",null,null,null,"",0])", "trailing characters at line 1 column 27"},
        {R"("sk-1")", "invalid type: string, expected struct TokenResponse at line 1 column 6"},
        {R"({"access_token":"sk-1"} x)", "trailing characters at line 1 column 25"},
        {R"({"access_token":"sk-1","id_token":)" + std::string(127, '[') + "}",
         "recursion limit exceeded at line 1 column 161"},
    };
    // As for the token file, no message may contain any of the "sk-" values.
    for (auto const& c : cases) {
        auto const read = json_forms::read_token_response(c.text);
        std::string const error = read ? "(read without error)" : read.error().text();
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(error.find("sk-"), std::string::npos) << error;
    }
}

} // namespace
} // namespace nimbrell::mcp
