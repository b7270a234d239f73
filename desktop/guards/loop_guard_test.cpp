// The loop guard over the calls of a turn: when identical calls are refused and with which text,
// what counts as identical, what clears the memory (a file change that moves forward, the turn's
// start) and how far back it reaches.
#include "desktop/guards/loop_guard.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace korvane::loop_guard {
namespace {

// The expected refusal texts are written out here independently of the guard, so any change in the
// guard's wording makes these tests fail.
std::string many_runs(std::string const& tool, int n) {
    return "[Loop guard] `" + tool + "` has already run " + std::to_string(n) +
           " time(s) this turn with identical arguments. What comes back differs only in incidental detail (timing, "
           "ordering, cache state) — another run carries no new information. Something else has to change: a different "
           "command or filter, different files to read, an edit that moves the code forward, or a question to the "
           "user. If you mention this to the user, say what the command showed and what you are trying next — this is "
           "a signal about the approach, not an error to report.";
}
std::string stable_runs(std::string const& tool, int n) {
    return "[Loop guard] `" + tool + "` has already run " + std::to_string(n) +
           " time(s) this turn with identical arguments, identical output, and no state change in between. The result "
           "is stable — it is what it is, and running it again returns the same thing. Something else has to change: a "
           "different command, different files to read, an edit that moves the code forward, or a question to the "
           "user. If you mention this to the user, say what the command showed and what you are trying next — this is "
           "a signal about the approach, not an error to report.";
}

TEST(LoopGuard, SignatureIgnoresSpacingAndKeyOrderButNotTheTool) {
    EXPECT_EQ(argument_signature("grep", R"({"b": 1, "a": "x"})"), argument_signature("grep", R"({"a":"x","b":1})"));
    // The explicit length of 14 is needed because the literal contains a zero byte, and a plain C
    // string would stop there. The count is "grep" (4), the zero byte (1) and `{"a":"x"}` (9).
    EXPECT_EQ(argument_signature("grep", R"({"a":"x"})"), std::string("grep\0{\"a\":\"x\"}", 14));
    EXPECT_NE(argument_signature("grep", "{}"), argument_signature("glob", "{}"));
    // Text that is not JSON is kept as it is: 4 bytes of name, a zero byte and 8 bytes of text, 13
    // in all.
    EXPECT_EQ(argument_signature("bash", "not json"), std::string("bash\0not json", 13));
}

TEST(LoopGuard, OutputHashIsSipHashOneThreeWithZeroKeys) {
    struct Case {
        char const* text;
        std::uint64_t hash;
    };
    // The expected values fix the hash exactly, so any change to the keys, the closing byte or the
    // algorithm shows up here.
    Case const cases[] = {
        {"", 0x30406ea523c53defULL},
        {"abc", 0xef09e0f4895a251dULL},
        {"seven77", 0x7c64e1ce959d3d59ULL}, // the closing 0xFF fills a whole word
        {"hello world, this is longer than eight", 0x46c902971ce8e62bULL},
    };
    // Streaming the text into the failure message names which input failed.
    for (auto const& c : cases) EXPECT_EQ(output_hash(c.text), c.hash) << c.text;
}

// One step of a scenario: a call and whether (and how) it is refused, or the start of a turn.
struct Step {
    std::string tool;
    std::string arguments;
    // The default output is the same for every step, so repeated runs count as stable unless a
    // step gives a different output.
    std::string output = "same";
    bool error = false;
    std::optional<std::string> refusal = std::nullopt;
    bool turn_start = false;
};

// The refusal stays unset, so `play` expects every such call to continue.
Step run(std::string tool, std::string arguments, std::string output = "same", bool error = false) {
    return {std::move(tool), std::move(arguments), std::move(output), error};
}
// The output and error values of a refused step are not used. `play` feeds back the refusal text
// as an error result instead.
Step refused(std::string tool, std::string arguments, std::string text) {
    Step step{std::move(tool), std::move(arguments)};
    step.refusal = std::move(text);
    return step;
}
// Only the flag matters for this step. Its tool and arguments are ignored.
Step turn_start() {
    Step step;
    step.turn_start = true;
    return step;
}

class LoopGuardRun : public ::testing::Test {
protected:
    // Plays `steps` on a fresh guard; every call is checked against its expected refusal.
    void play(std::vector<Step> const& steps) {
        // A new state for every scenario, so no window or pending call carries over from one case
        // to the next.
        auto state = new_state();
        LoopGuard guard(state);
        LoopGuardReset reset(state);
        int next_id = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1));
            Step const& step = steps[i];
            if (step.turn_start) {
                // The reset ignores the conversation, so an empty span is enough.
                EXPECT_TRUE(runtime_.block_on(reset.on_turn_start({})));
                continue;
            }
            // The ids run c1, c2 and so on within a scenario, so every call gets its own `pending`
            // slot.
            nimbrell::ToolCall call{"c" + std::to_string(++next_id), step.tool, step.arguments};
            // The guard ignores the tool and the host requests, so both can be null.
            auto decision = runtime_.block_on(guard.before_tool(call, nullptr, nullptr));
            ASSERT_TRUE(decision);
            nimbrell::MiddlewareDecision const expected =
                step.refusal ? nimbrell::hook::block_outcome(*step.refusal)
                             : nimbrell::MiddlewareDecision{nimbrell::MiddlewareDecision::Continue{}};
            EXPECT_EQ(*decision, expected);
            // The engine shows every result to the middlewares, a refused call's too.
            nimbrell::ToolResult result;
            result.call_id = call.id;
            // A refused call's result is still passed to `after_tool` as an error. Since the call
            // was never parked, it leaves no entry in the window.
            result.output = step.refusal ? *step.refusal : step.output;
            result.is_error = step.refusal || step.error;
            auto note = runtime_.block_on(guard.after_tool(result, nullptr));
            ASSERT_TRUE(note);
            // `after_tool` never returns a note, whether the call ran or was refused.
            EXPECT_FALSE(*note);
        }
    }

    async::Runtime runtime_;
};

