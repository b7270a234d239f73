/*
 * Exercises the JSON forms of the plugin, marketplace, capability and reply records. Fixture files
 * must survive a read and a pretty write unchanged, and malformed texts must fail with the
 * reader's exact message and position. Written replies must match exact compact text. Most cases
 * go through reread, whose expected strings are either the compact rewrite of a successful read or
 * the error text. source_form and the describe lambda reduce variant-heavy records to short
 * one-line labels, and the descriptor hash is checked against python3 computing the same digest on
 * its own.
 */
#include "desktop/forms/plugin_records.hpp"

#include "base/json/record_write.hpp"
#include "desktop/forms/json_forms.hpp"
#include "desktop/forms/records_test_support.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvane::forms {
namespace {

// Byte-for-byte equality means write_pretty must reproduce the fixtures' key order, indentation
// and non-ASCII text exactly. The lookup by a non-ASCII key also checks that such keys read back
// intact and that a local scope is read.
TEST(PluginFiles, FixturesRoundTripByteForByte) {
    std::string const plugins_text = fixture("installed_plugins.json");
    auto plugins = json_forms::read<InstalledPluginsFile>(plugins_text);
    ASSERT_TRUE(plugins) << plugins.error();
    EXPECT_EQ(json_forms::write_pretty(*plugins), plugins_text);
    EXPECT_EQ(plugins->plugins.at("写作@社区").scope, InstallScope::Local);
    std::string const markets_text = fixture("marketplaces.json");
    auto markets = json_forms::read<MarketplacesFile>(markets_text);
    ASSERT_TRUE(markets) << markets.error();
    EXPECT_EQ(json_forms::write_pretty(*markets), markets_text);
}

TEST(PluginFiles, ReadCases) {
    struct Case {
        std::string text;
        std::string result;
    };
    // The required fields of one plugin entry are spliced into each case, so only the field under
    // test differs between cases.
    std::string const entry = R"("marketplace":"m","plugin":"p","plugin_dir":"/d","installed_at":"t")";
    // The error cases check the exact message plus the line and column, counted on the single-line
    // input. A change to field order or message wording therefore breaks these strings.
    std::vector<Case> const cases = {
        // No "user_removed": none read, none written; absent scope, enabled and version default.
        {R"({"version":1,"plugins":{"p@m":{)" + entry + "}}}",
         R"({"version":1,"plugins":{"p@m":{)" + entry + R"(,"scope":"user","enabled":true,"version":null}}})"},
        // The removed set comes out sorted, each key once; the plugins sorted by key.
        {R"({"version":2,"user_removed":["z@m","a@m","z@m"],"plugins":{"b@m":{)" + entry + R"(},"a@m":{)" + entry +
             R"(,"scope":{"project":null}}}})",
         R"({"version":2,"plugins":{"a@m":{)" + entry + R"(,"scope":"project","enabled":true,"version":null},"b@m":{)" +
             entry + R"(,"scope":"user","enabled":true,"version":null}},"user_removed":["a@m","z@m"]})"},
        {R"({"plugins":{}})", "missing field `version` at line 1 column 14"},
        {R"({"version":1,"plugins":{"p@m":{)" + entry + R"(,"scope":"global"}}})",
         "unknown variant `global`, expected one of `user`, `project`, `local` at line 1 column 115"},
        {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
    };
    for (auto const& c : cases) EXPECT_EQ(reread<InstalledPluginsFile>(c.text), c.result) << c.text;

    // A marketplace entry without git_commit is refused. Its plugins list may be absent and is
    // then written back as an empty array.
    EXPECT_EQ(reread<MarketplacesFile>(R"({"version":1,"marketplaces":{"m":{"source":"s","added_at":"t"}}})"),
              "missing field `git_commit` at line 1 column 62");
    EXPECT_EQ(reread<MarketplacesFile>(
                  R"({"version":1,"marketplaces":{"m":{"source":"s","added_at":"t","git_commit":"c"}}})"),
              R"({"version":1,"marketplaces":{"m":{"source":"s","added_at":"t","git_commit":"c","plugins":[]}}})");

    // This holds every field a capability entry needs except added_at. The checks below show
    // added_at is required and must be an unsigned 64-bit number, so a numeric string is refused,
    // and an entry given as a bare number is refused as a whole.
    std::string const capability = R"("capability_id":"a/b/c","provider_marketplace":"m","provider_plugin":"p",)"
                                   R"("enabled":true,"resolved_plugin_version":"1.0","descriptor_hash":"h")";
    EXPECT_EQ(reread<InstalledCapabilitiesFile>(R"({"version":1,"capabilities":{"a/b/c":{)" + capability + "}}}"),
              "missing field `added_at` at line 1 column 180");
    EXPECT_EQ(reread<InstalledCapabilitiesFile>(R"({"version":1,"capabilities":{"a/b/c":{)" + capability +
                                                R"(,"added_at":"1700000000"}}})"),
              "invalid type: string \"1700000000\", expected u64 at line 1 column 203");
    EXPECT_EQ(reread<InstalledCapabilitiesFile>(R"({"version":1,"capabilities":{"x":5}})"),
              "invalid type: integer `5`, expected struct InstalledCapabilityEntry at line 1 column 34");
}

// How a source reads: the form it took, or the whole value kept.
std::string source_form(std::string const& text) {
    // The checks follow the read value's alternatives. A plain string is an inline path, and a
    // json::Value holds any text that matched no external form. Only after both are ruled out is
    // the external variant inspected.
    auto source = json_forms::read<PluginSource>(text);
    if (!source) return source.error();
    if (auto const* path = std::get_if<std::string>(&*source)) return "inline " + *path;
    if (auto const* kept = std::get_if<json::Value>(&*source)) return "kept " + kept->dump();
    auto const& external = std::get<ExternalSource>(*source);
    // Absent pin parts print as "-", so a null branch and a missing branch give the same label.
    if (auto const* s = std::get_if<GithubSource>(&external))
        return "github " + s->repo + " tag=" + s->pin.tag.value_or("-") + " branch=" + s->pin.branch.value_or("-");
    if (auto const* s = std::get_if<GitSubdirSource>(&external))
        return "git-subdir " + s->url + " " + s->path + " ref=" + s->pin.ref.value_or("-");
    if (auto const* s = std::get_if<UrlSource>(&external)) return "url " + s->url;
    if (auto const* s = std::get_if<GitSource>(&external)) return "git " + s->url;
    return "local " + std::get<LocalSource>(external).path;
}

// Each external form needs its source tag and its required fields, and extra keys are ignored. A
// null optional reads as absent.
TEST(PluginSource, FormsTriedInOrder) {
    struct Case {
        std::string text;
        std::string form;
    };
    // Both the two-element array form and a numeric tag of 4 read as local, while a tag of 5, a
    // wrong array length or a form missing a required field is kept as the whole value. The kept
    // value is dumped with sorted keys.
    std::vector<Case> const cases = {
        {R"("./plugins/a")", "inline ./plugins/a"},
        {R"({"source":"github","repo":"o/n","tag":"v1"})", "github o/n tag=v1 branch=-"},
        {R"({"repo":"o/n","branch":null,"source":"github"})", "github o/n tag=- branch=-"},
        {R"({"source":"git-subdir","url":"u","path":"p","ref":"r","x":1})", "git-subdir u p ref=r"},
        {R"({"source":"url","url":"u"})", "url u"},
        {R"({"source":"git","url":"u","commit":"c"})", "git u"},
        {R"({"source":"local","path":"/p","branch":"b"})", "local /p"},
        {R"({"source":4,"path":"/p"})", "local /p"},
        {R"(["local","/p"])", "local /p"},
        {R"([4,"/p"])", "local /p"},
        // Not external sources: kept whole.
        {R"({"source":"npm","package":"x"})", R"(kept {"package":"x","source":"npm"})"},
        {R"({"repo":"o/n"})", R"(kept {"repo":"o/n"})"},
        {R"({"source":5,"path":"/p"})", R"(kept {"path":"/p","source":5})"},
        {R"(["local"])", R"(kept ["local"])"},
        {R"(["local","/p","/q"])", R"(kept ["local","/p","/q"])"},
        {R"(["github","o/n"])", R"(kept ["github","o/n"])"},
        {R"({"source":"github"})", R"(kept {"source":"github"})"},
        {"7", "kept 7"},
    };
    for (auto const& c : cases) EXPECT_EQ(source_form(c.text), c.form) << c.text;
}

// A manifest accepts an object or an array form and ignores unknown keys and arbitrary dependency
// values. It refuses a null capabilities list, a capability without id, and skills that are
// neither a path nor a list of strings. Any hook group or hook that fails to read is reported as
// the whole HooksField failing.
TEST(PluginManifest, ReadCases) {
    struct Case {
        std::string text;
        std::string result; // "ok" with what was read, or the error
    };
    // Flattens a manifest into one line: skills becomes the path or the list's length. Hooks
    // become either a path or event:matcher/type/command[/timeout] runs, with a missing matcher
    // shown as "*".
    auto const describe = [](PluginManifest const& m) {
        std::string out = "ok";
        out += m.name ? " name=" + *m.name : "";
        if (m.skills)
            out += std::holds_alternative<std::string>(*m.skills)
                       ? " skills=" + std::get<std::string>(*m.skills)
                       : " skills=" + std::to_string(std::get<std::vector<std::string>>(*m.skills).size());
        out += " caps=" + std::to_string(m.capabilities.size());
        if (m.hooks && std::holds_alternative<HookTable>(*m.hooks)) {
            for (auto const& [event, groups] : std::get<HookTable>(*m.hooks)) {
                out += " " + event + ":";
                for (auto const& g : groups)
                    for (auto const& h : g.hooks)
                        out += g.matcher.value_or("*") + "/" + h.type + "/" + h.command +
                               (h.timeout ? "/" + std::to_string(*h.timeout) : "");
            }
        } else if (m.hooks) {
            out += " hooks=" + std::get<std::string>(*m.hooks);
        }
        return out;
    };
    // The ["n"] case shows that the array form fills fields by position, starting with name.
    std::vector<Case> const cases = {
        {"{}", "ok caps=0"},
        {"[]", "ok caps=0"},
        {R"(["n"])", "ok name=n caps=0"},
        {R"({"name":"n","skills":"./skills","hooks":"./hooks.json","other":{"x":[]}})",
         "ok name=n skills=./skills caps=0 hooks=./hooks.json"},
        {R"({"skills":["a","b"],"capabilities":[{"id":"x/y/z","dependencies":[1,{"b":2}]}]})", "ok skills=2 caps=1"},
        {R"({"capabilities":null})", "invalid type: null, expected a sequence at line 1 column 20"},
        {R"({"capabilities":[{"skill":"s"}]})", "missing field `id` at line 1 column 30"},
        {R"({"skills":5})", "data did not match any variant of untagged enum PathOrList at line 1 column 12"},
        {R"({"skills":["a",5]})", "data did not match any variant of untagged enum PathOrList at line 1 column 18"},
        // The same event twice keeps the later groups; a hook without a type is a command.
        {R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"a"}]}],"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"b","timeout":30}]}]}})",
         "ok caps=0 PreToolUse:Bash/command/b/30"},
        {R"({"hooks":{"Stop":[["*",[["shell","c"]]]]}})", "ok caps=0 Stop:*/shell/c"},
        {R"({"hooks":{"Stop":[{"matcher":"m"}]}})",
         "data did not match any variant of untagged enum HooksField at line 1 column 36"},
        {R"({"hooks":{"Stop":[{"hooks":[{"command":"c","timeout":-1}]}]}})",
         "data did not match any variant of untagged enum HooksField at line 1 column 61"},
        {R"({"hooks":5})", "data did not match any variant of untagged enum HooksField at line 1 column 11"},
    };
    // A failed read's error text is compared against the same result column as a success's
    // summary.
    for (auto const& c : cases) {
        auto const m = json_forms::read<PluginManifest>(c.text);
        EXPECT_EQ(m ? describe(*m) : m.error(), c.result) << c.text;
    }
    // The hook records' own array forms, as a hook table reads them.
    EXPECT_EQ(reread<CCHookSpec>(R"(["t"])"),
              "invalid length 1, expected struct CCHookSpec with 3 elements at line 1 column 5");
    // A one-element array is refused with a message naming the full element count. The Stop case
    // above shows that a two-element hook array inside a table still reads.
    EXPECT_EQ(reread<CCHookGroup>(R"(["m"])"),
              "invalid length 1, expected struct CCHookGroup with 2 elements at line 1 column 5");
}

