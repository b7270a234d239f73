// The records of the settings window's reports on the user's own work: the agent-assets scan of
// the coding tools installed in the home and its usage profile, cached in
// "agent-assets-cache.json" (compact), and the usage statistics of this program's turns, counted
// from the watermark in "usage_stats.json" (pretty). Every key is written every time, absent
// values as null; the day and event maps in ascending byte order of their keys. Counts are
// unsigned 64-bit, times signed 64-bit Unix milliseconds.
#pragma once

#include "base/json/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace korvane::forms {

// Files of one asset kind.
struct AssetKindStat {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::uint64_t line_unknown_files = 0; // files whose lines were not counted
    friend bool operator==(AssetKindStat const&, AssetKindStat const&) = default;
};

// A tool's files by kind.
struct AssetInventory {
    AssetKindStat sessions;
    AssetKindStat skills;
    AssetKindStat commands;
    AssetKindStat configs;
    friend bool operator==(AssetInventory const&, AssetInventory const&) = default;
};

// What a tool's session files allow to compute; all true when the scan did not say.
struct SessionCapabilities {
    bool line_sessions = true;
    bool has_time_stats = true;
    bool has_family = true;
    friend bool operator==(SessionCapabilities const&, SessionCapabilities const&) = default;
};

// One project the tool's sessions belong to.
struct ProjectShare {
    std::string project; // the project's key
    std::string display;
    std::optional<std::string> path;
    std::uint64_t sessions = 0;
    friend bool operator==(ProjectShare const&, ProjectShare const&) = default;
};

using DayCounts = std::map<std::string, std::uint64_t>;

// A tool's usage figures.
struct ToolUsageStats {
    std::optional<std::int64_t> first_activity_ms;
    std::optional<std::int64_t> last_activity_ms;
    std::vector<std::uint64_t> active_user_hours = std::vector<std::uint64_t>(24); // exactly 24, hour 0 first
    DayCounts new_sessions_by_day;
    DayCounts active_sessions_by_day;
    DayCounts active_session_bytes_by_day;
    DayCounts active_session_lines_by_day;
    std::uint64_t transcript_families = 0;
    std::uint64_t fork_copies = 0;
    std::vector<ProjectShare> projects;
    std::uint64_t session_files = 0;
    std::uint64_t subagent_files = 0;
    std::uint64_t guardian_files = 0;
    std::uint64_t session_lines_total = 0;
    std::uint64_t session_lines_max = 0;
    std::uint64_t session_lines_median = 0;
    std::vector<std::uint64_t> length_buckets = std::vector<std::uint64_t>(4); // short, medium, long, very long
    std::uint64_t envelope_events = 0;
    DayCounts event_types; // by event type
    std::uint64_t metadata_only_files = 0;
    std::uint64_t corrupt_lines = 0;
    friend bool operator==(ToolUsageStats const&, ToolUsageStats const&) = default;
};

// One coding tool found in the home.
struct ToolAssets {
    std::string tool;
    std::string display_name;
    std::string home_dir;
    bool installed = false;
    AssetInventory inventory;
    ToolUsageStats usage;
    std::optional<std::string> session_note;
    SessionCapabilities capabilities;
    friend bool operator==(ToolAssets const&, ToolAssets const&) = default;
};

// One file the scan looked at.
struct AssetFileRef {
    std::string tool;
    std::string kind;
    std::string path;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> lines; // none: not counted
    std::optional<std::string> role;
    std::optional<std::string> sha256;
    bool metadata_only = false;
    std::uint64_t corrupt_lines = 0;
    friend bool operator==(AssetFileRef const&, AssetFileRef const&) = default;
};

// A numbered fact for the usage profile.
struct Fact {
    std::string id; // as quoted in the profile ("ev:" references)
    std::string text;
    friend bool operator==(Fact const&, Fact const&) = default;
};

// The result of one scan; the reply of `agent_assets_scan`.
struct AgentAssetsSnapshot {
    std::int64_t scanned_at_ms = 0;
    bool cancelled = false;
    std::vector<ToolAssets> tools;
    std::vector<Fact> facts;
    std::vector<AssetFileRef> asset_refs;
    friend bool operator==(AgentAssetsSnapshot const&, AgentAssetsSnapshot const&) = default;
};

