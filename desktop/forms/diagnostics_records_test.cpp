/*
 * Tests the diagnostics and upkeep records against fixture files, hand-written JSON text and
 * outside tools. Each test builds records or reads them from text, writes them back through
 * json_forms and compares exact bytes, so key order, spacing and escaping are all pinned. Where a
 * second opinion matters, python3 reformats the same text through testing helpers, and minisign
 * signs and verifies a package in a TempDir, so those tests need both programs on the PATH. Error
 * cases check the whole message, including the line and column the reader reports.
 */
#include "desktop/forms/diagnostics_records.hpp"

#include "base/ids/uuid.hpp"
#include "desktop/forms/json_forms.hpp"
#include "desktop/forms/records_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvane::forms {
namespace {

// Reads the whole file as bytes; binary mode keeps line endings as written, so comparisons see
// exactly what minisign produced.
std::string slurp(std::filesystem::path const& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The compact text of a default DebugConfig, keys in the order the record writes them; read cases
// that set nothing expect this.
constexpr char kDefaultDebug[] =
    R"({"sign_enabled":true,"quillfen_env":"prod","telemetry_env":"prod","telemetry_sign":true,)"
    R"("updater_channel":"release","installed_updater_channel":null,"channel_reinstall_pending":false,)"
    R"("channel_switch_app_version":null,"nimbrell_market_enabled":false})";

TEST(DebugConfig, FixtureRoundTripsByteForByte) {
    std::string const text = fixture("debug.json");
    auto config = json_forms::read<DebugConfig>(text);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(json_forms::write_pretty(*config), text);
    EXPECT_EQ(config->installed_updater_channel, "release");
    EXPECT_EQ(json_forms::write_compact(DebugConfig{}), kDefaultDebug);
}

TEST(DebugConfig, ReadCases) {
    struct Case {
        std::string text;
        std::string result;
    };
    // Offset 16 is where true begins after {"sign_enabled":, and its 4 characters become false:
    // the defaults with only sign_enabled off.
    std::string const defaults_but_sign = std::string(kDefaultDebug).replace(16, 4, "false");
    // An unknown key such as extra is skipped whatever its value, and explicit nulls for the
    // optional channel fields equal leaving them out; a repeated key, a null or wrongly typed
    // value, or text after the object each fail with the reader's message and position.
    std::vector<Case> const cases = {
        {"{}", kDefaultDebug},
        {R"({"sign_enabled": false, "extra": {"x": [1]}})", defaults_but_sign},
        {R"({"installed_updater_channel":null,"channel_switch_app_version":null})", kDefaultDebug},
        {R"({"sign_enabled": true, "sign_enabled": false})", "duplicate field `sign_enabled` at line 1 column 37"},
        {R"({"quillfen_env": null})", "invalid type: null, expected a string at line 1 column 21"},
        {R"({"sign_enabled": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 22"},
        {R"({"updater_channel": 1})", "invalid type: integer `1`, expected a string at line 1 column 21"},
        {R"({} x)", "trailing characters at line 1 column 4"},
    };
    // reread yields either the compact text of what was read or the read error, so success and
    // failure compare against one string.
    for (auto const& c : cases) EXPECT_EQ(reread<DebugConfig>(c.text), c.result) << c.text;

    // The loader takes the file whole or not at all: one bad key gives every key its default.
    EXPECT_EQ(debug_config_from_text(R"({"sign_enabled":false,"quillfen_env":null})"), DebugConfig{});
    // Text that is not JSON at all also falls back to every default instead of failing.
    EXPECT_EQ(debug_config_from_text("not json"), DebugConfig{});
    // Valid keys alone are kept, so the fallback above comes from the bad key.
    EXPECT_FALSE(debug_config_from_text(R"({"sign_enabled":false})").sign_enabled);
}

TEST(BundleManifest, WrittenPrettyAsTheArchiveEntry) {
    BundleManifest manifest;
    manifest.bundle_id = "3b241101-e2bb-4255-8caf-4136c566a962";
    // Gives 2024-05-01T18:02:03+08:00: 10:02:03 UTC moved by the eight-hour offset, as TimeTexts
    // checks.
    manifest.created_at = rfc3339_local_seconds(1714557723, 8 * 3600);
    manifest.app = {"0.9.3", "release", "0123456789abcdef0123456789abcdef01234567", std::nullopt, "1714557723"};
    manifest.device_id = "dev-7f3a";
    manifest.launch_id = "launch-19";
    // As stored, not normalised: "LOCAL" stays, the keys in byte order as JSON values keep them.
    manifest.debug = manifest_debug_value(R"({"sign_enabled":false,"quillfen_env":"LOCAL"})");
    manifest.os = {"linux", "x86_64", "Debian GNU/Linux 12", std::nullopt, "WebKitGTK", "2.44.2"};
    // A non-ASCII title, empty strings, absent optionals and a negative timestamp, so the fixture
    // pins how each is written.
    manifest.sessions = {
        {"s2", "chat", "重构登录", "/home/u/app", "glm-4.6", std::nullopt, 1714550000000, 1714557000000, 42},
        {"s1", "review", "", "", std::nullopt, std::nullopt, -5, 0, 0},
    };
    manifest.files = {
        {"logs/korvane.log", 1048576, 5242880, true,
         "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
        {"sessions.db", 0, 0, false, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    manifest.redaction = {3, {2, 81234, true, false}};
    EXPECT_EQ(json_forms::write_pretty(manifest), fixture("diagnostics_manifest.json"));

    // A default manifest is checked only by fragments: schema_version 1, null user_id and debug,
    // empty arrays and zero redaction counters.
    BundleManifest empty;
    std::string const compact = json_forms::write_compact(empty);
    EXPECT_NE(compact.find(R"("schema_version":1,)"), std::string::npos);
    EXPECT_NE(compact.find(R"("account":{"user_id":null},"debug":null,)"), std::string::npos);
    EXPECT_NE(compact.find(R"("sessions":[],"files":[],"redaction":{"credential_fields":0,"images_stripped":0,)"),
              std::string::npos);

    struct DebugCase {
        std::optional<std::string> text;
        std::string value;
    };
    // An absent, unparsable or empty debug file becomes null; a duplicate key keeps the last
    // value, unlike DebugConfig's reader; surrounding spaces go, and any JSON value, not only an
    // object, is kept compact.
    std::vector<DebugCase> const debug_cases = {
        {std::nullopt, "null"},
        {"{", "null"},
        {"", "null"},
        {R"({"quillfen_env":"LOCAL","quillfen_env":"x"})", R"({"quillfen_env":"x"})"},
        {R"(  [1, "a"]  )", R"([1,"a"])"},
    };
    for (auto const& c : debug_cases)
        EXPECT_EQ(manifest_debug_value(c.text).dump(), c.value) << c.text.value_or("(no file)");
}

TEST(UpkeepReplies, WrittenForms) {
    UpdateCheckResult none;
    none.current_version = "0.9.3";
    none.latest_version = "0.9.3";
    none.checked_at = rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(1714557723)));
    none.updater_channel = "release";
    none.endpoint = "https://releases.example/release/latest.json";
    UpdateCheckResult offer = none;
    offer.has_update = true;
    offer.latest_version = "1.0.0";
    offer.release_notes = "修复若干问题";
    // The largest value an unsigned 32-bit integer holds, checking it is written as a plain
    // unsigned number.
    offer.update_rid = 4294967295u;
    offer.mandatory_update = true;
    std::vector<std::string> const texts = {
        json_forms::write_compact(none),
        json_forms::write_compact(offer),
        json_forms::write_compact(EngineInfo{"0.9.3", "/home/u/.config/korvane", true}),
    };
    // Update replies use camelCase keys and write an absent updateRid as null, while EngineInfo
    // keeps snake_case keys.
    EXPECT_EQ(texts[0], R"({"hasUpdate":false,"currentVersion":"0.9.3","latestVersion":"0.9.3","releaseNotes":"",)"
                        R"("checkedAt":"2024-05-01T10:02:03+00:00","updaterChannel":"release",)"
                        R"("endpoint":"https://releases.example/release/latest.json","updateRid":null,)"
                        R"("channelReinstall":false,"mandatoryUpdate":false})");
    EXPECT_NE(texts[1].find(R"("updateRid":4294967295,"channelReinstall":false,"mandatoryUpdate":true})"),
              std::string::npos);
    EXPECT_EQ(texts[2], R"({"version":"0.9.3","nimbrell_home":"/home/u/.config/korvane","mock_mode":true})");
    // python3 parses each text and writes it back; its compact form must match ours exactly, so
    // our spacing and escaping agree with the helper's output.
    auto const python = testing::python_json_forms(texts);
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], python[i].compact);
}

// A fraction is written only when present, in 3, 6 or 9 digits: 120 ms gives .120, 5 µs gives
// .000005, 123456789 ns all nine; 951782400 is the leap day of 2000.
TEST(UpkeepReplies, TimeTexts) {
    using namespace std::chrono;
    struct UtcCase {
        nanoseconds since_epoch;
        std::string text;
    };
    std::vector<UtcCase> const utc = {
        {seconds(0), "1970-01-01T00:00:00+00:00"},
        {seconds(1714557723) + milliseconds(120), "2024-05-01T10:02:03.120+00:00"},
        {seconds(1714557723) + microseconds(5), "2024-05-01T10:02:03.000005+00:00"},
        {seconds(1714557723) + nanoseconds(123456789), "2024-05-01T10:02:03.123456789+00:00"},
        {seconds(951782400), "2000-02-29T00:00:00+00:00"},
    };
    for (auto const& c : utc)
        EXPECT_EQ(rfc3339_utc(system_clock::time_point(duration_cast<system_clock::duration>(c.since_epoch))), c.text);

    struct LocalCase {
        std::time_t seconds;
        long offset;
        std::string text;
    };
    // A zero offset is written Z, unlike rfc3339_utc's +00:00; a negative offset moves the clock
    // back, so 10:02:03 minus 9:30 is 00:32:03, and the epoch at -01:00 falls on the previous day.
    std::vector<LocalCase> const local = {
        {1714557723, 0, "2024-05-01T10:02:03Z"},
        {1714557723, 8 * 3600, "2024-05-01T18:02:03+08:00"},
        {1714557723, -(9 * 3600 + 30 * 60), "2024-05-01T00:32:03-09:30"},
        {0, -3600, "1969-12-31T23:00:00-01:00"},
    };
    for (auto const& c : local) EXPECT_EQ(rfc3339_local_seconds(c.seconds, c.offset), c.text);
    // The one-argument form uses the offset in force now, so only the shape of its result can be
    // checked.
    EXPECT_TRUE(is_rfc3339(rfc3339_local_seconds(std::time(nullptr))));
}

// The first chunk brings a Started event with the content length (null when unknown) ahead of its
// Progress; with no chunks only Finished is written, no Started.
TEST(DownloadEvent, EmittedInOrder) {
    struct Case {
        std::optional<std::uint64_t> length;
        std::vector<std::uint64_t> chunks;
        std::vector<std::string> payloads;
    };
    std::vector<Case> const cases = {
        {300,
         {100, 150, 50},
         {R"({"event":"Started","data":{"contentLength":300}})", R"({"event":"Progress","data":{"chunkLength":100}})",
          R"({"event":"Progress","data":{"chunkLength":150}})", R"({"event":"Progress","data":{"chunkLength":50}})",
          R"({"event":"Finished"})"}},
        {std::nullopt,
         {18446744073709551615u},
         {R"({"event":"Started","data":{"contentLength":null}})",
          R"({"event":"Progress","data":{"chunkLength":18446744073709551615}})", R"({"event":"Finished"})"}},
        {1024, {}, {R"({"event":"Finished"})"}},
    };
    for (auto const& c : cases) {
        // A fresh emitter per case, since whether Started was already sent is kept inside it.
        DownloadEvents events(c.length);
        std::vector<std::string> payloads;
        for (std::uint64_t chunk : c.chunks)
            for (auto const& e : events.chunk(chunk)) payloads.push_back(write_download_event(e));
        payloads.push_back(write_download_event(DownloadEvents::finish()));
        EXPECT_EQ(payloads, c.payloads);
    }
}

// Runs a shell line of the test's own making (paths from a TempDir); its exit status.
int run(std::string const& line) {
    // Output is discarded; the value is std::system's raw status, compared only against zero.
    return std::system((line + " >/dev/null 2>&1").c_str());
}

TEST(ReleaseManifest, SignedWithMinisignAndReadBack) {
    testing::TempDir dir;
    // Wraps a TempDir path in single quotes so the shell takes it as one word.
    auto const q = [&](char const* name) { return "'" + (dir / name).string() + "'"; };
    // The literal is split so the hex escape ends after 7f instead of taking the E; 19 is one
    // escaped byte plus eighteen characters.
    std::ofstream(dir / "korvane_1.0.0_amd64.deb", std::ios::binary) << std::string("\x7f"
                                                                                    "ELF package bytes\n",
                                                                                    19);
    // -G makes a key pair and -W leaves the secret key without a password, so no prompt blocks the
    // test.
    ASSERT_EQ(run("minisign -G -W -p " + q("release.pub") + " -s " + q("release.key")), 0) << "minisign -G failed";
    ASSERT_EQ(run("minisign -S -s " + q("release.key") + " -m " + q("korvane_1.0.0_amd64.deb") + " -x " +
                  q("pkg.minisig") + " -t 'korvane 1.0.0'"),
              0);
    std::string const signature = slurp(dir / "pkg.minisig");
    // A minisign signature file starts with its untrusted comment line; the reader must keep its
    // text, line feeds included.
    ASSERT_NE(signature.find("untrusted comment:"), std::string::npos);

    // The feed as python3 writes it: the signature's line feeds and the notes' Chinese escaped.
    std::vector<std::string> const args = {(dir / "pkg.minisig").string()};
    // json.dumps escapes non-ASCII characters and line feeds by default, so the reader must undo
    // those escapes to return the notes and signature unchanged; the one-digit fraction in
    // pub_date must be accepted too.
    auto const feed = testing::python_lines(
        "import sys, json\n"
        "sig = open(open(sys.argv[1]).read().splitlines()[0], encoding='utf-8').read()\n"
        "print(json.dumps({'version': '1.0.0', 'notes': '修复若干问题\\n', 'pub_date': '2024-05-01T10:02:03.5+08:00',\n"
        "    'platforms': {'linux-x86_64': {'url': 'https://releases.example/korvane_1.0.0_amd64.deb',\n"
        "                                   'signature': sig}}, 'mandatory': True}, indent=2))\n",
        args);
    ASSERT_FALSE(feed.empty()) << "python3 did not answer";
    std::string text;
    // The helper returns lines without their feeds, so each gets one back.
    for (auto const& line : feed) text += line + "\n";
    auto manifest = read_release_manifest(text);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, "1.0.0");
    EXPECT_EQ(manifest->notes, "修复若干问题\n");
    auto const package = release_package_for(*manifest, "linux-x86_64");
    ASSERT_TRUE(package);
    EXPECT_EQ(package->signature, signature);
    EXPECT_FALSE(release_package_for(*manifest, "windows-x86_64"));