// Two discovery records that differ only in key order, and in which absent optional is spelled as
// null, must hash alike.
TEST(CapabilityDescriptor, HashIgnoresKeyOrderAndAbsentTexts) {
    auto const a = json_forms::read<CapabilityDiscovery>(
        R"({"id":"writing/zh/polish","display_zh":"润色","dependencies":["x/y/z"],"version":null})");
    auto const b = json_forms::read<CapabilityDiscovery>(
        R"({"dependencies":["x/y/z"],"display_zh":"润色","id":"writing/zh/polish","domain":null})");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(descriptor_hash(*a), descriptor_hash(*b));
    // The compact value sorts keys, writes absent texts as empty strings and absent optionals as
    // null. The python check below ties the hash to this text.
    EXPECT_EQ(
        json::write_compact(json_forms::to_value(*a)),
        R"({"dependencies":["x/y/z"],"display_zh":"润色","domain":null,"example_prompt_zh":"","id":"writing/zh/polish",)"
        R"("summary_zh":"","version":null})");
    // The dependencies here hold a nested object with unsorted keys, so the digest check also
    // covers sorting inside nested values.
    auto const exec = json_forms::read<CapabilityExecution>(
        R"({"id":"writing/zh/polish","dependencies":[{"z":1,"a":[true]}],"output_format":"markdown"})");
    ASSERT_TRUE(exec);
    // Changing one text must change the hash, so the texts are part of the digest.
    CapabilityDiscovery changed = *a;
    changed.summary_zh = "x";
    EXPECT_NE(descriptor_hash(changed), descriptor_hash(*a));

    // python3's hashlib over its own sorted compact dump gives the same 32 digits.
    std::vector<std::string> const values = {json::write_compact(json_forms::to_value(*a)),
                                             json::write_compact(json_forms::to_value(*exec))};
    // The script rereads each line, re-sorts keys at every depth with compact separators and raw
    // UTF-8, and prints the first 32 hex digits of its SHA-256. Matching it ties descriptor_hash
    // to a digest any other tool can recompute.
    auto const python =
        testing::python_lines("import sys, json, hashlib\n"
                              "for line in open(sys.argv[1], encoding='utf-8'):\n"
                              "    v = json.loads(line)\n"
                              "    t = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
                              "    print(hashlib.sha256(t.encode('utf-8')).hexdigest()[:32])\n",
                              values);
    // Fewer than two lines means python3 gave no answer, and the comparisons below would index
    // past the end.
    ASSERT_EQ(python.size(), 2u) << "python3 did not answer";
    EXPECT_EQ(descriptor_hash(*a), python[0]);
    EXPECT_EQ(descriptor_hash(*exec), python[1]);
}

