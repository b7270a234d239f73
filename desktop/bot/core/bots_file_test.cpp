#include "desktop/bot/core/bots_file.hpp"

#include "base/io/atomic_file.hpp"
#include "desktop/forms/json_forms.hpp"
#include "desktop/secrets/credential_file.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::bot {
namespace {

// The secret store picks its backend from the session bus, which must not be the user's real
// keyring here: the cases run in a child of this binary whose bus address leads nowhere, so the
// key lives in a key file in the test's folder.
char const* child_home() {
    return std::getenv("KORVANE_BOTS_CHILD_HOME");
}

mode_t mode_of(std::filesystem::path const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string quoted(std::string const& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(BotsFile, SealedOnDiskInAChildWithoutAKeyring) {
    testing::TempDir home;
    std::string const self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::filesystem::path const out = home / "child.out";
    std::string const command = "env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "
                                "KORVANE_BOTS_CHILD_HOME=" +
                                quoted(home.path().string()) + " " + quoted(self) +
                                " --gtest_filter='BotsFileChild.*' > " + quoted(out.string()) + " 2>&1";
    int const status = std::system(command.c_str());
    std::string const output = io::read_file(out).value_or("");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
    EXPECT_NE(output.find("[bots] qq_bots.json does not read at line 1 column 85; kept aside"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("271828182845"), std::string::npos) << output;
}

TEST(BotsFileChild, CredentialsSealedFileReplacedWholeBrokenFileKeptAside) {
    if (child_home() == nullptr) GTEST_SKIP() << "runs as a child of BotsFile.SealedOnDiskInAChildWithoutAKeyring";
    std::filesystem::path const home = child_home();
    secrets::SecretStoreOptions options;
    options.key_file = home / "credentials.key";
    options.report = [](std::string_view) {};
    auto secrets = secrets::SecretStore::open(options);
    ASSERT_TRUE(secrets) << secrets.error().message;
    ASSERT_EQ(secrets->backend(), secrets::SecretBackend::File);
    std::filesystem::path const path = home / "config" / "qq_bots.json";

    auto missing = load_bots<forms::QqBotConfig>(path, *secrets);
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_TRUE(missing->bots.empty());

    // Saved with the folder made, sealed, mode 0600 even over a file that everyone could read.
    forms::BotsFile<forms::QqBotConfig> file;
    file.bots.push_back(forms::new_bot_config<forms::QqBotConfig>());
    file.bots[0].app_id = "100";
    file.bots[0].app_secret = "qq-secret-value";
    file.bots.push_back(forms::new_bot_config<forms::QqBotConfig>());
    ASSERT_TRUE(save_bots(path, file, *secrets));
    ASSERT_TRUE(io::write_file_atomic(path, io::read_file(path).value_or(""), 0644));
    ASSERT_TRUE(save_bots(path, file, *secrets));
    EXPECT_EQ(mode_of(path), 0600u);
    std::string const text = io::read_file(path).value_or("");
    EXPECT_EQ(text.find("qq-secret-value"), std::string::npos) << text;
    auto stored = json_forms::read<forms::BotsFile<forms::QqBotConfig>>(text);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(secrets::SecretStore::is_protected(stored->bots[0].app_secret));
    EXPECT_EQ(stored->bots[1].app_secret, ""); // nothing stored stays empty
    auto back = load_bots<forms::QqBotConfig>(path, *secrets);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, file);

    // The WeChat token inside "auth" is sealed too.
    forms::BotsFile<forms::BotConfig> wechat;
    wechat.bots.push_back(forms::new_bot_config<forms::BotConfig>());
    wechat.bots[0].auth = forms::Auth{"wechat-token-value", "https://ilink.example"};
    wechat.bots.push_back(forms::new_bot_config<forms::BotConfig>());
    std::filesystem::path const wechat_path = home / "config" / "wechat_bots.json";
    ASSERT_TRUE(save_bots(wechat_path, wechat, *secrets));
    EXPECT_EQ(io::read_file(wechat_path).value_or("").find("wechat-token-value"), std::string::npos);
    EXPECT_EQ(mode_of(wechat_path), 0600u);
    auto wechat_back = load_bots<forms::BotConfig>(wechat_path, *secrets);
    ASSERT_TRUE(wechat_back);
    EXPECT_EQ(*wechat_back, wechat);

    // A secret written in clear by hand is taken, and sealed at the next save.
    ASSERT_TRUE(secrets::write_credential_file(
        path, R"({"bots":[{"id":"b","name":"n","channel":"qq","enabled":true,"app_secret":"clear-secret"}]})"));
    auto clear = load_bots<forms::QqBotConfig>(path, *secrets);
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->bots.at(0).app_secret, "clear-secret");
    ASSERT_TRUE(save_bots(path, *clear, *secrets));
    EXPECT_EQ(io::read_file(path).value_or("").find("clear-secret"), std::string::npos);

    // A file that does not read: no bots, and the user's file kept aside, not overwritten.
    // Its log line gives the place only, never the value the reader stopped at.
    std::string const broken =
        R"({"bots":[{"id":"b","name":"n","channel":"qq","enabled":true,"app_secret":271828182845}]})";
    ASSERT_TRUE(secrets::write_credential_file(path, broken));
    auto none = load_bots<forms::QqBotConfig>(path, *secrets);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->bots.empty());
    EXPECT_EQ(io::read_file(home / "config" / "qq_bots.json.corrupt").value_or(""), broken);
    ASSERT_TRUE(save_bots(path, file, *secrets));
    EXPECT_EQ(io::read_file(home / "config" / "qq_bots.json.corrupt").value_or(""), broken);
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(home / "config"))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"qq_bots.json", "qq_bots.json.corrupt", "wechat_bots.json"}));
}

} // namespace
} // namespace korvane::bot
