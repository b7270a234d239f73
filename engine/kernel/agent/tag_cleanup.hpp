// Removal of tool-call markup and placeholder phrases that models leak into their reasoning text:
// tags marked "DSML" that name a parameter, a stray leading "</parameter>", and phrases such as
// "(no reasoning detected)". None of that may reach the user or the stored conversation. The
// cleanup only removes text; it never turns markup into a tool call.
#pragma once

#include <string>
#include <string_view>

namespace nimbrell::engine {

// The text without leaked parameter tags and placeholder phrases, trimmed when anything was
// removed; a text with nothing to remove comes back byte for byte. Every cut falls on an ASCII
// character, so valid UTF-8 stays valid.
[[nodiscard]] std::string strip_leaked_parameter_tags(std::string_view text);

} // namespace nimbrell::engine
