#include "desktop/forms/secret_masking.hpp"

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace korvane {
namespace {

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// Joins pieces (g++ 12 warns falsely on chains of "literal" + std::string).
std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view const piece : pieces) out.append(piece);
    return out;
}

TEST(SecretMasking, MaskValueKeepsFourBytesAtEachEnd) {
    EXPECT_EQ(secret_redact::mask_value("abcdefghijkl"), "abcd***REDACTED***ijkl");
    EXPECT_EQ(secret_redact::mask_value("abcdefghijk"), "<***REDACTED***>");
    EXPECT_EQ(secret_redact::mask_value(""), "<***REDACTED***>");
    std::string out = "x=";
    secret_redact::mask_match("sk-0123456789abcdef0123456789abcdefXYZ", out);
    EXPECT_EQ(out, "x=sk-0***REDACTED***fXYZ");
}

TEST(SecretMasking, EveryTokenForm) {
    struct Case {
        std::string text;
        std::string expected;
    };
    std::string const anthropic = "sk-ant-api03-" + repeat('A', 20) + "_-wxyz";
    std::string const openai = "sk-proj-" + repeat('b', 30) + "9876";
    std::string const github_body = cat({repeat('G', 32), "1234"});
    std::vector<Case> const cases{
        {"key " + anthropic + " end", "key sk-a***REDACTED***wxyz end"},
        {"sk-ant-" + repeat('a', 19), "sk-ant-" + repeat('a', 19)},
        {"OPENAI_API_KEY=" + openai, "OPENAI_API_KEY=sk-p***REDACTED***9876"},
        {"sk-" + repeat('c', 31), "sk-" + repeat('c', 31)},
        {"AKIAIOSFODNN7EXAMPLE", "AKIA***REDACTED***MPLE"},
        {"AKIAIOSFODNN7EXAMPLEXX", "AKIA***REDACTED***MPLEXX"},
        {"akiaIOSFODNN7EXAMPLE AKIAiosfodnn7example", "akiaIOSFODNN7EXAMPLE AKIAiosfodnn7example"},
        {cat({"ghp_", github_body}), "ghp_***REDACTED***1234"},
        {cat({"gho_", github_body, " ghu_", github_body, " ghs_", github_body, " ghr_", github_body}),
         "gho_***REDACTED***1234 ghu_***REDACTED***1234 ghs_***REDACTED***1234 ghr_***REDACTED***1234"},
        {"ghp_" + repeat('G', 35), "ghp_" + repeat('G', 35)},
        {"glpat-" + repeat('x', 16) + "-_AB", "glpa***REDACTED***-_AB"},
        {"xoxb-123-456-abc xoxp-1234567890 xoxa-2-abcdefghij xoxr-0123456789 xoxs-abcdefghij",
         "xoxb***REDACTED***-abc xoxp***REDACTED***7890 xoxa***REDACTED***ghij xoxr***REDACTED***6789 "
         "xoxs***REDACTED***ghij"},
        {"xoxb-12345678", "xoxb-12345678"},
        {"AIza" + repeat('k', 31) + "_-Z9", "AIza***REDACTED***_-Z9"},
        // A Google key followed by more key characters: only prefix and 35 characters are masked.
        {"AIza" + repeat('k', 35) + "0123456789", "AIza***REDACTED***kkkk0123456789"},
        {"nothing secret here: sk-short, AKIA, ghp_", "nothing secret here: sk-short, AKIA, ghp_"},
        {"", ""},
    };
    for (Case const& c : cases) EXPECT_EQ(secret_redact::redact_secrets(c.text), c.expected) << c.text;
}

TEST(SecretMasking, SeveralTokensInOneTextAndTheRestUnchanged) {
    std::string const text =
        "aws AKIAABCDEFGHIJKLMNOP and AKIA0000111122223333; gitlab glpat-abcdefghij0123456789 ok\n";
    EXPECT_EQ(secret_redact::redact_secrets(text),
              "aws AKIA***REDACTED***MNOP and AKIA***REDACTED***3333; gitlab glpa***REDACTED***6789 ok\n");
}

