/*
 * Checks every default name, the case rules and the prefix rule, then shows that the predicate
 * adds one exact extra name on top of the defaults.
 */
#include "engine/capabilities/world/walk_skip.hpp"

#include <gtest/gtest.h>

namespace nimbrell::walk_skip {
namespace {

TEST(WalkSkip, DefaultNamesAndTheEngineFolder) {
    struct Case {
        char const* name;
        bool skipped;
    };
    // Case matters for the listed names ("Node_Modules" and "Build" are kept) but not for appdata.
    // The engine folder is not skipped by default.
    Case const cases[] = {
        {"node_modules", true},  {".git", true},    {"target", true},  {"__pycache__", true}, {".next", true},
        {"dist", true},          {"build", true},   {".cache", true},  {"vendor", true},      {".venv", true},
        {"venv", true},          {".idea", true},   {".vscode", true}, {"datalog", true},     {"logs", true},
        {"log", true},           {".claude", true}, {"runs", true},    {"tmp", true},         {"temp", true},
        {".venv-3.12", true},    {".venv3", false}, {"AppData", true}, {"APPDATA", true},     {"appdata", true},
        {"Node_Modules", false}, {"Build", false},  {"src", false},    {"", false},           {".nimbrell", false},
    };
    for (Case const& c : cases) EXPECT_EQ(is_default_skipped_dir(c.name), c.skipped) << c.name;

    // The extra name is compared exactly, so ".Nimbrell" is kept while the defaults still apply.
    SkipPredicate const skip = make_skip_filter(".nimbrell");
    EXPECT_TRUE((*skip)(".nimbrell"));
    EXPECT_FALSE((*skip)(".Nimbrell"));
    EXPECT_TRUE((*skip)("node_modules"));
    EXPECT_FALSE((*skip)("src"));
}

} // namespace
} // namespace nimbrell::walk_skip
