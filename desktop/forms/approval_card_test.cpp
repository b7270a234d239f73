/*
 * Checks the approval card text that `assess_tool_call` builds for shell calls, file-tool calls
 * and other tools against a table of expected cards. It then checks that the engine hook can mark
 * a command destructive on its own, that `short_command_label` shortens a long label, and that
 * `is_destructive_bash` needs both the shell tool and a root-like delete target.
 */
#include "desktop/forms/approval_card.hpp"

#include <gtest/gtest.h>

#include "base/json/value.hpp"

namespace korvane::approval_risk {
namespace {

// Wraps a shell command as the JSON argument object a "bash" tool call carries, so each case
// states only the command text.
std::string bash(std::string_view command) {
    return json::Value{{"command", command}}.dump();
}

TEST(ApprovalCard, NamesTheMostSeriousConsequenceOfTheCall) {
    struct Case {
        std::string tool;
        std::string arguments;
        std::string card;
    };
    // Builds "rm -r f1 f2 … f10", ten delete targets, so the card must list only the first eight
    // names and then give the total of 10.
    std::string ten = "rm -r";
    for (int i = 1; i <= 10; ++i) {
        ten.append(" f");
        ten.append(std::to_string(i));
    }
    Case const cases[] = {
        // A delete under /tmp is a folder delete, not a root delete: the target decides, not a substring.
        {"bash", bash("rm -rf /tmp/build"), "这条命令会删除目录 /tmp/build（含子目录），删除后不可恢复，请确认"},
        {"bash", bash("rm -rf /"), "这条命令会删除主目录或系统根目录（含子目录），删除后不可恢复，请确认"},
        {"bash", bash("sudo rm -rf ~/"), "这条命令会删除主目录或系统根目录（含子目录），删除后不可恢复，请确认"},
        {"bash", bash("rm a.txt"), "这条命令会删除文件 a.txt，删除后不可恢复，请确认"},
        {"bash", bash("rmdir build"), "这条命令会删除目录 build，删除后不可恢复，请确认"},
        {"bash", bash(ten),
         "这条命令会删除 10 个路径：f1、f2、f3、f4、f5、f6、f7、f8 等共 10 个（含子目录），删除后不可恢复，请确认"},
        {"bash", bash("echo hi > out.txt && curl https://example.com/x -o y"),
         "这条命令会覆盖写入文件 out.txt，原内容会被替换\n这条命令会访问网络，向 example.com 下载或上传数据"},
        {"bash", bash("ls > /dev/null 2>&1"), "这条命令会覆盖写入文件 /dev/null，原内容会被替换"},
        {"bash", bash("cat ~/.ssh/id_rsa"), "这条操作会读写敏感文件（.ssh / .env 等），可能造成泄露"},
        {"bash", bash("a\nb\nc"), "这条命令要执行 3 个操作，请确认你信任它"},
        {"bash", "{}", "这条命令将在本机执行，请确认你信任它"},
        {"edit_file", R"({"filePath":"src/a.cpp"})", "这条操作会写入文件 src/a.cpp，原内容可能被替换"},
        {"edit_file", "[1]", "这条操作会写入文件，原内容可能被替换"},
        {"web_fetch", R"({"url":"https://x"})", "请确认你信任这次操作后再允许"},
    };
    // The failing case's argument text is printed with the mismatch, so a broken row can be found
    // in the table.
    for (Case const& c : cases) EXPECT_EQ(assess_tool_call(c.tool, c.arguments), c.card) << c.arguments;
    // The engine's own classification opens the target analysis where the file test does not.
    RiskChecks engine;
    // This stub calls only commands that begin with "rm --" destructive, so "rm -- -weird" reaches
    // the target analysis through the engine hook alone.
    engine.engine_destructive = [](std::string_view command) { return command.starts_with("rm --"); };
    EXPECT_EQ(assess_tool_call("bash", bash("rm -- -weird"), engine),
              "这条命令会删除文件 -weird，删除后不可恢复，请确认");
    // A 60-character label is over the 48-character limit, so the expected label is its first 47
    // characters followed by "…".
    std::string shortened(47, 'x');
    shortened.append("…");
    EXPECT_EQ(short_command_label(std::string(60, 'x')), shortened);
}

TEST(ApprovalCard, DestructiveBashIsARootDeleteOfTheShellTool) {
    // The tool name is matched after trimming and without regard to ASCII case, so " Bash " counts
    // as the shell tool.
    EXPECT_TRUE(is_destructive_bash(" Bash ", bash("sudo rm -rf /")));
    EXPECT_FALSE(is_destructive_bash("bash", bash("rm -rf /tmp/build")));
    EXPECT_FALSE(is_destructive_bash("shell", bash("rm -rf /")));
    // A "command" that is not a string gives no command text, so nothing can be a root delete.
    EXPECT_FALSE(is_destructive_bash("bash", R"({"command":5})"));
}

} // namespace
} // namespace korvane::approval_risk
