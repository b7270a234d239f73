// The records of the host's own upkeep: the debug configuration "debug.json" (pretty; compact as
// the reply of `debug_config_get` and `debug_config_set`), the reply of `app_status`, the manifest
// that a diagnostic log export puts into its archive (pretty), the reply of the update check, the
// payloads of "updater-download-progress", the release manifest read from the release feed, and
// the marker that labels a file written by the agent as AI-generated content. Every key is written
// every time, absent values as null, unless a record says otherwise.
//
// Nothing here carries a credential: the manifest names the signed-in user by id only, and its
// "debug" is the debug configuration, which holds switches and channel names.
#pragma once

#include "base/json/record.hpp"
#include "base/json/value.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvane::forms {

// "debug.json": the service, telemetry and update-channel switches.
struct DebugConfig {
    bool sign_enabled = true;           // sign the free tier's chat requests
    std::string quillfen_env = "prod";  // "prod", "pre" or "test" once loaded
    std::string telemetry_env = "prod"; // "prod" or "test" are acted on
    bool telemetry_sign = true;
    std::string updater_channel = "release"; // "release", "beta" or "debug"
    std::optional<std::string> installed_updater_channel;
    bool channel_reinstall_pending = false;
    std::optional<std::string> channel_switch_app_version;
    bool nimbrell_market_enabled = false;
    friend bool operator==(DebugConfig const&, DebugConfig const&) = default;
};

// The configuration held by the text of "debug.json": the default record when the text does not
// read as a whole (any syntax error, a wrong type for any key, a repeated key).
[[nodiscard]] DebugConfig debug_config_from_text(std::string_view text);

// The reply of `app_status`.
struct EngineInfo {
    std::string version;
    std::string nimbrell_home; // the isolated home
    bool mock_mode = true;     // always true
    friend bool operator==(EngineInfo const&, EngineInfo const&) = default;
};

// The build, as constants of the build.
struct BuildInfo {
    std::string version;
    std::optional<std::string> channel;
    std::string nimbrell_commit; // 40 hexadecimal digits
    std::optional<std::string> git_sha;
    std::optional<std::string> build_time; // Unix seconds as decimal text
    friend bool operator==(BuildInfo const&, BuildInfo const&) = default;
};

// The signed-in account, by id only.
struct BundleAccount {
    std::optional<std::string> user_id; // none: nobody is signed in
    friend bool operator==(BundleAccount const&, BundleAccount const&) = default;
};

// The running system.
struct OsInfo {
    std::string platform;
    std::string arch;
    std::optional<std::string> os_version;
    std::optional<std::string> os_build;
    std::string webview_engine;
    std::optional<std::string> webview_version;
    friend bool operator==(OsInfo const&, OsInfo const&) = default;
};

// One row of the sessions table, its values unchanged.
struct BundleSession {
    std::string id;
    std::string kind;
    std::string name;
    std::string working_dir;
    std::optional<std::string> model;
    std::optional<std::string> provider;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t message_count = 0;
    friend bool operator==(BundleSession const&, BundleSession const&) = default;
};

// One file stored in the export archive.
struct BundleFile {
    std::string path;               // inside the archive
    std::uint64_t bytes = 0;        // stored
    std::uint64_t source_bytes = 0; // of the source file
    bool truncated = false;         // only part of the source was stored
    std::string sha256;             // of the stored bytes, 64 lower-case hexadecimal digits
    friend bool operator==(BundleFile const&, BundleFile const&) = default;
};

// The figures of the sanitised database copy.
struct SnapshotFigures {
    std::uint64_t images_stripped = 0;
    std::uint64_t images_bytes_stripped = 0;
    bool fts_dropped = false;
    bool sessions_dropped_for_size = false;
    friend bool operator==(SnapshotFigures const&, SnapshotFigures const&) = default;
};

// What the export removed from the database copy: one object, the snapshot's figures beside the
// count of blanked credential fields.
struct RedactionSummary {
    std::uint64_t credential_fields = 0;
    SnapshotFigures snapshot; // flattened
    friend bool operator==(RedactionSummary const&, RedactionSummary const&) = default;
};

