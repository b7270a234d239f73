/*
 * Converts the host's upkeep records to and from JSON and builds the values they carry. Each
 * `json_record` overload builds its record description once in a function-local static and returns
 * it by reference, and the `json_forms` reader and writer use these descriptions. Three formatters
 * build RFC 3339 text from `std::tm` fields and an offset, and `is_rfc3339` checks such text on
 * reading. `DownloadEvents` keeps one flag per download so that "Started" is raised once, before
 * the first "Progress". The remaining helpers check a release feed's manifest and place an
 * AI-content marker either inside an OOXML file or in a sidecar path under a root.
 */
#include "desktop/forms/diagnostics_records.hpp"

#include "base/ids/uuid.hpp"
#include "base/json/reader.hpp"
#include "base/json/record_write.hpp"
#include "base/json/write.hpp"
#include "desktop/forms/json_forms.hpp"

#include <cstdio>

namespace korvane::forms {

using json::field;
using json::Record;

namespace {

// Two decimal digits at `text[at]`, or -1.
int two_digits(std::string_view text, std::size_t at) {
    // The length check lets callers probe past the end without checking first; `is_rfc3339` relies
    // on this for the offset digits, where a short text yields -1.
    if (at + 2 > text.size()) return -1;
    char const a = text[at];
    char const b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not.
bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// "pub_date": a text that is not an RFC 3339 date and time fails the read.
json::KindOf<std::optional<std::string>> const& rfc3339_text_kind() {
    // Built once; initialising a function-local static is thread-safe in C++. A null value reads
    // as an empty optional and passes, a non-string fails with the reader's own message, and a
    // present text is checked by `is_rfc3339`, the error quoting the JSON value as written.
    static json::KindOf<std::optional<std::string>> const k = json::custom_kind<std::optional<std::string>>(
        [](json::Value const& value) -> std::expected<std::optional<std::string>, std::string> {
            auto text = json::read_value<std::optional<std::string>>(value);
            if (!text) return std::unexpected(std::move(text.error().message));
            if (*text && !is_rfc3339(**text))
                return std::unexpected("input is not an RFC 3339 date and time: " + json::write_compact(value));
            return std::move(*text);
        });
    return k;
}

// Integer division drops any part of a minute, so a non-zero offset under 60 seconds gives
// "+00:00" rather than "Z". For example, 19800 seconds gives 330 minutes and "+05:30", and -3600
// gives "-01:00".
std::string offset_text(long offset_seconds) {
    if (offset_seconds == 0) return "Z";
    char const sign = offset_seconds < 0 ? '-' : '+';
    long const minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
    return buffer;
}

// `tm_year` counts from 1900 and `tm_mon` from 0, hence the corrections; the fields carry no
// offset and no fraction.
std::string date_time_text(std::tm const& tm) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

// Any read error is dropped and the default-constructed record is returned instead, so callers
// cannot tell a bad file from a missing one.
DebugConfig debug_config_from_text(std::string_view text) {
    auto config = json_forms::read<DebugConfig>(text);
    return config ? std::move(*config) : DebugConfig{};
}

json::Value manifest_debug_value(std::optional<std::string> const& text) {
    if (!text) return nullptr;
    // With exceptions off, a parse failure yields a discarded value rather than throwing; it is
    // mapped to null so that the manifest writes null for text that is not JSON.
    json::Value value = json::Value::parse(*text, nullptr, /*allow_exceptions=*/false);
    return value.is_discarded() ? json::Value(nullptr) : value;
}

std::string rfc3339_local_seconds(std::time_t seconds, long utc_offset_seconds) {
    // Shifting the epoch seconds and then formatting as UTC gives the local wall time. For
    // example, 0 with 28800 becomes 28800, which is "1970-01-01T08:00:00", and appending the
    // offset gives "+08:00".
    std::time_t const shifted = seconds + utc_offset_seconds;
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    return date_time_text(tm) + offset_text(utc_offset_seconds);
}

std::string rfc3339_local_seconds(std::time_t seconds) {
    std::tm tm{};
    // `tm_gmtoff` is the offset in effect at that instant, so daylight saving time is reflected
    // per timestamp rather than taken from the current moment.
    localtime_r(&seconds, &tm);
    return date_time_text(tm) + offset_text(tm.tm_gmtoff);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto const since = duration_cast<nanoseconds>(time.time_since_epoch());
    // `floor` rounds toward negative infinity, so the fraction is never negative before the epoch.
    // For example, -0.5 s gives whole -1 s and nanos 500000000, written as "...:59.500".
    auto whole = floor<seconds>(since);
    auto nanos = (since - whole).count();
    std::time_t const t = static_cast<std::time_t>(whole.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out = date_time_text(tm);
    if (nanos != 0) {
        char buffer[64];
        // Picks the fewest digits that hold the value exactly. For example, 1500000 ns is not a
        // whole number of milliseconds but is whole microseconds, so it gives ".001500".
        if (nanos % 1'000'000 == 0)
            std::snprintf(buffer, sizeof buffer, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        else if (nanos % 1'000 == 0)
            std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(nanos / 1'000));
        else
            std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(nanos));
        out += buffer;
    }
    return out + "+00:00";
}

std::vector<DownloadEvent> DownloadEvents::chunk(std::uint64_t length) {
    std::vector<DownloadEvent> events;
    // `started_` makes "Started" come only from the first chunk of this object, ahead of its
    // "Progress". `finish` is static and ignores the flag, so a download with no chunks yields
    // "Finished" alone.
    if (!started_) {
        started_ = true;
        events.emplace_back(DownloadStarted{content_length_});
    }
    events.emplace_back(DownloadProgress{length});
    return events;
}

std::string write_download_event(DownloadEvent const& event) {
    std::string out;
    json::ObjectWriter writer(out);
    // Only "Started" and "Progress" get a "data" key, holding the object of their record below
    // ("contentLength" or "chunkLength"); "Finished" writes just its tag.
    if (auto const* started = std::get_if<DownloadStarted>(&event)) {
        writer.field("event", "Started");
        json::append_compact(writer.key("data"), *started);
    } else if (auto const* progress = std::get_if<DownloadProgress>(&event)) {
        writer.field("event", "Progress");
        json::append_compact(writer.key("data"), *progress);
    } else {
        writer.field("event", "Finished");
    }
    writer.close();
    return out;
}

bool is_rfc3339(std::string_view t) noexcept {
    // full-date "T" partial-time time-offset; "t", "z" and a blank for "T" as the RFC allows.
    if (t.size() < 20) return false;
    // After the length check, indices 0 to 19 exist. The shortest valid text,
    // "2024-05-01T10:02:03Z", is exactly 20 characters.
    int const y1 = two_digits(t, 0);
    int const y2 = two_digits(t, 2);
    int const month = two_digits(t, 5);
    int const day = two_digits(t, 8);
    if (y1 < 0 || y2 < 0 || t[4] != '-' || t[7] != '-' || month < 1 || month > 12 || day < 1) return false;
    int const year = y1 * 100 + y2;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gains a day only in leap years, so "2024-02-29" passes while "2023-02-29" and
    // "1900-02-29" fail.
    int const days = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    if (day > days) return false;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
    int const hour = two_digits(t, 11);
    int const minute = two_digits(t, 14);
    int const second = two_digits(t, 17);
    // A second of 60 is accepted for a leap second, without checking whether the date allows one.
    if (t[13] != ':' || t[16] != ':' || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
        return false;
    std::size_t at = 19;
    // `digits` marks the first position after the dot, so a dot followed by no digit fails. The
    // fraction may have any number of digits.
    if (t[at] == '.') {
        std::size_t const digits = ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        if (at == digits) return false;
    }
    // A date and time without an offset is rejected.
    if (at == t.size()) return false;
    // "Z" must be the last character, so nothing may follow it.
    if (t[at] == 'Z' || t[at] == 'z') return at + 1 == t.size();
    if (t[at] != '+' && t[at] != '-') return false;
    int const oh = two_digits(t, at + 1);
    int const om = two_digits(t, at + 4);
    // `at + 6 == t.size()` is tested first, so `t[at + 3]` is indexed only when it exists. The
    // offset must be exactly "+hh:mm" or "-hh:mm".
    return at + 6 == t.size() && t[at + 3] == ':' && oh >= 0 && oh <= 23 && om >= 0 && om <= 59;
}

std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view text) {
    TRY_ASSIGN(ReleaseManifest manifest, json_forms::read<ReleaseManifest>(text));
    // With "platforms" present, the top-level package is not required. "url" is checked before
    // "signature", so a manifest missing both reports "url".
    if (!manifest.platforms) {
        if (!manifest.url) return std::unexpected(std::string("the `url` field was not set on the updater response"));
        if (!manifest.signature)
            return std::unexpected(std::string("the `signature` field was not set on the updater response"));
    }
    return manifest;
}

std::optional<ReleasePlatform> release_package_for(ReleaseManifest const& manifest, std::string_view target) {
    if (!manifest.platforms) {
        // Checked again because the manifest may have been built without `read_release_manifest`;
        // a half-filled top-level package gives none rather than empty strings.
        if (!manifest.url || !manifest.signature) return std::nullopt;
        return ReleasePlatform{*manifest.url, *manifest.signature};
    }
    // The target must match a key of "platforms" exactly and in case; the entry is returned as a
    // copy.
    auto const it = manifest.platforms->find(std::string(target));
    if (it == manifest.platforms->end()) return std::nullopt;
    return it->second;
}

AigcLabel new_aigc_label(std::string_view producer) {
    AigcLabel label;
    label.content_producer = producer;
    label.produce_id = ids::new_uuid_v4();
    // The producer is also named as the propagator, with the same id. `label` keeps its default
    // "1", and the reserved codes stay empty.
    label.content_propagator = label.content_producer;
    label.propagate_id = label.produce_id;
    return label;
}

std::string aigc_sidecar_text(AigcMarker const& marker) {
    // The pretty text ends with one line feed.
    return json_forms::write_pretty(marker) + "\n";
}

bool aigc_marks_inside(std::filesystem::path const& file) {
    // `extension()` includes the dot and takes only the last one, so "a.docx.bak" gives ".bak". A
    // dot file named ".docx" has no extension and does not match. Only ASCII letters are lowered,
    // so ".DOCX" matches.
    std::string const extension = file.extension().string();
    std::string lower;
    for (char c : extension) lower += ascii_lower(c);
    return lower == ".docx" || lower == ".pptx" || lower == ".xlsx";
}

std::optional<std::filesystem::path> aigc_sidecar_path(std::filesystem::path const& root,
                                                       std::filesystem::path const& file) {
    // Normalising removes "." and folds "dir/..", but a leading ".." stays and is rejected in the
    // loop below.
    std::filesystem::path const base = root.lexically_normal();
    std::filesystem::path const target = file.lexically_normal();
    // Inside the root: every component of the root starts the file's path, and no ".." is left.
    auto r = base.begin();
    auto f = target.begin();
    // The root loop stops at an empty component, which is how a root ending in a separator, such
    // as "/w/", ends. Components compare whole, so root "/work" does not contain "/workspace/x".
    for (; r != base.end() && !r->empty(); ++r, ++f)
        if (f == target.end() || *r != *f) return std::nullopt;
    std::filesystem::path folder;
    std::filesystem::path name;
    // Each new component pushes the previous name into `folder`, so the last one becomes `name`.
    // For example, root "/w" and "/w/docs/a.txt" give folder "docs" and name "a.txt", which is
    // "/w/.korvane/aigc/docs/a.txt.korvane-aigc.json".
    for (; f != target.end(); ++f) {
        if (*f == "..") return std::nullopt;
        if (f->empty() || *f == ".") continue;
        if (!name.empty()) folder /= name;
        name = *f;
    }
    // A path that ends in a separator names a folder: its files' marker is named "file".
    if (target.has_filename() == false && !name.empty()) {
        folder /= name;
        name.clear();
    }
    std::string const file_name = name.empty() ? std::string("file") : name.string();
    return base / ".korvane" / "aigc" / folder / (file_name + ".korvane-aigc.json");
}

Record<DebugConfig> const& json_record(std::type_identity<DebugConfig>) {
    using D = DebugConfig;
    // Seven of the nine fields carry `or_default`; the two optional channel fields,
    // `installed_updater_channel` and `channel_switch_app_version`, do not. The keys are the
    // member names.
    static Record<D> const record{"DebugConfig",
                                  {
                                      field("sign_enabled", &D::sign_enabled).or_default(),
                                      field("quillfen_env", &D::quillfen_env).or_default(),
                                      field("telemetry_env", &D::telemetry_env).or_default(),
                                      field("telemetry_sign", &D::telemetry_sign).or_default(),
                                      field("updater_channel", &D::updater_channel).or_default(),
                                      field("installed_updater_channel", &D::installed_updater_channel),
                                      field("channel_reinstall_pending", &D::channel_reinstall_pending).or_default(),
                                      field("channel_switch_app_version", &D::channel_switch_app_version),
                                      field("nimbrell_market_enabled", &D::nimbrell_market_enabled).or_default(),
                                  }};
    return record;
}

Record<EngineInfo> const& json_record(std::type_identity<EngineInfo>) {
    // Three keys; `mock_mode` is written like any other field.
    static Record<EngineInfo> const record{"EngineInfo",
                                           {
                                               field("version", &EngineInfo::version),
                                               field("nimbrell_home", &EngineInfo::nimbrell_home),
                                               field("mock_mode", &EngineInfo::mock_mode),
                                           }};
    return record;
}

Record<BuildInfo> const& json_record(std::type_identity<BuildInfo>) {
    // The optional members are written as null when absent.
    static Record<BuildInfo> const record{"BuildInfo",
                                          {
                                              field("version", &BuildInfo::version),
                                              field("channel", &BuildInfo::channel),
                                              field("nimbrell_commit", &BuildInfo::nimbrell_commit),
                                              field("git_sha", &BuildInfo::git_sha),
                                              field("build_time", &BuildInfo::build_time),
                                          }};
    return record;
}

Record<BundleAccount> const& json_record(std::type_identity<BundleAccount>) {
    // A single key; when nobody is signed in, "user_id" is null.
    static Record<BundleAccount> const record{"BundleAccount", {field("user_id", &BundleAccount::user_id)}};
    return record;
}

Record<OsInfo> const& json_record(std::type_identity<OsInfo>) {
    // The keys are the member names, and the three optional versions are written as null when
    // absent.
    static Record<OsInfo> const record{"OsInfo",
                                       {
                                           field("platform", &OsInfo::platform),
                                           field("arch", &OsInfo::arch),
                                           field("os_version", &OsInfo::os_version),
                                           field("os_build", &OsInfo::os_build),
                                           field("webview_engine", &OsInfo::webview_engine),
                                           field("webview_version", &OsInfo::webview_version),
                                       }};
    return record;
}

Record<BundleSession> const& json_record(std::type_identity<BundleSession>) {
    using S = BundleSession;
    // The keys are the member names; `created_at`, `updated_at` and `message_count` are 64-bit
    // integers.
    static Record<S> const record{"BundleSession",
                                  {
                                      field("id", &S::id),
                                      field("kind", &S::kind),
                                      field("name", &S::name),
                                      field("working_dir", &S::working_dir),
                                      field("model", &S::model),
                                      field("provider", &S::provider),
                                      field("created_at", &S::created_at),
                                      field("updated_at", &S::updated_at),
                                      field("message_count", &S::message_count),
                                  }};
    return record;
}

Record<BundleFile> const& json_record(std::type_identity<BundleFile>) {
    // `bytes` and `source_bytes` differ when `truncated` is set.
    static Record<BundleFile> const record{"BundleFile",
                                           {
                                               field("path", &BundleFile::path),
                                               field("bytes", &BundleFile::bytes),
                                               field("source_bytes", &BundleFile::source_bytes),
                                               field("truncated", &BundleFile::truncated),
                                               field("sha256", &BundleFile::sha256),
                                           }};
    return record;
}

Record<SnapshotFigures> const& json_record(std::type_identity<SnapshotFigures>) {
    using S = SnapshotFigures;
    // These are written on their own only through `RedactionSummary`, where they are flattened.
    static Record<S> const record{"SnapshotFigures",
                                  {
                                      field("images_stripped", &S::images_stripped),
                                      field("images_bytes_stripped", &S::images_bytes_stripped),
                                      field("fts_dropped", &S::fts_dropped),
                                      field("sessions_dropped_for_size", &S::sessions_dropped_for_size),
                                  }};
    return record;
}

Record<RedactionSummary> const& json_record(std::type_identity<RedactionSummary>) {
    // `flatten` puts the snapshot's four keys beside "credential_fields" in one object instead of
    // under "snapshot".
    static Record<RedactionSummary> const record{"RedactionSummary",
                                                 {
                                                     field("credential_fields", &RedactionSummary::credential_fields),
                                                     field("snapshot", &RedactionSummary::snapshot).flatten(),
                                                 }};
    return record;
}

Record<BundleManifest> const& json_record(std::type_identity<BundleManifest>) {
    using M = BundleManifest;
    // `debug` is a raw JSON value, so whatever `manifest_debug_value` produced, including null, is
    // written as it is.
    static Record<M> const record{"BundleManifest",
                                  {
                                      field("schema_version", &M::schema_version),
                                      field("bundle_id", &M::bundle_id),
                                      field("created_at", &M::created_at),
                                      field("app", &M::app),
                                      field("device_id", &M::device_id),
                                      field("launch_id", &M::launch_id),
                                      field("account", &M::account),
                                      field("debug", &M::debug),
                                      field("os", &M::os),
                                      field("sessions", &M::sessions),
                                      field("files", &M::files),
                                      field("redaction", &M::redaction),
                                  }};
    return record;
}

Record<UpdateCheckResult> const& json_record(std::type_identity<UpdateCheckResult>) {
    using U = UpdateCheckResult;
    // The keys here are camelCase and differ from the member names, so renaming a member does not
    // change the reply.
    static Record<U> const record{"UpdateCheckResult",
                                  {
                                      field("hasUpdate", &U::has_update),
                                      field("currentVersion", &U::current_version),
                                      field("latestVersion", &U::latest_version),
                                      field("releaseNotes", &U::release_notes),
                                      field("checkedAt", &U::checked_at),
                                      field("updaterChannel", &U::updater_channel),
                                      field("endpoint", &U::endpoint),
                                      field("updateRid", &U::update_rid),
                                      field("channelReinstall", &U::channel_reinstall),
                                      field("mandatoryUpdate", &U::mandatory_update),
                                  }};
    return record;
}

Record<DownloadStarted> const& json_record(std::type_identity<DownloadStarted>) {
    static Record<DownloadStarted> const record{"DownloadStarted",
                                                {field("contentLength", &DownloadStarted::content_length)}};
    return record;
}

Record<DownloadProgress> const& json_record(std::type_identity<DownloadProgress>) {
    // One key, the size of a single chunk.
    static Record<DownloadProgress> const record{"DownloadProgress",
                                                 {field("chunkLength", &DownloadProgress::chunk_length)}};
    return record;
}

Record<ReleasePlatform> const& json_record(std::type_identity<ReleasePlatform>) {
    // Both keys are plain strings, with no format check on the URL or signature.
    static Record<ReleasePlatform> const record{"ReleasePlatform",
                                                {
                                                    field("url", &ReleasePlatform::url),
                                                    field("signature", &ReleasePlatform::signature),
                                                }};
    return record;
}

Record<ReleaseManifest> const& json_record(std::type_identity<ReleaseManifest>) {
    using M = ReleaseManifest;
    // `alias("name")` lets the feed give the version under "name" as well as "version". "pub_date"
    // alone goes through the RFC 3339 kind.
    static Record<M> const record{"ReleaseManifest",
                                  {
                                      field("version", &M::version).alias("name"),
                                      field("notes", &M::notes),
                                      field("pub_date", &M::pub_date, rfc3339_text_kind()).or_default(),
                                      field("platforms", &M::platforms),
                                      field("url", &M::url),
                                      field("signature", &M::signature),
                                  }};
    return record;
}

Record<AigcLabel> const& json_record(std::type_identity<AigcLabel>) {
    using L = AigcLabel;
    // The keys are PascalCase names, unlike the members; the reserved codes are written as empty
    // strings.
    static Record<L> const record{"AigcLabel",
                                  {
                                      field("Label", &L::label),
                                      field("ContentProducer", &L::content_producer),
                                      field("ProduceID", &L::produce_id),
                                      field("ReservedCode1", &L::reserved_code1),
                                      field("ContentPropagator", &L::content_propagator),
                                      field("PropagateID", &L::propagate_id),
                                      field("ReservedCode2", &L::reserved_code2),
                                  }};
    return record;
}

Record<AigcMarker> const& json_record(std::type_identity<AigcMarker>) {
    // The label is nested under the single key "AIGC".
    static Record<AigcMarker> const record{"AigcMarker", {field("AIGC", &AigcMarker::aigc)}};
    return record;
}

} // namespace korvane::forms