    // The signature read back verifies the package with minisign; a changed package does not.
    std::ofstream(dir / "read.minisig", std::ios::binary) << package->signature;
    std::string const verify = "minisign -V -p " + q("release.pub") + " -x " + q("read.minisig") + " -m ";
    EXPECT_EQ(run(verify + q("korvane_1.0.0_amd64.deb")), 0);
    // One byte added before the final line feed must make verification fail.
    std::ofstream(dir / "tampered.deb", std::ios::binary) << "\x7f"
                                                             "ELF package bytes!\n";
    EXPECT_NE(run(verify + q("tampered.deb")), 0);
}

// Without a platform table the top-level url and signature are the package and both must be set; a
// platforms entry for t wins over a top-level url, and a table lacking t gives no package. name
// reads as version, so both together are a duplicate. pub_date may use a space for T; a bare date
// or 29 February 2023 is rejected.
TEST(ReleaseManifest, ReadCases) {
    struct Case {
        std::string text;
        std::string result; // the package of "t" as "url|signature", or the error
    };
    std::vector<Case> const cases = {
        {R"({"version":"1","url":"u","signature":"s"})", "u|s"},
        {R"({"name":"1","url":"u","signature":"s","notes":null,"pub_date":null,"platforms":null})", "u|s"},
        {R"({"version":"1","platforms":{"t":{"url":"pu","signature":"ps"}},"url":"u"})", "pu|ps"},
        {R"({"version":"1","platforms":{"o":{"url":"pu","signature":"ps"}}})", "no package"},
        {R"({"version":"1","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"1","url":"u"})", "the `signature` field was not set on the updater response"},
        {R"({"version":"1","platforms":{"t":{"url":"pu"}}})", "missing field `signature` at line 1 column 44"},
        {R"({"url":"u","signature":"s"})", "missing field `version` at line 1 column 27"},
        {R"({"version":"1","name":"2","url":"u","signature":"s"})", "duplicate field `version` at line 1 column 21"},
        {R"({"version":"1","url":"u","signature":"s","pub_date":"2024-05-01T10:02:03Z"})", "u|s"},
        {R"({"version":"1","url":"u","signature":"s","pub_date":"2024-05-01 10:02:03.123-01:30"})", "u|s"},
        {R"({"version":"1","url":"u","signature":"s","pub_date":"2024-05-01"})",
         "input is not an RFC 3339 date and time: \"2024-05-01\" at line 1 column 65"},
        {R"({"version":"1","url":"u","signature":"s","pub_date":"2023-02-29T00:00:00Z"})",
         "input is not an RFC 3339 date and time: \"2023-02-29T00:00:00Z\" at line 1 column 75"},
        {R"({"version":"1","url":"u","signature":"s","pub_date":5})",
         "invalid type: integer `5`, expected a string at line 1 column 54"},
        {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
    };
    for (auto const& c : cases) {
        auto const manifest = read_release_manifest(c.text);
        // A read error is the result; otherwise the package for platform t, as url|signature or
        // "no package".
        std::string got = manifest ? "" : manifest.error();
        if (manifest) {
            auto const package = release_package_for(*manifest, "t");
            got = package ? package->url + "|" + package->signature : "no package";
        }
        EXPECT_EQ(got, c.result) << c.text;
    }

    // Accepted: a leap second at :60, nine fraction digits, an offset up to +23:59, lowercase t
    // and z. Rejected: month 13, 31 April, hour 24, no offset, a dot without digits, an offset
    // without its colon, trailing space, non-ASCII digits.
    struct DateCase {
        std::string text;
        bool valid;
    };
    std::vector<DateCase> const dates = {
        {"2024-02-29T23:59:60.999999999+23:59", true},
        {"1999-12-31t00:00:00z", true},
        {"2024-13-01T00:00:00Z", false},
        {"2024-04-31T00:00:00Z", false},
        {"2024-01-01T24:00:00Z", false},
        {"2024-01-01T00:00:00", false},
        {"2024-01-01T00:00:00.Z", false},
        {"2024-01-01T00:00:00+0800", false},
        {"2024-01-01T00:00:00+08:00 ", false},
        {"１０２４-01-01T00:00:00Z", false},
    };
    for (auto const& c : dates) EXPECT_EQ(is_rfc3339(c.text), c.valid) << c.text;
}

