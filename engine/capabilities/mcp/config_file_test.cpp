/*
 * Tests the MCP configuration reader: that every field, spelling, default and null is read, that
 * errors give what went wrong and its line and column, and that errors never quote a string value.
 * Two helpers wrap McpConfigFile::from_json_text. One turns a read into a single comparable
 * string; the other pulls out the only server of a file.
 */
#include "engine/capabilities/mcp/config_file.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::mcp {
namespace {

// Returns a fixed marker on success, so a table case can expect either an error or a clean read in
// one string comparison (the "[]" case expects the marker).
std::string config_error(std::string_view text) {
    auto const read = McpConfigFile::from_json_text(text);
    return read ? "(read without error)" : read.error().text();
}

// On a failed read, or on any count of servers other than one, this returns a default entry, so
// the caller's field checks fail instead of reaching into an empty result.
McpServerEntry only_server(std::string_view text) {
    auto const read = McpConfigFile::from_json_text(text);
    // gtest evaluates the streamed message only when the expectation fails, so error() is only
    // taken from a failed read.
    EXPECT_TRUE(read) << text << ": " << read.error().text();
    if (!read || read->mcp_servers.size() != 1) return {};
    return read->mcp_servers.begin()->second;
}

TEST(McpConfigFile, ReadsEveryFieldOfAnEntry) {
    // Unknown keys sit at three levels ("extra", "timeoutMs", "other") to show that they are
    // skipped. The ${...} references show that values are kept as written.
    auto const read = McpConfigFile::from_json_text(R"({
      "mcpServers": {
        "web": {
          "type": "http", "url": "https://example.test/mcp/${TEAM}", "headers": {"X-B": "2", "X-A": "1"},
          "auth": {"type": "oauth", "provider": "p", "issuer": "https://id.test", "resource": "r",
                   "client_id": "${CLIENT_ID:-abc}", "client_secret_env": "WEB_SECRET", "scopes": ["a", "b"],
                   "bearer": null, "header": null, "extra": {"ignored": [1, 2]}},
          "timeout_ms": 0, "trust": true, "autoApprove": ["search", "mcp__web__fetch"], "timeoutMs": 5
        },
        "files": {"command": "~/bin/fs", "args": ["--root", "."], "env": {"TOKEN": "t"}, "disabled": true}
      },
      "other": {"ignored": true}
    })");
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->mcp_servers.size(), 2u);
    // std::map orders the names byte-wise, so "files" comes first although it was written second.
    EXPECT_EQ(read->mcp_servers.begin()->first, "files"); // ordered by name

    auto const& files = read->mcp_servers.at("files");
    EXPECT_TRUE(files.disabled);
    EXPECT_EQ(files.command, "~/bin/fs");
    EXPECT_EQ(files.args, (std::vector<std::string>{"--root", "."}));
    EXPECT_EQ(files.env, (std::map<std::string, std::string>{{"TOKEN", "t"}}));
    EXPECT_FALSE(files.url);
    EXPECT_FALSE(files.trust);
    EXPECT_TRUE(files.auto_approve.empty());
    // An absent timeout_ms stays empty, unlike the 0 that "web" gives explicitly.
    EXPECT_FALSE(files.timeout_ms);

    auto const& web = read->mcp_servers.at("web");
    EXPECT_EQ(web.type, "http");
    EXPECT_EQ(web.url, "https://example.test/mcp/${TEAM}"); // expansion is the loader's
    EXPECT_EQ(web.headers, (std::map<std::string, std::string>{{"X-A", "1"}, {"X-B", "2"}}));
    // A zero is kept as a present value. The 5 under the misspelt key never reaches this field.
    EXPECT_EQ(web.timeout_ms, 0u); // "timeoutMs" is an unknown key
    EXPECT_TRUE(web.trust);
    EXPECT_EQ(web.auto_approve, (std::vector<std::string>{"search", "mcp__web__fetch"}));
    ASSERT_TRUE(web.auth);
    // A null bearer and header compare equal to absent ones.
    EXPECT_EQ(*web.auth, (McpAuthEntry{.type = "oauth",
                                       .provider = "p",
                                       .issuer = "https://id.test",
                                       .resource = "r",
                                       .client_id = "${CLIENT_ID:-abc}",
                                       .client_secret_env = "WEB_SECRET",
                                       .scopes = {"a", "b"},
                                       .bearer = std::nullopt,
                                       .header = std::nullopt}));
}

