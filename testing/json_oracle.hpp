// Other programs' writings of JSON texts, for comparing our writers with them byte for byte:
// python3's json module and jq. Each text goes in as hex, so that nothing of ours touches it.
#pragma once
#include <string>
#include <vector>

namespace korvane::testing {

// What python3 writes for each text (parsed with json.loads, key order kept): compact is
// json.dumps(v, separators=(",", ":"), ensure_ascii=False), pretty json.dumps(v, indent=2,
// ensure_ascii=False). Empty when python3 could not be run.
struct PythonForms {
    std::string compact;
    std::string pretty;
};
std::vector<PythonForms> python_json_forms(std::vector<std::string> const& texts);

// What `jq -c .` (compact) or `jq .` (pretty) writes for each text; texts with numbers that jq
// rewrites (1.0 becomes 1) do not belong here.
std::vector<std::string> jq_forms(std::vector<std::string> const& texts, bool pretty);

} // namespace korvane::testing