// Each new label gets a fresh v4 UUID used as both ProduceID and PropagateID, with the producer
// repeated as propagator; the sidecar is the helper's pretty form plus a line feed and reads back
// equal.
TEST(AigcMarker, BothFormsAndWhereTheyGo) {
    AigcMarker marker{new_aigc_label("91110000MA01ABCD2X")};
    EXPECT_TRUE(ids::is_uuid_v4(marker.aigc.produce_id)) << marker.aigc.produce_id;
    EXPECT_NE(new_aigc_label("91110000MA01ABCD2X").produce_id, marker.aigc.produce_id);
    std::string const id = marker.aigc.produce_id;
    EXPECT_EQ(json_forms::write_compact(marker),
              R"({"AIGC":{"Label":"1","ContentProducer":"91110000MA01ABCD2X","ProduceID":")" + id +
                  R"(","ReservedCode1":"","ContentPropagator":"91110000MA01ABCD2X","PropagateID":")" + id +
                  R"(","ReservedCode2":""}})");
    std::string const sidecar = aigc_sidecar_text(marker);
    auto const python = testing::python_json_forms({json_forms::write_compact(marker)});
    ASSERT_EQ(python.size(), 1u) << "python3 did not answer";
    EXPECT_EQ(sidecar, python[0].pretty + "\n");
    auto const back = json_forms::read<AigcMarker>(sidecar);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, marker);

    struct Case {
        std::string file;
        bool inside;
        std::string sidecar; // relative to the root; empty: none
    };
    // Only .docx, .pptx and .xlsx names, in any case, are marked inside. Each path under /p, once
    // lexically normalised, gets a sidecar mirroring it below .korvane/aigc with
    // .korvane-aigc.json appended, a directory or the root itself naming it file; paths outside
    // /p, /pq included, get none.
    std::vector<Case> const cases = {
        {"/p/src/a.rs", false, ".korvane/aigc/src/a.rs.korvane-aigc.json"},
        {"/p/报告.DOCX", true, ".korvane/aigc/报告.DOCX.korvane-aigc.json"},
        {"/p/deck.pptx", true, ".korvane/aigc/deck.pptx.korvane-aigc.json"},
        {"/p/sheet.xlsX", true, ".korvane/aigc/sheet.xlsX.korvane-aigc.json"},
        {"/p/old.doc", false, ".korvane/aigc/old.doc.korvane-aigc.json"},
        {"/p/docx", false, ".korvane/aigc/docx.korvane-aigc.json"},
        {"/p/./a/../b/c.txt", false, ".korvane/aigc/b/c.txt.korvane-aigc.json"},
        {"/p/out/", false, ".korvane/aigc/out/file.korvane-aigc.json"},
        {"/p", false, ".korvane/aigc/file.korvane-aigc.json"},
        {"/pq/a.txt", false, ""},
        {"/p/../q/a.txt", false, ""},
        {"/a.txt", false, ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(aigc_marks_inside(c.file), c.inside) << c.file;
        auto const path = aigc_sidecar_path("/p", c.file);
        EXPECT_EQ(path ? path->lexically_relative("/p").string() : "", c.sidecar) << c.file;
    }
}

} // namespace
} // namespace korvane::forms
