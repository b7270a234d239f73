// The session database shared by several processes: writers serialise through "BEGIN IMMEDIATE"
// and the busy time-out, readers are never blocked under the write-ahead log, and a writer killed
// at any point leaves a database that passes its integrity check with every committed save.
//
// The writers are this test binary started again with the test StoreWriterChild.Run selected and
// its task in the environment.
#include "desktop/store/fake_display_host.hpp"
#include "desktop/store/message_persistence.hpp"
#include "desktop/store/session_lists.hpp"
#include "desktop/store/store_test_support.hpp"
#include "desktop/store/transaction.hpp"

#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvane::sessions {
namespace {

namespace msg = nimbrell::message;

// The conversation after `saves` saves: a prompt and an answer per save.
std::vector<nimbrell::Message> conversation(std::size_t saves, std::string const& tag) {
    std::vector<nimbrell::Message> messages;
    for (std::size_t i = 0; i < saves; ++i) {
        messages.push_back(msg::user_message(tag + " prompt " + std::to_string(i) + " " + std::string(150, 'p')));
        messages.push_back(msg::assistant_with_tool_calls(tag + " answer " + std::to_string(i), {}));
    }
    return messages;
}

std::string env_or(char const* name, char const* fallback) {
    char const* value = std::getenv(name);
    return value ? value : fallback;
}

// The writer process: "save" appends saves to a session until it has `count` of them, printing
// "committed <n>" after each commit; "hold" stores one save but keeps its transaction open until a
// line arrives on standard input.
TEST(StoreWriterChild, Run) {
    std::string const mode = env_or("KORVANE_STORE_CHILD", "");
    if (mode.empty()) GTEST_SKIP() << "runs only as a writer process";
    Store store{std::filesystem::path(env_or("KORVANE_STORE_HOME", ""))};
    store_test::FakeDisplayHost host;
    std::string const session = env_or("KORVANE_STORE_SESSION", "s");
    std::size_t const count = std::stoul(env_or("KORVANE_STORE_COUNT", "1"));
    if (mode == "save") {
        std::size_t done = 0;
        if (auto stored = load_session_for_run(store, host, session)) done = stored->size() / 2;
        for (std::size_t n = done + 1; n <= count; ++n) {
            auto saved = save_kernel_messages_tx(store, host, SaveRequest{"/w", session, conversation(n, session), {}});
            ASSERT_TRUE(saved) << saved.error();
            std::printf("committed %zu\n", n);
            std::fflush(stdout);
        }
    } else if (mode == "hold") {
        auto held = in_immediate_transaction(store, [&](session_store::Connection& db) {
            auto saved =
                save_kernel_messages(db, host, SaveRequest{"/w", session, conversation(count, session), {}}, 1);
            std::printf("holding\n");
            std::fflush(stdout);
            std::string line;
            std::getline(std::cin, line);
            return saved;
        });
        ASSERT_TRUE(held) << held.error();
        std::printf("committed %zu\n", count);
        std::fflush(stdout);
    }
}

// A writer process with pipes to its standard input and output.
class Writer {
public:
    Writer(std::filesystem::path const& home, std::string const& mode, std::string const& session, std::size_t count) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> env = {"KORVANE_STORE_CHILD=" + mode, "KORVANE_STORE_HOME=" + home.string(),
                                        "KORVANE_STORE_SESSION=" + session,
                                        "KORVANE_STORE_COUNT=" + std::to_string(count)};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        for (char** e = environ; *e != nullptr; ++e)
            if (!std::string_view(*e).starts_with("KORVANE_STORE_") && !std::string_view(*e).starts_with("GTEST_"))
                envp.push_back(*e);
        envp.push_back(nullptr);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=StoreWriterChild.Run";
        char* argv[] = {self.data(), filter.data(), nullptr};
        if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = fdopen(out[0], "r");
    }
    ~Writer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (stdin_ >= 0) close(stdin_);
        if (stdout_) std::fclose(stdout_);
    }

    // The next report line of its output ("committed <n>", "holding"), skipping the test
    // framework's own lines; empty at the end.
    std::string line() {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, stdout_)) {
            std::string text(buffer);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (text.starts_with("committed ") || text == "holding") return text;
        }
        return {};
    }
    void send(std::string const& text) { (void)!write(stdin_, text.data(), text.size()); }
    void kill9() { kill(pid_, SIGKILL); }
    // Its exit status (-1 when killed by a signal).
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
};