// The archive entry "manifest.json" of a diagnostic log export (pretty).
struct BundleManifest {
    std::uint32_t schema_version = 1;
    std::string bundle_id;  // a new version-4 UUID per export
    std::string created_at; // `rfc3339_local_seconds`
    BuildInfo app;
    std::string device_id;
    std::string launch_id;
    BundleAccount account;
    json::Value debug; // "debug.json" as stored (`manifest_debug_value`)
    OsInfo os;
    std::vector<BundleSession> sessions; // most recently updated first
    std::vector<BundleFile> files;       // in the order stored
    RedactionSummary redaction;
    friend bool operator==(BundleManifest const&, BundleManifest const&) = default;
};

// The "debug" of the manifest: the text of "debug.json" parsed as JSON, not read as
// `DebugConfig` and not normalised; null when there is no file or it is not JSON.
[[nodiscard]] json::Value manifest_debug_value(std::optional<std::string> const& text);

// A time as the manifest writes it: local time with whole seconds and the given offset from UTC
// ("Z" when zero), such as "2024-05-01T10:02:03+08:00".
[[nodiscard]] std::string rfc3339_local_seconds(std::time_t seconds, long utc_offset_seconds);
// The same with the machine's own offset at that time.
[[nodiscard]] std::string rfc3339_local_seconds(std::time_t seconds);

// The reply of `updater_check_channel`.
struct UpdateCheckResult {
    bool has_update = false;
    std::string current_version;
    std::string latest_version;
    std::string release_notes; // empty when the feed gave none
    std::string checked_at;    // `rfc3339_utc`
    std::string updater_channel;
    std::string endpoint;                    // the feed address checked
    std::optional<std::uint32_t> update_rid; // none: nothing to install
    bool channel_reinstall = false;
    bool mandatory_update = false;
    friend bool operator==(UpdateCheckResult const&, UpdateCheckResult const&) = default;
};

// A time in UTC as the update check writes it: a fraction of the second only when it is not zero
// (3, 6 or 9 digits, as few as hold it) and the offset as "+00:00", never "Z".
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// "updater-download-progress": tagged by "event", its data under "data".
struct DownloadStarted {
    std::optional<std::uint64_t> content_length; // none: the server announced no length
    friend bool operator==(DownloadStarted const&, DownloadStarted const&) = default;
};
struct DownloadProgress {
    std::uint64_t chunk_length = 0;
    friend bool operator==(DownloadProgress const&, DownloadProgress const&) = default;
};
struct DownloadFinished {
    friend bool operator==(DownloadFinished const&, DownloadFinished const&) = default;
};
using DownloadEvent = std::variant<DownloadStarted, DownloadProgress, DownloadFinished>;

// The compact payload of a download event.
[[nodiscard]] std::string write_download_event(DownloadEvent const& event);

// The events of one download in the order they are emitted: "Started" before the first chunk,
// "Progress" for each chunk, "Finished" at the end (alone when no chunk came).
class DownloadEvents {
public:
    explicit DownloadEvents(std::optional<std::uint64_t> content_length) : content_length_(content_length) {}

    // The events a received chunk raises.
    [[nodiscard]] std::vector<DownloadEvent> chunk(std::uint64_t length);
    // The event that ends the download.
    [[nodiscard]] static DownloadEvent finish() { return DownloadFinished{}; }

private:
    std::optional<std::uint64_t> content_length_;
    bool started_ = false;
};

// The package of one target in the release manifest.
struct ReleasePlatform {
    std::string url;
    std::string signature; // the package's minisign signature
    friend bool operator==(ReleasePlatform const&, ReleasePlatform const&) = default;
};

// The release manifest of one channel, as the update check reads it from the feed.
struct ReleaseManifest {
    std::string version; // also read under "name"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date; // RFC 3339
    std::optional<std::map<std::string, ReleasePlatform>> platforms;
    std::optional<std::string> url;       // without "platforms"
    std::optional<std::string> signature; // without "platforms"
    friend bool operator==(ReleaseManifest const&, ReleaseManifest const&) = default;
};

