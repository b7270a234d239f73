// The reviewer's system prompt: what a review is, what to report and how, and when to stop. Fixed
// English text around the model name, with an execution-discipline block for the model families
// that need it to report through the tool and stop cleanly.
#pragma once

#include <string>
#include <string_view>

namespace nimbrell::review {

// The reviewer prompt for `model` (inserted as given); models whose ASCII-lower-cased name holds
// "deepseek" or "qwen" also get the execution-discipline block.
[[nodiscard]] std::string reviewer_system_prompt(std::string_view model);

} // namespace nimbrell::review