TEST(StoreProcesses, ParallelWritersSerialiseAndReadersAreNeverBlocked) {
    testing::TempDir home;
    Store store(home.path());
    store_test::FakeDisplayHost host;
    ASSERT_TRUE(save_kernel_messages_tx(store, host, SaveRequest{"/w", "r", conversation(1, "r"), {}}));

    Writer holder(home.path(), "hold", "a", 3);
    ASSERT_EQ(holder.line(), "holding");
    // The write lock is taken: a reader that would not wait at all still reads the committed state.
    {
        SQLite::Database reader(store.database_path(), SQLite::OPEN_READONLY, 0);
        EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM sessions").getInt(), 1);
    }
    EXPECT_EQ(search_sessions(store, "prompt", 10, std::nullopt).value().size(), 1u);
    EXPECT_EQ(list_sessions_for_dir(store, "/w").value().size(), 1u);

    // A second writer waits for the lock (busy time-out) and goes on once the first commits.
    Writer second(home.path(), "save", "b", 5);
    holder.send("go\n");
    EXPECT_EQ(holder.line(), "committed 3");
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(second.line(), "committed " + std::to_string(n));
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(second.wait(), 0);

    // Two writers saving at once both get every save in.
    Writer left(home.path(), "save", "left", 40), right(home.path(), "save", "right", 40);
    EXPECT_EQ(left.wait(), 0);
    EXPECT_EQ(right.wait(), 0);
    for (std::string const session : {"a", "b", "left", "right"}) {
        auto messages = load_session_for_run(store, host, session);
        ASSERT_TRUE(messages) << session;
        std::size_t const expected = session == "a" ? 3 : session == "b" ? 5 : 40;
        EXPECT_EQ(*messages, conversation(expected, session)) << session;
    }
}

TEST(StoreProcesses, WriterKilledAnywhereLeavesEveryCommittedSave) {
    testing::TempDir home;
    Store store(home.path());
    store_test::FakeDisplayHost host;
    constexpr std::size_t total = 200;
    std::mt19937 random(20261216);
    std::size_t committed = 0;
    int kills = 0;
    while (committed < total) {
        Writer writer(home.path(), "save", "crash", total);
        // Let it commit a few saves, then kill it somewhere in the middle of the next ones.
        std::size_t const lines = std::uniform_int_distribution<std::size_t>(0, 12)(random);
        for (std::size_t i = 0; i < lines && committed < total; ++i) {
            std::string const text = writer.line();
            if (text.empty()) break;
            committed = std::stoul(text.substr(text.find(' ') + 1));
        }
        if (committed < total) {
            usleep(std::uniform_int_distribution<useconds_t>(0, 4000)(random));
            writer.kill9();
            ++kills;
        }
        // Whatever it printed before it died was committed too.
        for (std::string text = writer.line(); !text.empty(); text = writer.line())
            committed = std::stoul(text.substr(text.find(' ') + 1));
        writer.wait();

        Store reopened(home.path());
        auto db = reopened.open_default();
        ASSERT_TRUE(db) << db.error();
        EXPECT_EQ(db->execAndGet("PRAGMA integrity_check").getString(), "ok");
        auto stored = load_session_for_run(reopened, host, "crash");
        if (committed == 0 && !stored) continue;
        ASSERT_TRUE(stored) << stored.error();
        std::size_t const saves = stored->size() / 2;
        ASSERT_GE(saves, committed);
        ASSERT_EQ(*stored, conversation(saves, "crash"));
        committed = saves;
    }
    EXPECT_GT(kills, 5);
}

} // namespace
} // namespace korvane::sessions