// Reads the release manifest from the feed's text. Without "platforms" the package's "url" and
// "signature" must stand at the top ("the `url` field was not set on the updater response").
[[nodiscard]] std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view text);

// The package offered for `target`: its entry of "platforms", or the top-level package when the
// manifest has no "platforms"; none when "platforms" does not name the target.
[[nodiscard]] std::optional<ReleasePlatform> release_package_for(ReleaseManifest const& manifest,
                                                                 std::string_view target);

// Whether `text` is an RFC 3339 date and time ("2024-05-01T10:02:03.5+08:00").
[[nodiscard]] bool is_rfc3339(std::string_view text) noexcept;

// The label of a file written by the agent as AI-generated content.
struct AigcLabel {
    std::string label = "1";
    std::string content_producer;
    std::string produce_id; // a version-4 UUID per marked file
    std::string reserved_code1;
    std::string content_propagator; // as `content_producer`
    std::string propagate_id;       // as `produce_id`
    std::string reserved_code2;
    friend bool operator==(AigcLabel const&, AigcLabel const&) = default;
};

// {"AIGC": label}: compact as the value of an OOXML document property, pretty with one line feed
// after it (`aigc_sidecar_text`) as a sidecar file.
struct AigcMarker {
    AigcLabel aigc;
    friend bool operator==(AigcMarker const&, AigcMarker const&) = default;
};

// A new label of `producer` (the build's 18-character organisation code) with a fresh id.
[[nodiscard]] AigcLabel new_aigc_label(std::string_view producer);
// The content of a marker's sidecar file.
[[nodiscard]] std::string aigc_sidecar_text(AigcMarker const& marker);
// Whether the file is an OOXML package that carries the marker as a document property ("docx",
// "pptx" or "xlsx", in any ASCII case) rather than in a sidecar.
[[nodiscard]] bool aigc_marks_inside(std::filesystem::path const& file);
// Where the sidecar of `file` goes: "<root>/.korvane/aigc/<folder of the file relative to the
// root>/<file name>.korvane-aigc.json", "file" standing for a missing file name. None when the
// file is not inside the root (compared lexically, component by component).
[[nodiscard]] std::optional<std::filesystem::path> aigc_sidecar_path(std::filesystem::path const& root,
                                                                     std::filesystem::path const& file);

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::Record<DebugConfig> const& json_record(std::type_identity<DebugConfig>);
[[nodiscard]] json::Record<EngineInfo> const& json_record(std::type_identity<EngineInfo>);
[[nodiscard]] json::Record<BuildInfo> const& json_record(std::type_identity<BuildInfo>);
[[nodiscard]] json::Record<BundleAccount> const& json_record(std::type_identity<BundleAccount>);
[[nodiscard]] json::Record<OsInfo> const& json_record(std::type_identity<OsInfo>);
[[nodiscard]] json::Record<BundleSession> const& json_record(std::type_identity<BundleSession>);
[[nodiscard]] json::Record<BundleFile> const& json_record(std::type_identity<BundleFile>);
[[nodiscard]] json::Record<SnapshotFigures> const& json_record(std::type_identity<SnapshotFigures>);
[[nodiscard]] json::Record<RedactionSummary> const& json_record(std::type_identity<RedactionSummary>);
[[nodiscard]] json::Record<BundleManifest> const& json_record(std::type_identity<BundleManifest>);
[[nodiscard]] json::Record<UpdateCheckResult> const& json_record(std::type_identity<UpdateCheckResult>);
[[nodiscard]] json::Record<DownloadStarted> const& json_record(std::type_identity<DownloadStarted>);
[[nodiscard]] json::Record<DownloadProgress> const& json_record(std::type_identity<DownloadProgress>);
[[nodiscard]] json::Record<ReleasePlatform> const& json_record(std::type_identity<ReleasePlatform>);
[[nodiscard]] json::Record<ReleaseManifest> const& json_record(std::type_identity<ReleaseManifest>);
[[nodiscard]] json::Record<AigcLabel> const& json_record(std::type_identity<AigcLabel>);
[[nodiscard]] json::Record<AigcMarker> const& json_record(std::type_identity<AigcMarker>);

} // namespace korvane::forms