std::string run(std::string const& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (std::size_t const n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

std::string read_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Private keys as the real tools write them: PKCS#8 and encrypted PKCS#8 from openssl, the
// traditional RSA form, and OpenSSH's own.
std::vector<std::string> generated_private_keys(testing::TempDir const& dir) {
    std::vector<std::string> keys;
    keys.push_back(run("openssl genpkey -algorithm ed25519 2>/dev/null"));
    keys.push_back(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null"));
    keys.push_back(run("openssl genpkey -algorithm ed25519 -aes-256-cbc -pass pass:x 2>/dev/null"));
    keys.push_back(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | "
                       "openssl pkey -traditional 2>/dev/null"));
    std::filesystem::path const ssh = dir / "id_ed25519";
    run("ssh-keygen -q -t ed25519 -N '' -C test -f '" + ssh.string() + "' </dev/null >/dev/null 2>&1");
    keys.push_back(read_file(ssh));
    return keys;
}

TEST(SecretMasking, PrivateKeyBlocksFromRealToolsInTextJsonAndLogs) {
    testing::TempDir const dir;
    std::vector<std::string> const keys = generated_private_keys(dir);
    std::vector<std::string> const labels{"-----BEGIN PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----",
                                          "-----BEGIN ENCRYPTED PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----",
                                          "-----BEGIN OPENSSH PRIVATE KEY-----"};
    ASSERT_EQ(keys.size(), labels.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::string const& key = keys[i];
        ASSERT_TRUE(key.starts_with(labels[i])) << key;
        std::string const block = key.substr(0, key.find_last_not_of('\n') + 1);

        // Plain text: the block goes, the text around it stays.
        EXPECT_EQ(secret_redact::redact_secrets("cat id:\n" + key + "done"),
                  "cat id:\n***PRIVATE KEY REDACTED***\ndone");

        // JSON: the block as a string value, with its line breaks escaped.
        std::string json_text;
        json::append_json(json_text, json::Value{{"content", block}, {"path", "key.pem"}});
        EXPECT_EQ(secret_redact::redact_secrets(json_text),
                  R"({"content":"***PRIVATE KEY REDACTED***","path":"key.pem"})");

        // Log lines: two keys in one text, each replaced, with a token after them masked too.
        std::string const log =
            "[tool] output: " + block + "\n[tool] again " + block + " token=ghp_" + repeat('Z', 36) + "\n";
        EXPECT_EQ(secret_redact::redact_secrets(log), "[tool] output: ***PRIVATE KEY REDACTED***\n[tool] again "
                                                      "***PRIVATE KEY REDACTED*** token=ghp_***REDACTED***ZZZZ\n");
    }
}

TEST(SecretMasking, PrivateKeyMarkersNeedBothEnds) {
    EXPECT_EQ(secret_redact::redact_secrets("-----BEGIN PGP PRIVATE KEY BLOCK-----\nabc\n-----END PGP PRIVATE KEY "
                                            "BLOCK-----"),
              "***PRIVATE KEY REDACTED***");
    // The labels need not agree; the nearest END closes the block.
    EXPECT_EQ(secret_redact::redact_secrets("-----BEGIN EC PRIVATE KEY-----\na\n-----END PRIVATE KEY-----\nb\n"
                                            "-----END PRIVATE KEY-----"),
              "***PRIVATE KEY REDACTED***\nb\n-----END PRIVATE KEY-----");
    std::string const unclosed = "-----BEGIN PRIVATE KEY-----\nMIIB\n";
    EXPECT_EQ(secret_redact::redact_secrets(unclosed), unclosed);
    std::string const public_key = "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----";
    EXPECT_EQ(secret_redact::redact_secrets(public_key), public_key);
    std::string const lower = "-----BEGIN rsa PRIVATE KEY-----\nx\n-----END rsa PRIVATE KEY-----";
    EXPECT_EQ(secret_redact::redact_secrets(lower), lower);
}

} // namespace
} // namespace korvane