TEST(McpConfigFile, SpellingsDefaultsAndNulls) {
    auto const empty = McpConfigFile::from_json_text("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->mcp_servers.empty());

    // "servers" reads the same servers as "mcpServers".
    EXPECT_EQ(only_server(R"({"servers":{"a":{"command":"x"}}})").command, "x");
    // "auto_approve" fills the same list as "autoApprove".
    EXPECT_EQ(only_server(R"({"mcpServers":{"a":{"auto_approve":["t"]}}})").auto_approve,
              std::vector<std::string>{"t"});

    // Null is absence for the optional fields.
    auto const nulls = only_server(R"({"mcpServers":{"a":{"type":null,"command":null,"args":null,"env":null,
        "url":null,"headers":null,"auth":null,"timeout_ms":null}}})");
    // Equality with a default entry also shows that disabled, trust and auto_approve kept their
    // defaults.
    EXPECT_EQ(nulls, McpServerEntry{});

    // The loader rejects an entry with neither command nor url; the form reads it.
    EXPECT_EQ(only_server(R"({"mcpServers":{"a":{"type":"stdio"}}})").type, "stdio");

    // A name given twice keeps the entry given last; so does a name inside env.
    auto const twice = McpConfigFile::from_json_text(
        R"({"mcpServers":{"a":{"command":"first"},"a":{"command":"second","env":{"K":"1","K":"2"}}}})");
    ASSERT_TRUE(twice);
    // Duplicate names inside a map keep the last value. Duplicate record fields are errors instead
    // (see the table below).
    EXPECT_EQ(twice->mcp_servers.at("a").command, "second");
    EXPECT_EQ(twice->mcp_servers.at("a").env, (std::map<std::string, std::string>{{"K", "2"}}));

    // Array forms, trailing fields left out.
    auto const arrays = only_server(R"([{"a":[null,true,"cmd",["-v"]]}])");
    // Positional form: the file is an array holding the map, and [null,true,"cmd",["-v"]] fills
    // type, disabled, command and args in table order. The remaining fields keep their defaults.
    EXPECT_TRUE(arrays.disabled);
    EXPECT_EQ(arrays.command, "cmd");
    EXPECT_EQ(arrays.args, std::vector<std::string>{"-v"});
    // The auth entry's fields in table order: bearer and header are the eighth and ninth. Scopes
    // must be [] rather than null, because null is a type error for it.
    auto const auth = McpAuthEntry::from_json_text(R"([null,null,null,null,null,null,[],"tok","Authorization"])");
    ASSERT_TRUE(auth) << auth.error().text();
    EXPECT_EQ(auth->header, "Authorization");
    EXPECT_EQ(auth->bearer, "tok");
}

