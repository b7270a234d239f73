/*
 * Builds the JSON descriptions that base/json uses to read and write the MCP, hook and skill
 * records, and sorts the server status rows. Each kind maps an enum to the texts in the header's
 * name table. Each record lists its keys in the order they are written, and that order is also the
 * position each value takes when a record is read from an array. Every description is a
 * function-local static, built once on first use and then returned by reference.
 */
#include "desktop/forms/mcp_hook_skill_records.hpp"

#include "base/json/unit_enum.hpp"

#include <algorithm>
#include <tuple>

namespace korvane::forms {

using json::field;
using json::Record;

// std::tie compares working_dir first and name only on a tie, both with std::string's byte order:
// "/w1" sorts before "/w2", and inside "/w2" "B" (0x42) precedes "a" (0x61). std::sort is not
// stable, so rows equal in both keys may end up in any order.
void sort_server_statuses(std::vector<McpServerStatus>& statuses) {
    std::sort(statuses.begin(), statuses.end(), [](McpServerStatus const& a, McpServerStatus const& b) {
        return std::tie(a.working_dir, a.name) < std::tie(b.working_dir, b.name);
    });
}

// The texts come from kDesktopMcpTransportNames, listed in the enumerators' order; keep that table
// in step with the enum. Reading any other text fails with "unknown variant `http`, expected
// `stdio` or `sse`".
json::KindOf<DesktopMcpTransport> const& json_kind(std::type_identity<DesktopMcpTransport>) {
    static json::KindOf<DesktopMcpTransport> const k =
        json::unit_enum_kind<DesktopMcpTransport>(kDesktopMcpTransportNames);
    return k;
}

json::KindOf<SkillScope> const& json_kind(std::type_identity<SkillScope>) {
    static json::KindOf<SkillScope> const k = json::unit_enum_kind<SkillScope>(kSkillScopeNames);
    return k;
}

json::KindOf<SkillRepoWarning> const& json_kind(std::type_identity<SkillRepoWarning>) {
    static json::KindOf<SkillRepoWarning> const k = json::unit_enum_kind<SkillRepoWarning>(kSkillRepoWarningNames);
    return k;
}

// Only "name" and "type" must be present: a missing "name" fails with "missing field `name`",
// fields marked or_default take the struct's defaults, and absent optionals stay empty.
// "auto_approve" is also accepted as a spelling of "autoApprove", but giving both fails as a
// duplicate. An unlisted key such as "timeout_ms" is ignored. Read from an array, the values fill
// name, type, disabled and so on in this order.
Record<DesktopMcpServer> const& json_record(std::type_identity<DesktopMcpServer>) {
    using S = DesktopMcpServer;
    static Record<S> const record{"DesktopMcpServer",
                                  {
                                      field("name", &S::name),
                                      field("type", &S::type),
                                      field("disabled", &S::disabled).or_default(),
                                      field("command", &S::command),
                                      field("args", &S::args).or_default(),
                                      field("url", &S::url),
                                      field("env", &S::env).or_default(),
                                      field("headers", &S::headers).or_default(),
                                      field("timeoutMs", &S::timeout_ms),
                                      field("trust", &S::trust).or_default(),
                                      field("autoApprove", &S::auto_approve).alias("auto_approve").or_default(),
                                  }};
    return record;
}

// Every key is written, with null for an empty optional. The keys match DesktopMcpServer's except
// "enabled", which stands in place of "disabled".
Record<McpServerView> const& json_record(std::type_identity<McpServerView>) {
    using V = McpServerView;
    static Record<V> const record{"McpServerView",
                                  {
                                      field("name", &V::name),
                                      field("type", &V::type),
                                      field("enabled", &V::enabled),
                                      field("command", &V::command),
                                      field("args", &V::args),
                                      field("url", &V::url),
                                      field("env", &V::env),
                                      field("headers", &V::headers),
                                      field("timeoutMs", &V::timeout_ms),
                                      field("trust", &V::trust),
                                      field("autoApprove", &V::auto_approve),
                                  }};
    return record;
}

// Unlike the server rows, these keys are snake case.
Record<McpServerList> const& json_record(std::type_identity<McpServerList>) {
    static Record<McpServerList> const record{"McpServerList",
                                              {
                                                  field("config_path", &McpServerList::config_path),
                                                  field("servers", &McpServerList::servers),
                                              }};
    return record;
}

// omit_when_absent drops the "error" key when error is empty; without it the key would be written
// as null.
Record<McpConnectPayload> const& json_record(std::type_identity<McpConnectPayload>) {
    using P = McpConnectPayload;
    static Record<P> const record{"McpConnectPayload",
                                  {
                                      field("server", &P::server),
                                      field("state", &P::state),
                                      field("error", &P::error).omit_when_absent(),
                                      field("working_dir", &P::working_dir),
                                  }};
    return record;
}

// Same layout as the connect payload, so an absent error is left out of each row.
Record<McpServerStatus> const& json_record(std::type_identity<McpServerStatus>) {
    using S = McpServerStatus;
    static Record<S> const record{"McpServerStatus",
                                  {
                                      field("name", &S::name),
                                      field("status", &S::status),
                                      field("error", &S::error).omit_when_absent(),
                                      field("working_dir", &S::working_dir),
                                  }};
    return record;
}

// A missing "type" falls back to the struct's default "command".
Record<CCHookSpec> const& json_record(std::type_identity<CCHookSpec>) {
    static Record<CCHookSpec> const record{"CCHookSpec",
                                           {
                                               field("type", &CCHookSpec::type).or_default(),
                                               field("command", &CCHookSpec::command),
                                               field("timeout", &CCHookSpec::timeout),
                                           }};
    return record;
}

// Each element of "hooks" goes through the CCHookSpec record.
Record<CCHookGroup> const& json_record(std::type_identity<CCHookGroup>) {
    static Record<CCHookGroup> const record{"CCHookGroup",
                                            {
                                                field("matcher", &CCHookGroup::matcher),
                                                field("hooks", &CCHookGroup::hooks),
                                            }};
    return record;
}

// scope and warning are written as their lower-case names; warning has no omit_when_absent, so a
// skill without one is written as "warning":null.
Record<SkillEntry> const& json_record(std::type_identity<SkillEntry>) {
    using E = SkillEntry;
    static Record<E> const record{"SkillEntry",
                                  {
                                      field("name", &E::name),
                                      field("description", &E::description),
                                      field("scope", &E::scope),
                                      field("source_path", &E::source_path),
                                      field("skill_dir", &E::skill_dir),
                                      field("executable", &E::executable),
                                      field("enabled", &E::enabled),
                                      field("warning", &E::warning),
                                  }};
    return record;
}

// An empty project_dir is written as null, and each skill through the SkillEntry record.
Record<SkillsOverview> const& json_record(std::type_identity<SkillsOverview>) {
    static Record<SkillsOverview> const record{"SkillsOverview",
                                               {
                                                   field("global_dir", &SkillsOverview::global_dir),
                                                   field("project_dir", &SkillsOverview::project_dir),
                                                   field("skills", &SkillsOverview::skills),
                                               }};
    return record;
}

// Reuses the SkillEntry record, so these rows have the same keys as the overview's skills.
Record<DiscoverableSkillSource> const& json_record(std::type_identity<DiscoverableSkillSource>) {
    static Record<DiscoverableSkillSource> const record{"DiscoverableSkillSource",
                                                        {
                                                            field("tool", &DiscoverableSkillSource::tool),
                                                            field("path", &DiscoverableSkillSource::path),
                                                            field("skills", &DiscoverableSkillSource::skills),
                                                        }};
    return record;
}

} // namespace korvane::forms