TEST_F(LoopGuardRun, IdenticalCallsWithinATurn) {
    std::string const make = R"({"command":"make test"})";
    std::string const write = R"({"file_path":"a.txt","content":"x"})";
    std::vector<Step> others_31;
    // Thirty-one grep calls with the patterns p0 to p30, all different from each other and from
    // the bash call, so they only take up room in the window.
    for (int i = 0; i < 31; ++i) others_31.push_back(run("grep", R"({"pattern":"p)" + std::to_string(i) + R"("})"));
    // Builds two identical bash runs, then `count` filler calls, then `last`.
    auto with_others = [&](std::size_t count, Step last) {
        std::vector<Step> steps = {run("bash", make), run("bash", make)};
        steps.insert(steps.end(), others_31.begin(), others_31.begin() + static_cast<std::ptrdiff_t>(count));
        steps.push_back(std::move(last));
        return steps;
    };
    struct Case {
        char const* what;
        std::vector<Step> steps;
    };
    // Traces through the window: "30 other calls" gives 2 + 30 = 32 entries, so both bash runs are
    // still there and the next one is refused. With 31 fillers the 33rd push drops the first bash
    // run, only one match is left and the call runs. "A write already in the window" clears
    // nothing, because the first write left its signature behind.
    std::vector<Case> const cases = {
        {"the third identical call after identical results",
         {run("bash", make), run("bash", make), refused("bash", make, stable_runs("bash", 2))}},
        {"arguments differing in spacing and key order are identical",
         {run("grep", R"({"a":1,"b":2})"), run("grep", R"({ "b" : 2, "a" : 1 })"),
          refused("grep", R"({"b":2,"a":1})", stable_runs("grep", 2))}},
        {"results that differed: refused only at the sixth call",
         {run("bash", make, "1"), run("bash", make, "2"), run("bash", make, "3"), run("bash", make, "4"),
          run("bash", make, "5"), refused("bash", make, many_runs("bash", 5))}},
        {"the same output once failed and once not is not stable",
         {run("bash", make, "x"), run("bash", make, "x", true), run("bash", make, "x")}},
        {"a successful write with new arguments clears the window",
         {run("bash", make), run("bash", make), run("write_file", write), run("bash", make)}},
        {"a failed write clears nothing",
         {run("bash", make), run("bash", make), run("write_file", write, "denied", true),
          refused("bash", make, stable_runs("bash", 2))}},
        {"a write already in the window clears nothing",
         {run("write_file", write), run("bash", make), run("bash", make), run("write_file", write),
          refused("bash", make, stable_runs("bash", 2))}},
        {"the start of a turn clears the window",
         {run("bash", make), run("bash", make), turn_start(), run("bash", make)}},
        {"30 other calls later both runs still count", with_others(30, refused("bash", make, stable_runs("bash", 2)))},
        {"31 other calls later the oldest run has left the window", with_others(31, run("bash", make))},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        play(c.steps);
    }
}

} // namespace
} // namespace korvane::loop_guard