TEST(McpConfigFile, ErrorsNameWhatAndWhere) {
    struct Case {
        std::string text;
        std::string_view error;
    };
    // Each column points at the last character of the offending key or value; for example, 35 is
    // the final "l" of null after "disabled". For trailing characters, the column is the first
    // character after the value. 18446744073709551616 is 2^64, one past the u64 maximum, so it is
    // read as floating point. The 12-element entry has one element more than the 11 fields of
    // McpServerEntry.
    Case const cases[] = {
        {R"({"mcpServers":{},"servers":{}})", "duplicate field `mcpServers` at line 1 column 26"},
        {R"({"mcpServers":{},"mcpServers":{}})", "duplicate field `mcpServers` at line 1 column 29"},
        {R"({"servers":{},"servers":{}})", "duplicate field `mcpServers` at line 1 column 23"},
        {R"({"mcpServers":{"a":{"autoApprove":[],"auto_approve":[]}}})",
         "duplicate field `autoApprove` at line 1 column 51"},
        {R"({"mcpServers":{"a":{"disabled":null}}})", "invalid type: null, expected a boolean at line 1 column 35"},
        {R"({"mcpServers":{"a":{"trust":null}}})", "invalid type: null, expected a boolean at line 1 column 32"},
        {R"({"mcpServers":{"a":{"autoApprove":null}}})", "invalid type: null, expected a sequence at line 1 column 38"},
        {R"({"mcpServers":{"a":{"args":["a",1]}}})",
         "invalid type: integer `1`, expected a string at line 1 column 33"},
        {R"({"mcpServers":{"a":{"args":[null]}}})", "invalid type: null, expected a string at line 1 column 32"},
        {R"({"mcpServers":{"a":{"env":{"K":5}}}})", "invalid type: integer `5`, expected a string at line 1 column 32"},
        {R"({"mcpServers":{"a":{"headers":{"K":null}}}})", "invalid type: null, expected a string at line 1 column 39"},
        {R"({"mcpServers":{"a":{"timeout_ms":-1}}})", "invalid value: integer `-1`, expected u64 at line 1 column 35"},
        {R"({"mcpServers":{"a":{"timeout_ms":1.5}}})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 36"},
        {R"({"mcpServers":{"a":{"timeout_ms":18446744073709551616}}})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 53"},
        {R"({"mcpServers":{"a":{"auth":{"scopes":null}}}})",
         "invalid type: null, expected a sequence at line 1 column 41"},
        {R"({"mcpServers":{"a":{"auth":{"type":1}}}})",
         "invalid type: integer `1`, expected a string at line 1 column 36"},
        {R"({"mcpServers":{"a":[null,true,"c",[],{},null,{},null,null,false,[],0]}})",
         "trailing characters at line 1 column 68"},
        {R"({"mcpServers":[]})", "invalid type: sequence, expected a map at line 1 column 14"},
        {R"({"mcpServers":{"a":5}})", "invalid type: integer `5`, expected struct McpServerEntry at line 1 column 20"},
        {"[]", "(read without error)"},
        {"[{},{}]", "trailing characters at line 1 column 5"},
        {"null", "invalid type: null, expected struct McpConfigFile at line 1 column 4"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{\n  \"mcpServers\": {\n    \"a\": {\"command\": 5}\n  }\n}",
         "invalid type: integer `5`, expected a string at line 3 column 22"},
    };
    for (auto const& c : cases) EXPECT_EQ(config_error(c.text), c.error) << c.text;
    // 128 levels fail wherever they are, in a skipped value too; 127 are read.
    auto const nested = [](int levels) {
        // The outer object is one level, so `levels` arrays nest levels + 1 deep.
        return std::string(R"({"other":)") + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    // 126 arrays plus the object make 127 levels, the most that is accepted.
    EXPECT_TRUE(McpConfigFile::from_json_text(nested(126)));
    // With 128 levels, the column is 9 characters of `{"other":` plus 127 brackets, which is 136:
    // the opening bracket of the 128th level.
    EXPECT_EQ(config_error(nested(127)), "recursion limit exceeded at line 1 column 136");
    // At 5000 levels the error is at the same column, so reading stops at the first level over the
    // limit.
    EXPECT_EQ(config_error(nested(5000)), "recursion limit exceeded at line 1 column 136");
}

// Each case puts a secret-looking string where another type belongs. The error must name only
// "string".
TEST(McpConfigFile, ErrorsNeverQuoteAStringValue) {
    // Tokens and header values pasted into the wrong place must not reach a log through the error.
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    Case const cases[] = {
        {R"({"mcpServers":{"a":{"headers":"Authorization: Bearer sk-live-123"}}})",
         "invalid type: string, expected a map at line 1 column 65"},
        {R"({"mcpServers":{"a":{"auth":"Bearer sk-live-123"}}})",
         "invalid type: string, expected struct McpAuthEntry at line 1 column 47"},
        {R"({"mcpServers":{"a":{"env":"sk-live-123"}}})", "invalid type: string, expected a map at line 1 column 39"},
        {R"({"mcpServers":{"a":{"timeout_ms":"sk-live-123"}}})",
         "invalid type: string, expected u64 at line 1 column 46"},
        {R"({"mcpServers":{"a":{"disabled":"sk-\"live\"-123"}}})",
         "invalid type: string, expected a boolean at line 1 column 48"},
    };
    for (auto const& c : cases) {
        auto const error = config_error(c.text);
        EXPECT_EQ(error, c.error) << c.text;
        // This also checks that no fragment of the value leaked into any part of the text.
        EXPECT_EQ(error.find("sk-"), std::string::npos) << error;
    }
    // Reading an auth entry on its own goes through the same stripping.
    auto const auth = McpAuthEntry::from_json_text(R"({"scopes":"sk-live-123"})");
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error().text(), "invalid type: string, expected a sequence at line 1 column 23");
}

} // namespace
} // namespace nimbrell::mcp