// The last generated usage profile.
struct CacheProfile {
    std::string markdown;
    std::string model;
    std::int64_t generated_at_ms = 0;
    friend bool operator==(CacheProfile const&, CacheProfile const&) = default;
};

// "agent-assets-cache.json"; also the reply of `agent_assets_load_cache` (null without a cache).
struct AgentAssetsCache {
    AgentAssetsSnapshot snapshot;
    std::optional<CacheProfile> profile;
    friend bool operator==(AgentAssetsCache const&, AgentAssetsCache const&) = default;
};

// The reply of `agent_assets_generate_profile`.
struct UsageProfileResult {
    std::string markdown;
    std::string model;
    std::optional<std::string> note; // a remark on how the profile was made
    friend bool operator==(UsageProfileResult const&, UsageProfileResult const&) = default;
};

// "usage_stats.json".
struct UsageStatsConfig {
    std::int64_t watermark_ms = 0;
    friend bool operator==(UsageStatsConfig const&, UsageStatsConfig const&) = default;
};

// The most used model of the window.
struct UsageTopModel {
    std::string model;
    std::uint32_t percent = 0; // of the window's tokens
    friend bool operator==(UsageTopModel const&, UsageTopModel const&) = default;
};

// One day of the heat map.
struct UsageHeatmapDay {
    std::string date;
    std::uint64_t tokens = 0;
    std::uint8_t level = 0; // for colouring
    friend bool operator==(UsageHeatmapDay const&, UsageHeatmapDay const&) = default;
};

// Tokens of one model on one day.
struct UsageDailyModelTokens {
    std::string date;
    std::string model;
    std::uint64_t tokens = 0;
    friend bool operator==(UsageDailyModelTokens const&, UsageDailyModelTokens const&) = default;
};

// The reply of `usage_stats_get`.
struct UsageStatsView {
    std::uint32_t range_days = 0;
    std::int64_t watermark_ms = 0;
    std::int64_t window_start_ms = 0;
    std::uint64_t tokens = 0;
    std::uint64_t session_count = 0;
    std::uint64_t message_count = 0;
    std::uint64_t active_days = 0;
    std::uint64_t streak_days = 0;          // the current run of consecutive active days
    std::optional<UsageTopModel> top_model; // none: no use in the window
    std::vector<UsageHeatmapDay> heatmap;
    std::vector<UsageDailyModelTokens> daily_by_model;
    friend bool operator==(UsageStatsView const&, UsageStatsView const&) = default;
};

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::Record<AssetKindStat> const& json_record(std::type_identity<AssetKindStat>);
[[nodiscard]] json::Record<AssetInventory> const& json_record(std::type_identity<AssetInventory>);
[[nodiscard]] json::Record<SessionCapabilities> const& json_record(std::type_identity<SessionCapabilities>);
[[nodiscard]] json::Record<ProjectShare> const& json_record(std::type_identity<ProjectShare>);
[[nodiscard]] json::Record<ToolUsageStats> const& json_record(std::type_identity<ToolUsageStats>);
[[nodiscard]] json::Record<ToolAssets> const& json_record(std::type_identity<ToolAssets>);
[[nodiscard]] json::Record<AssetFileRef> const& json_record(std::type_identity<AssetFileRef>);
[[nodiscard]] json::Record<Fact> const& json_record(std::type_identity<Fact>);
[[nodiscard]] json::Record<AgentAssetsSnapshot> const& json_record(std::type_identity<AgentAssetsSnapshot>);
[[nodiscard]] json::Record<CacheProfile> const& json_record(std::type_identity<CacheProfile>);
[[nodiscard]] json::Record<AgentAssetsCache> const& json_record(std::type_identity<AgentAssetsCache>);
[[nodiscard]] json::Record<UsageProfileResult> const& json_record(std::type_identity<UsageProfileResult>);
[[nodiscard]] json::Record<UsageStatsConfig> const& json_record(std::type_identity<UsageStatsConfig>);
[[nodiscard]] json::Record<UsageTopModel> const& json_record(std::type_identity<UsageTopModel>);
[[nodiscard]] json::Record<UsageHeatmapDay> const& json_record(std::type_identity<UsageHeatmapDay>);
[[nodiscard]] json::Record<UsageDailyModelTokens> const& json_record(std::type_identity<UsageDailyModelTokens>);
[[nodiscard]] json::Record<UsageStatsView> const& json_record(std::type_identity<UsageStatsView>);

} // namespace korvane::forms
