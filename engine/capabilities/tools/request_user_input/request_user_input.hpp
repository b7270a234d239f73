// `request_user_input`: the model stops to ask the user one structured question, or up to four
// related ones answered together, and goes on with the answers. The tool does not talk to the
// user: it completes and checks the questions, hands them to the host as a host request of kind
// "request_user_input" ({"questions": [...]} for several), waits for the host's answer (a response,
// or {"responses": [...]}; null when nobody answers) and writes the answers as the result text,
// with any images the user attached.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "engine/kernel/host_payload_json.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell::request_user_input {

// The questions of one call, in the order given.
struct Questions {
    std::vector<UserInputRequest> list; // one to four
    bool several = false;               // asked as {"questions": [...]}
};

// Fills in what the model may leave out of a question object: the mode ("single" with options,
// else "text") and a header from the question's first non-blank line (24 characters, "…" when
// cut). Other values are left alone.
void normalize_question(korvane::json::Value& question);

// Refuses a choice question without options.
[[nodiscard]] std::expected<void, std::string> check_question(UserInputRequest const& question);

// The questions of an argument text, or the error text the model gets.
[[nodiscard]] std::expected<Questions, std::string> parse_questions(std::string_view arguments);

// How one answer reads: what was selected and typed, and how many images came with it.
[[nodiscard]] std::string answer_text(UserInputResponse const& response);
// `answer_text`, or "No answer (declined)." for a declined answer.
[[nodiscard]] std::string answer_line_text(UserInputResponse const& response);
// "Q<n> (<header>): <answer>" per question; a question without an answer reads as declined.
[[nodiscard]] std::vector<std::string> answer_lines(std::vector<UserInputRequest> const& questions,
                                                    std::vector<UserInputResponse> const& answers);

// The result for the answer to one question.
[[nodiscard]] ToolResult single_result(UserInputResponse const& response);
// The result for the answers to several questions.
[[nodiscard]] ToolResult multi_result(std::vector<UserInputRequest> const& questions,
                                      std::vector<UserInputResponse> const& responses);

class RequestUserInputTool final : public Tool {
public:
    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;
};

} // namespace nimbrell::request_user_input