// DependencyState writes absent values by two rules, as the bare case shows. An absent capability
// is written as null, while absent version, optional and failure_reason are left out.
TEST(PluginReplies, WrittenForms) {
    DependencyState bare;
    bare.kind = DependencyKind::Plugin;
    bare.marketplace = "m";
    bare.plugin = "p";
    bare.status = DependencyStatus::PendingInstall;
    DependencyState full = bare;
    full.capability = "a/b/c";
    full.version = "1.0";
    full.optional = false;
    full.status = DependencyStatus::VerifyFailed;
    full.failure_reason = "校验失败";
    EXPECT_EQ(json_forms::write_compact(bare),
              R"({"kind":"plugin","marketplace":"m","plugin":"p","capability":null,"status":"pending_install"})");
    EXPECT_EQ(
        json_forms::write_compact(full),
        R"({"kind":"plugin","marketplace":"m","plugin":"p","capability":"a/b/c","version":"1.0","optional":false,)"
        R"("status":"verify_failed","failure_reason":"校验失败"})");
    // Unset result members still appear: succeeded as an empty list and added as false.
    CapabilityAddResult add;
    add.phase = CapabilityAddPhase::PartialFailed;
    add.failed.push_back({"m", "p", "install_error", "安装失败"});
    add.readiness = CapabilityReadiness::DependencyUnready;
    EXPECT_EQ(json_forms::write_compact(add),
              R"({"phase":"partial_failed","succeeded":[],"failed":[{"marketplace":"m","plugin":"p",)"
              R"("reason_code":"install_error","reason":"安装失败"}],"added":false,"readiness":"dependency_unready"})");
    // A listing with only its name set shows every default the market list writes, including a
    // null git_hint.
    PluginListing listing;
    listing.name = "p";
    EXPECT_EQ(
        json_forms::write_compact(PluginMarketList{{{"m", "o/n", 3}}, {listing}, std::nullopt}),
        R"({"marketplaces":[{"name":"m","source":"o/n","plugin_count":3}],"plugins":[{"name":"p","marketplace":"",)"
        R"("description":"","description_zh":null,"category":null,"keywords":[],"version":null,"author":null,)"
        R"("tier":null,"installed":false,"enabled":false,"installed_version":null,"update_available":false,)"
        R"("requires_system_git":false,"homepage":null}],"git_hint":null})");
    // An absent display_zh is written as null rather than dropped.
    EXPECT_EQ(json_forms::write_compact(CapabilityAnchorStatus{"drift_hash", std::nullopt, "1.1"}),
              R"({"kind":"drift_hash","display_zh":null,"current_version":"1.1"})");
}

} // namespace
} // namespace korvane::forms
