/*
 * Checks the credential guard's judgements with table-driven cases: which command or argument
 * texts mention a secret, which write targets are protected, which files of a home folder count as
 * credentials, and which JSON keys yield candidate path values. Each table runs one call per case
 * and prints the failing text or path beside the expectation.
 */
#include "engine/capabilities/tools/approval/sensitive_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/value.hpp"

namespace nimbrell::sensitive_path {
namespace {

namespace fs = std::filesystem;
using korvane::json::Value;

// Every case builds a fresh guard from the same home config folder and project folder name; the
// home test below expects it to carry eight fragments, the last being the project folder's
// mcp_auth.toml.
CredentialGuard guard() {
    return build_credential_guard("/home/dev/.config/korvane", ".nimbrell");
}

// Builds the argument text a file tool would receive: one object whose file_path holds the path,
// so backslashes appear escaped in the raw text.
std::string path_json(std::string const& path) {
    return Value{{"file_path", path}}.dump();
}

TEST(SensitivePath, MentionsInCommandsAndArgumentTexts) {
    struct Case {
        std::string text;
        bool sensitive;
    };
    // Among the .env variants, example and sample files and .envrc are expected harmless, while
    // local, production, a trailing dot, and quoted or piped bare names are secrets.
    Case const cases[] = {
        {"cat ./.env.example", false},
        {"cat ./.env.sample.bak", false},
        {"cat ./.env.local", true},
        {"cat ./.env.production", true},
        {"cat ./.env.", true},
        {"cat '.env'", true},
        {"cat .env | head", true}, // a bare mention in a pipeline names the file as well
        {"cat .env", true},
        {"source .env;", true},
        {"cat .envrc", false},
        {"echo $ENV_NAME .environment", false},
        {path_json("/p/.env"), true},
        {path_json("C:\\Users\\me\\.ssh\\id_rsa"), true},
        {path_json("C:\\Users\\me\\.SSH\\config"), true},  // only through the decoded JSON string
        {"cat /work/app/.nimbrell/config.toml", true},     // the project folder's guarded file
        {"cat /HOME/DEV/.config/korvane/auth.toml", true}, // the home's, in any case
        {"cat /home/dev/.config/korvane/sessions/a.json", false},
        {path_json("/srv/app/certs/server.pem"), true},
        {Value{{"nested", Value::array({1, Value{{"p", "/x/.aws/credentials"}}})}}.dump(), true},
        {"ls src", false},
        {"{not json", false},
    };
    for (Case const& c : cases) EXPECT_EQ(mentions_sensitive_path(guard(), c.text), c.sensitive) << c.text;
}

TEST(SensitivePath, ProtectedWriteTargets) {
    // The profile folder used for home-relative protections such as .ssh and .aws; the two checks
    // after the loop run without one.
    std::optional<fs::path> const home = fs::path("/home/dev");
    struct Case {
        fs::path path;
        bool is_protected;
    };
    // System folders match by whole component (/etcetera is not /etc), as do home secrets (.sshx
    // is not .ssh); the config folder's guarded names are case-sensitive and count only directly
    // inside it; name rules (.bashrc, .env.*, credentials, key and certificate extensions) apply
    // anywhere, so .KEY matches but .keys does not.
    Case const cases[] = {
        {"/etc/passwd", true},
        {"/usr/local/bin/tool", true},
        {"/work/../etc/hosts", true}, // folded before it is judged
        {"/etcetera/file", false},
        {"/home/dev/.ssh/authorized_keys", true},
        {"/home/dev/.aws", true},
        {"/home/dev/.sshx/file", false},
        {"/home/dev/.config/korvane/config.toml", true},
        {"/home/dev/.config/korvane/config.toml.bak", true},
        {"/home/dev/.config/korvane/auth/token", true},
        {"/home/dev/.config/korvane/Config.toml", false},
        {"/home/dev/.config/korvane/sub/config.toml", false},
        {"/w/.bashrc", true},
        {"/w/.env.local", true},
        {"/w/credentials", true},
        {"/w/server.KEY", true},
        {"/w/notes.keys", false},
        {"/w/site.crt", true},
        {"/w/src/main.rs", false},
    };
    for (Case const& c : cases) EXPECT_EQ(is_protected_write_path(guard(), c.path, home), c.is_protected) << c.path;
    // Without a profile folder, a protected file name still counts.
    EXPECT_TRUE(is_protected_write_path(guard(), "/home/me/.aws/credentials", std::nullopt));
    EXPECT_FALSE(is_protected_write_path(guard(), "/home/me/.aws/other", std::nullopt));
}

TEST(SensitivePath, GuardedFilesOfAHome) {
    // The home is lowercased and its trailing separator dropped before the four guarded names are
    // appended; the auth entry keeps a trailing separator as the folder's fragment, and an empty
    // home gives none.
    EXPECT_EQ(credential_fragments_for("/Home/Dev/"),
              (std::vector<std::string>{"/home/dev/auth.toml", "/home/dev/auth/", "/home/dev/config.toml",
                                        "/home/dev/mcp_auth.toml"}));
    EXPECT_TRUE(credential_fragments_for("").empty());
    EXPECT_EQ(guard().credential_fragments->size(), 8u);
    EXPECT_EQ(guard().credential_fragments->back(), "/.nimbrell/mcp_auth.toml");

    fs::path const h = "/h";
    // A guarded name also matches with a suffix (config.toml.bak), and auth matches as file or
    // folder, but only directly under the home: a sub-folder, another home, the home itself and a
    // sibling sharing its prefix do not.
    for (char const* yes : {"/h/config.toml", "/h/config.toml.bak", "/h/auth", "/h/auth/token", "/h/mcp_auth.toml"})
        EXPECT_TRUE(is_credential_file(yes, h)) << yes;
    for (char const* no : {"/h/other.toml", "/h/sub/config.toml", "/x/config.toml", "/h", "/hh/config.toml"})
        EXPECT_FALSE(is_credential_file(no, h)) << no;
}

TEST(SensitivePath, CallPathValuesInKeyOrder) {
    // Only string values of the recognised keys are collected, in key order (file_path, path,
    // query) rather than the order written; the numeric pattern is skipped, and a non-object or
    // unparsable text yields nothing.
    EXPECT_EQ(call_path_values(R"({"query":"q","path":"p","file_path":"f","pattern":1})"),
              (std::vector<std::string>{"f", "p", "q"}));
    EXPECT_TRUE(call_path_values("[1]").empty());
    EXPECT_TRUE(call_path_values("nope").empty());
}

} // namespace
} // namespace nimbrell::sensitive_path
