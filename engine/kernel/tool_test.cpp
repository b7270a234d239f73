/*
 * Tests the tool layer: the defaults of a tool that overrides only its required members, the map's
 * replace-on-duplicate rule, subset building (byte order, skipped names, repeats), versioned
 * publishing that leaves snapshots already taken untouched, exact-name lookup, deep-copied
 * definitions, readers racing a publisher, and the output sink. Most tests fill a map with
 * `PlainTool` instances through `map_with`, publish a subset with `registry_subset` or
 * `registry_replace_from`, then inspect a snapshot taken with `registry_snapshot`.
 * `definition_names` reads the names back in the order the snapshot stores them, so ordering can
 * be compared as a plain vector.
 */
#include "engine/kernel/tool.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrell {
namespace {

using korvane::json::Value;

// A tool that answers only the three required questions and keeps every default.
class PlainTool : public Tool {
public:
    // The description is the only thing that tells apart two tools registered under one name,
    // which the duplicate-name test relies on.
    explicit PlainTool(std::string name, std::string description = "does things")
        : name_(std::move(name)), description_(std::move(description)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    // The schema carries the tool's own name as "title", so a definition can be matched to its
    // tool and the deep-copy test has a nested field to change.
    Value parameters() const override { return Value{{"type", "object"}, {"title", name_}}; }
    // Returns an empty result; no test here runs a call.
    korvane::async::Task<ToolResult> execute(std::string, ToolContext) override { co_return ToolResult{}; }

private:
    std::string name_;
    std::string description_;
};

// Registers in the given order; a repeated name would replace the earlier tool rather than add
// one.
std::shared_ptr<ToolMap> map_with(std::vector<std::string> const& names) {
    auto map = new_tool_map();
    for (auto const& name : names) tool::register_tool(*map, std::make_shared<PlainTool>(name));
    return map;
}

std::vector<std::string> definition_names(ToolSnapshot const& snapshot) {
    std::vector<std::string> names;
    for (auto const& definition : snapshot.definitions) names.push_back(definition.name);
    return names;
}

// A tool that overrides nothing optional needs no approval, is not parallel-safe (so it runs alone
// in a batch), shows the raw argument text for approval, has no group and never stops the turn.
TEST(ToolDefaults, ToolWithoutOverridesIsExclusiveUnapprovedAndShowsRawArguments) {
    PlainTool tool("grep");
    std::string const arguments = R"({"pattern": "x"})";
    EXPECT_FALSE(tool.requires_approval(arguments));
    EXPECT_FALSE(tool.is_read_only());
    EXPECT_FALSE(tool.is_file_reader());
    EXPECT_FALSE(tool.parallel_safe(arguments));
    EXPECT_EQ(tool.approval_text(arguments), arguments);
    EXPECT_EQ(tool.approval_group(arguments), std::nullopt);
    EXPECT_EQ(tool.policy_stop(ToolResult{"c1", "out", {}, false}), std::nullopt);
}

TEST(ToolMapTest, RegisteringTheSameNameTwiceKeepsTheSecondAndReleasesTheFirst) {
    auto map = new_tool_map();
    auto first = std::make_shared<PlainTool>("bash", "first");
    // The weak pointer tracks the first tool without owning it, so `expired()` shows whether the
    // map dropped its only strong reference.
    std::weak_ptr<Tool> first_alive = first;
    tool::register_tool(*map, std::move(first));
    tool::register_tool(*map, std::make_shared<PlainTool>("bash", "second"));

    // Checked before any registry exists, so the map was the only other owner and must have
    // released the first tool on replace.
    EXPECT_TRUE(first_alive.expired());
    std::vector<std::string> const names{"bash"};
    auto registry = tool::registry_subset(*map, names);
    auto snapshot = tool::registry_snapshot(*registry);
    // One entry, because the map keeps one tool per name; the description "second" shows which one
    // survived.
    ASSERT_EQ(snapshot->definitions.size(), 1u);
    EXPECT_EQ(snapshot->definitions[0].description, "second");
}

TEST(ToolRegistrySubset, BuildsTheNamedToolsInByteOrder) {
    struct Case {
        char const* label;
        std::vector<std::string> registered;
        std::vector<std::string> requested;
        std::vector<std::string> expected;
    };
    // Byte order: 'Z' is 0x5A, '_' is 0x5F and 'b' is 0x62, while a name starting with byte 0xC3
    // sorts after every ASCII name.
    std::vector<Case> const cases{
        {"registration order does not matter",
         {"read_file", "bash", "grep"},
         {"read_file", "grep", "bash"},
         {"bash", "grep", "read_file"}},
        {"byte order: upper case, underscore, lower case, then UTF-8",
         {"zeta", "_x", "Zed", "b", "\xC3\xA9t\xC3\xA9"},
         {"\xC3\xA9t\xC3\xA9", "b", "Zed", "_x", "zeta"},
         {"Zed", "_x", "b", "zeta", "\xC3\xA9t\xC3\xA9"}},
        {"unknown names are skipped", {"bash", "grep"}, {"missing", "grep"}, {"grep"}},
        {"a name given twice yields one entry", {"bash"}, {"bash", "bash"}, {"bash"}},
        {"an empty name list yields an empty snapshot", {"bash"}, {}, {}},
        {"only the requested tools are offered", {"bash", "grep", "glob"}, {"glob"}, {"glob"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto map = map_with(c.registered);
        // The requested order is deliberately shuffled; both the definitions and the tool keys
        // must come back in byte order.
        auto registry = tool::registry_subset(*map, c.requested);
        auto snapshot = tool::registry_snapshot(*registry);
        // A registry made by `registry_subset` always starts at version 0.
        EXPECT_EQ(snapshot->version, 0u);
        EXPECT_EQ(definition_names(*snapshot), c.expected);
        std::vector<std::string> keys;
        for (auto const& [name, tool] : snapshot->tools) keys.push_back(name);
        EXPECT_EQ(keys, c.expected);
    }
}

// Defaulted equality on `ToolDefinition` means name, description and schema must all match what
// the tool itself answers.
TEST(ToolRegistrySubset, DefinitionsCarryEachToolsOwnAnswers) {
    auto map = new_tool_map();
    tool::register_tool(*map, std::make_shared<PlainTool>("grep", "search file contents"));
    std::vector<std::string> const names{"grep"};
    auto snapshot = tool::registry_snapshot(*tool::registry_subset(*map, names));
    ASSERT_EQ(snapshot->definitions.size(), 1u);
    EXPECT_EQ(snapshot->definitions[0],
              (ToolDefinition{"grep", "search file contents", Value{{"type", "object"}, {"title", "grep"}}}));
}

// Republishing the same names five times still moves the version to 5: the version counts
// publishes, not content changes.
TEST(ToolRegistryReplace, BumpsTheVersionAndKeepsOldSnapshotsIntact) {
    auto map = map_with({"bash", "grep", "mcp__a", "mcp__b"});
    std::vector<std::string> const builtins{"bash", "grep"};
    auto registry = tool::registry_subset(*map, builtins);
    for (int i = 0; i < 5; ++i) tool::registry_replace_from(*registry, *map, builtins);
    ASSERT_EQ(tool::registry_snapshot(*registry)->version, 5u);

    // A turn that started before the publish keeps its own snapshot.
    auto running_turn = tool::registry_snapshot(*registry);
    // Already in byte order, so it equals the definitions the new snapshot should list.
    std::vector<std::string> const next{"grep", "mcp__b"};
    EXPECT_EQ(tool::registry_replace_from(*registry, *map, next), 6u);

    auto current = tool::registry_snapshot(*registry);
    EXPECT_EQ(current->version, 6u);
    EXPECT_EQ(definition_names(*current), next);
    // "bash" is gone from the new snapshot, yet the snapshot held by the running turn still
    // resolves it.
    EXPECT_EQ(tool::snapshot_get(*current, "bash"), nullptr);
    EXPECT_EQ(running_turn->version, 5u);
    EXPECT_EQ(definition_names(*running_turn), builtins);
    EXPECT_NE(tool::snapshot_get(*running_turn, "bash"), nullptr);
}

// Starting at the largest value, a plain +1 would wrap to 0; publishing returns the largest value
// again instead.
TEST(ToolRegistryReplace, VersionSaturatesAtTheLargestValue) {
    ToolSnapshot top;
    top.version = std::numeric_limits<std::uint64_t>::max();
    // Built directly rather than through `registry_subset`, so the starting version can be set
    // freely.
    ToolRegistry registry(std::make_shared<ToolSnapshot const>(std::move(top)));
    auto map = map_with({"bash"});
    std::vector<std::string> const names{"bash"};
    EXPECT_EQ(tool::registry_replace_from(registry, *map, names), std::numeric_limits<std::uint64_t>::max());
}

// The trailing-space and empty-name cases show lookup does no trimming or case folding.
TEST(ToolLookup, NamesMatchExactlyAndCaseSensitively) {
    auto map = map_with({"read_file", "Bash"});
    std::vector<std::string> const names{"read_file", "Bash"};
    auto registry = tool::registry_subset(*map, names);
    struct Case {
        std::string_view name;
        bool found;
    };
    for (auto const& c : std::vector<Case>{{"read_file", true},
                                           {"Read_File", false},
                                           {"READ_FILE", false},
                                           {"Bash", true},
                                           {"bash", false},
                                           {"read_file ", false},
                                           {"", false}}) {
        SCOPED_TRACE(std::string(c.name));
        auto got = tool::registry_get(*registry, c.name);
        EXPECT_EQ(got != nullptr, c.found);
        if (got) {
            // A hit must be the tool registered under exactly the queried name.
            EXPECT_EQ(got->name(), c.name);
        }
        // Lookup in a freshly taken snapshot must agree with lookup through the registry.
        EXPECT_EQ(tool::snapshot_get(*tool::registry_snapshot(*registry), c.name) != nullptr, c.found);
    }
}

// Changing the copy's name and a field nested in its schema leaves the snapshot's definition
// unchanged, so the copy shares no schema tree.
TEST(ToolSnapshotDefinitions, AreADeepCopy) {
    auto map = map_with({"grep"});
    std::vector<std::string> const names{"grep"};
    auto snapshot = tool::registry_snapshot(*tool::registry_subset(*map, names));
    auto copy = tool::snapshot_definitions(*snapshot);
    copy[0].parameters["title"] = "changed";
    copy[0].name = "changed";
    EXPECT_EQ(snapshot->definitions[0].name, "grep");
    EXPECT_EQ(snapshot->definitions[0].parameters["title"], "grep");
}

// Readers on real threads take snapshots while a publisher swaps in generation after generation.
// Every snapshot a reader holds must stay whole: the tools of exactly one generation, whose number
// is the snapshot's version, with definitions matching its tools, and versions never going back.
TEST(ToolRegistryConcurrency, ReadersKeepWholeSnapshotsWhilePublisherSwaps) {
    // 300 generations of 4 tools, plus generation 0, means 1204 tools are registered before any
    // publish.
    constexpr int kGenerations = 300;
    constexpr int kToolsPerGeneration = 4;
    constexpr int kReaders = 4;
    // Names such as "gen12_3" carry the generation, so `check` can derive the expected names from
    // a snapshot's version alone.
    auto name_of = [](int generation, int i) { return "gen" + std::to_string(generation) + "_" + std::to_string(i); };
    auto names_of = [&](int generation) {
        std::vector<std::string> names;
        for (int i = 0; i < kToolsPerGeneration; ++i) names.push_back(name_of(generation, i));
        return names;
    };

    auto map = new_tool_map();
    // Everything is registered up front so the publisher only swaps snapshots while readers run.
    for (int g = 0; g <= kGenerations; ++g) {
        for (auto const& name : names_of(g)) tool::register_tool(*map, std::make_shared<PlainTool>(name));
    }
    // Generation 0 goes out as version 0 and generation g as version g, so a snapshot's version
    // names its generation.
    auto registry = tool::registry_subset(*map, names_of(0));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<int> started{0};
    // For version 12 it expects gen12_0 to gen12_3, which are already in byte order because they
    // differ only in the last digit.
    auto check = [&](ToolSnapshot const& snapshot) {
        auto const names = names_of(static_cast<int>(snapshot.version));
        if (definition_names(snapshot) != names) return false;
        if (snapshot.tools.size() != names.size()) return false;
        for (auto const& name : names) {
            auto tool = tool::snapshot_get(snapshot, name);
            // The tool is still alive and answers for itself, even if it was unpublished meanwhile.
            if (!tool || tool->name() != name) return false;
        }
        return true;
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            // Starts at 0, the lowest version any reader can see.
            std::uint64_t last_version = 0;
            started.fetch_add(1);
            // At least one read per reader, however fast the publisher is.
            do {
                auto held = tool::registry_snapshot(*registry);
                // A version lower than the one this reader saw last means a publish went
                // backwards.
                if (held->version < last_version || !check(*held)) failures.fetch_add(1);
                last_version = held->version;
                // Work on the held snapshot a little longer; a publish in between must not touch it.
                if (!check(*held)) failures.fetch_add(1);
                // Counted so the test can assert that reads actually happened.
                reads.fetch_add(1);
            } while (!done.load());
        });
    }
    // Publish only once every reader is running, so the swaps overlap real reads.
    while (started.load() < kReaders) std::this_thread::yield();
    // Each replace returns g because every publish adds exactly 1 to the version before it.
    for (int g = 1; g <= kGenerations; ++g) {
        EXPECT_EQ(tool::registry_replace_from(*registry, *map, names_of(g)), static_cast<std::uint64_t>(g));
    }
    // Set only after the last publish; the do-while still gives each reader at least one read.
    done.store(true);
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(reads.load(), 0u);
    // After 300 publishes from version 0 the registry ends at version 300.
    EXPECT_EQ(tool::registry_snapshot(*registry)->version, static_cast<std::uint64_t>(kGenerations));
}

TEST(ToolOutputSink, SendsChunksForTheCallAndIgnoresAGoneHost) {
    // The sender goes into the sink; the receiver plays the host.
    auto [events, host] = korvane::async::unbounded_channel<EngineEvent>();
    ToolContext context;
    context.call_id = std::make_shared<std::string const>("call-7");
    context.output = tool::output_sink(events, context.call_id);

    context.emit_output("line 1\n");
    context.emit_output("line 2\n");
    // Each chunk arrives as one `ToolOutputChunk` tagged with the call id, in the order emitted.
    EXPECT_EQ(host.try_recv(), std::optional<EngineEvent>(EngineEvent::ToolOutputChunk{"call-7", "line 1\n"}));
    EXPECT_EQ(host.try_recv(), std::optional<EngineEvent>(EngineEvent::ToolOutputChunk{"call-7", "line 2\n"}));

    { auto gone = std::move(host); }
    // The receiver was destroyed above; emitting must still return without failing.
    context.emit_output("nobody listens"); // dropped, no failure

    ToolContext without_sink;
    // With no sink set, `emit_output` finds an empty function and drops the chunk.
    without_sink.emit_output("no sink at all");
}

} // namespace
} // namespace nimbrell
