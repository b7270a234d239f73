#include "desktop/secrets/secret_store.hpp"

#include "base/io/atomic_file.hpp"
#include "desktop/accounts/auth_file.hpp"
#include "desktop/forms/json_forms.hpp"
#include "desktop/secrets/credential_file.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::secrets {
namespace {

// The backend is chosen from the process's session bus, which a test cannot change once threads
// run: each case runs this binary again as a child under the environment it needs (no bus at
// all, or a private bus with a real gnome-keyring-daemon), and the child runs the suite
// `SecretStoreChild`, which is skipped in an ordinary run.
char const* child_mode() {
    return std::getenv("KORVANE_SECRETS_CHILD");
}

mode_t mode_of(std::filesystem::path const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string shell_quote(std::string const& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct ChildRun {
    int exit_code = -1;
    std::string output;
};

ChildRun run_child(std::string const& environment, std::string const& prefix, testing::TempDir const& home) {
    std::string const self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::filesystem::path const out = home / "child.out";
    std::string const command = "cd " + shell_quote(home.path().string()) + " && env -u DISPLAY -u WAYLAND_DISPLAY " +
                                environment + " HOME=" + shell_quote(home.path().string()) +
                                " KORVANE_SECRETS_HOME=" + shell_quote(home.path().string()) + " " + prefix + " " +
                                shell_quote(self) + " --gtest_filter='SecretStoreChild.*' > " +
                                shell_quote(out.string()) + " 2>&1";
    int const status = std::system(command.c_str());
    ChildRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = io::read_file(out).value_or("");
    return run;
}

TEST(SecretStore, WithoutAKeyringTheKeyFileServes) {
    testing::TempDir home;
    ChildRun const run =
        run_child("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent KORVANE_SECRETS_CHILD=file", "", home);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 2 tests"), std::string::npos) << run.output;
    // The broken auth.json's token-like value never reaches the log; the place does.
    EXPECT_EQ(run.output.find("73313373"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[auth] auth.json does not read at line 1 column"), std::string::npos) << run.output;
    // Reported once, naming the key file and never a key.
    auto const first = run.output.find("[secrets] no keyring answered (");
    ASSERT_NE(first, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("credentials are sealed with the key file " + (home / "credentials.key").string() +
                              " (mode 0600)"),
              std::string::npos);
}

TEST(SecretStore, WithAKeyringTheKeyStaysThere) {
    if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0)
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing (scripts/install-deps installs them)";
    testing::TempDir home;
    std::filesystem::create_directories(home / "run");
    std::string const environment = "XDG_DATA_HOME=" + shell_quote((home / "data").string()) +
                                    " XDG_RUNTIME_DIR=" + shell_quote((home / "run").string()) +
                                    " KORVANE_SECRETS_CHILD=keyring";
    // The daemon creates and unlocks a login keyring with the password read from its input.
    std::string const prefix = "dbus-run-session -- bash -c 'printf test | gnome-keyring-daemon --unlock "
                               "--components=secrets >/dev/null && exec \"$0\" \"$@\"'";
    ChildRun const run = run_child(environment, prefix, home);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 2 tests"), std::string::npos) << run.output;
    // The broken auth.json's token-like value never reaches the log; the place does.
    EXPECT_EQ(run.output.find("73313373"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[auth] auth.json does not read at line 1 column"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[secrets] credentials are sealed with a key kept in the Secret Service keyring"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(home / "credentials.key"));
}

SecretStoreOptions child_options(std::vector<std::string>* reports = nullptr) {
    SecretStoreOptions options;
    options.key_file = std::filesystem::path(std::getenv("KORVANE_SECRETS_HOME")) / "credentials.key";
    if (reports != nullptr) options.report = [reports](std::string_view line) { reports->emplace_back(line); };
    return options;
}

TEST(SecretStoreChild, SealsWithTheChosenBackend) {
    if (child_mode() == nullptr) GTEST_SKIP() << "runs as a child of the SecretStore tests";
    bool const keyring = std::string(child_mode()) == "keyring";
    std::vector<std::string> reports;
    auto store = SecretStore::open(child_options(&reports));
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(store->backend(), keyring ? SecretBackend::Keyring : SecretBackend::File);
    ASSERT_EQ(reports.size(), 1u);
    std::filesystem::path const key_file = child_options().key_file;
    if (!keyring) {
        EXPECT_EQ(mode_of(key_file), 0600u);
    }

    struct Case {
        std::string plain;
    };
    std::vector<Case> const cases = {
        {"sk-1234567890abcdef"}, {""}, {"密钥 with \"quotes\"\n"}, {std::string(4096, 'x')}};
    for (auto const& c : cases) {
        std::string const sealed = store->protect(c.plain);
        EXPECT_TRUE(SecretStore::is_protected(sealed));
        EXPECT_EQ(sealed.find(c.plain.empty() ? "\x01" : c.plain), std::string::npos);
        EXPECT_NE(store->protect(c.plain), sealed); // a fresh nonce each time
        EXPECT_EQ(store->unprotect(sealed).value_or("(failed)"), c.plain);
    }
    // A plain value written before sealing is taken as it is.
    EXPECT_EQ(store->unprotect("plain-old-key").value_or("(failed)"), "plain-old-key");
    EXPECT_FALSE(SecretStore::is_protected("plain-old-key"));
    // A damaged or altered sealed value fails instead of giving garbage.
    std::string sealed = store->protect("secret");
    sealed[sealed.size() - 3] = sealed[sealed.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(store->unprotect(sealed));
    EXPECT_FALSE(store->unprotect("kvp1:not base64!"));
    EXPECT_FALSE(store->unprotect("kvp1:"));

    // Opened again, the same key serves: what was sealed before still opens.
    std::string const kept = store->protect("kept");
    auto again = SecretStore::open(child_options());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->unprotect(kept).value_or("(failed)"), "kept");

    // A damaged key file is an error, never silently replaced by a new key.
    if (!keyring) {
        SecretStoreOptions damaged_options = child_options();
        damaged_options.key_file = key_file.parent_path() / "damaged.key";
        ASSERT_TRUE(write_credential_file(damaged_options.key_file, "short\n"));
        auto damaged = SecretStore::open(damaged_options);
        ASSERT_FALSE(damaged);
        EXPECT_EQ(damaged.error().message,
                  "the credentials key file " + damaged_options.key_file.string() + " is damaged");
        EXPECT_EQ(io::read_file(damaged_options.key_file).value_or(""), "short\n");
    }
}

TEST(SecretStoreChild, AuthFileIsSealedReplacedWholeAndKeptAsideWhenBroken) {
    if (child_mode() == nullptr) GTEST_SKIP() << "runs as a child of the SecretStore tests";
    testing::TempDir dir;
    auto secrets = SecretStore::open(child_options());
    ASSERT_TRUE(secrets) << secrets.error().message;
    std::filesystem::path const path = dir / "auth.json";

    // Missing: signed out.
    auto missing = auth::load_auth_store(path, *secrets);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, forms::AuthStore{});

    // Written sealed, mode 0600 even over a file that was readable by all.
    ASSERT_TRUE(io::write_file_atomic(path, "{}", 0644));
    forms::AuthStore store;
    store.user = forms::UserProfile{"u", "名", std::nullopt};
    store.access_token = "token-abc-123";
    store.token_expires_at = 5;
    ASSERT_TRUE(auth::write_auth_store(path, store, *secrets));
    EXPECT_EQ(mode_of(path), 0600u);
    std::string const text = io::read_file(path).value_or("");
    EXPECT_EQ(text.find("token-abc-123"), std::string::npos) << text;
    auto sealed = json_forms::read<forms::AuthStore>(text);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(SecretStore::is_protected(sealed->access_token.value_or("")));
    auto back = auth::load_auth_store(path, *secrets);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, store);
    ASSERT_TRUE(auth::write_auth_store(path, *back, *secrets));
    EXPECT_EQ(mode_of(path), 0600u);

    // A token stored in clear by an earlier version is read, and sealed at the next write.
    ASSERT_TRUE(write_credential_file(path, R"({"user":null,"access_token":"clear-token","token_expires_at":null})"));
    auto clear = auth::load_auth_store(path, *secrets);
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->access_token, "clear-token");
    ASSERT_TRUE(auth::write_auth_store(path, *clear, *secrets));
    EXPECT_EQ(io::read_file(path).value_or("").find("clear-token"), std::string::npos);

    // Broken: signed out, and the user's file kept aside untouched; the next write makes a new one.
    std::string const broken = R"({"user":{"id":"u"},"access_token":73313373})";
    ASSERT_TRUE(write_credential_file(path, broken));
    auto signed_out = auth::load_auth_store(path, *secrets);
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(*signed_out, forms::AuthStore{});
    EXPECT_EQ(io::read_file(dir / "auth.json.corrupt").value_or(""), broken);
    ASSERT_TRUE(auth::write_auth_store(path, store, *secrets));
    EXPECT_EQ(io::read_file(dir / "auth.json.corrupt").value_or(""), broken);
    EXPECT_TRUE(std::filesystem::exists(path));
    // No temporary is left beside the file.
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"auth.json", "auth.json.corrupt"}));
}

} // namespace
} // namespace korvane::secrets
