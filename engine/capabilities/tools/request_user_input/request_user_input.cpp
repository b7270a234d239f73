/*
 * Carries one or several structured questions from the model to the host and turns the host's
 * reply into answer text. `parse_questions` reads either top-level question fields or a
 * `questions` array capped at four. Each question first goes through `normalize_question`, which
 * fills in a default mode and a derived header, then through the typed parse, then through
 * `check_question`. `execute` sends one question or a `{"questions": [...]}` payload through the
 * host request channel. It then passes the reply to `single_result` or `multi_result`, which word
 * selections, typed text, images and declines. A missing channel or a null reply becomes an error
 * result.
 */
#include "engine/capabilities/tools/request_user_input/request_user_input.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/kernel/request.hpp"

namespace nimbrell::request_user_input {

namespace {

using korvane::async::Task;
using korvane::json::Value;

// Questions beyond this count are dropped, not refused.
constexpr std::size_t max_questions = 4;
// Counted in Unicode scalars, not bytes, so a multibyte character is never split.
constexpr std::size_t header_chars = 24;
// Answer when the user declined everything.
constexpr std::string_view no_answer =
    "No answer was provided. Proceed with your own best judgment; only ask again if you are truly blocked.";
// Per-question line used for a declined or missing answer.
constexpr std::string_view declined_line = "No answer (declined).";

// A header made from the first line of `question` that is not blank; none when every line is.
std::optional<std::string> derived_header(std::string_view question) {
    // Walks line by line until one is non-blank. For "\n  \nWhich database should we use here?"
    // the header is the first 24 scalars, "Which database should we", plus "…" because the line is
    // longer.
    while (true) {
        std::size_t const feed = question.find('\n');
        std::string_view const line = korvane::text::trim(question.substr(0, feed));
        if (!line.empty()) {
            std::string header(korvane::text::cut_chars(line, header_chars));
            if (korvane::text::count_scalars(line) > header_chars) header += "…";
            return header;
        }
        // Reached after the last line is blank too; the caller then leaves the header as it was.
        if (feed == std::string_view::npos) return std::nullopt;
        question.remove_prefix(feed + 1);
    }
}

std::expected<UserInputRequest, std::string> read_question(Value question, std::string_view error_prefix) {
    // Normalising first fills in `mode` and `header` before the typed parse reads them. The prefix
    // is added only to typed-parse errors; `check_question` messages carry their own.
    normalize_question(question);
    auto read = UserInputRequest::from_json_value(question);
    if (!read) return std::unexpected(std::string(error_prefix) + read.error().text());
    if (auto checked = check_question(*read); !checked) return std::unexpected(std::move(checked.error()));
    return std::move(*read);
}

std::string request_user_input_joined(std::vector<std::string> const& items, std::string_view separator) {
    std::string out;
    for (std::string const& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

Value option_schema() {
    return Value{
        {"type", "object"},
        {"required", Value::array({"label"})},
        {"properties", {{"label", {{"type", "string"}}}, {"description", {{"type", "string"}}}}},
    };
}

// The four properties of one question.
Value question_properties() {
    return Value{
        {"header", {{"type", "string"}, {"description", "Very short label (a few words)."}}},
        {"question", {{"type", "string"}, {"description", "One clear sentence, ideally ending in '?'."}}},
        {"mode",
         {{"type", "string"},
          {"enum", Value::array({"single", "multiple", "text"})},
          {"description", "Optional; if omitted, defaults to \"single\" when `options` is non-empty, else \"text\"."}}},
        {"options",
         {{"type", "array"},
          {"description", "Choices for single/multiple; omit for text."},
          {"items", option_schema()}}},
    };
}

} // namespace

void normalize_question(Value& question) {
    // A non-object is left as it is, for the typed parse to refuse.
    if (!question.is_object()) return;
    auto const mode = question.find("mode");
    // An explicit mode is kept. An absent or null mode becomes "single" when `options` is a
    // non-empty array, else "text".
    if (mode == question.end() || mode->is_null()) {
        auto const options = question.find("options");
        bool const choices = options != question.end() && options->is_array() && !options->empty();
        question["mode"] = choices ? "single" : "text";
    }
    auto const header = question.find("header");
    // A header that is absent, not a string or blank is replaced, but only when `question` is a
    // string with a non-blank line.
    bool const header_missing = header == question.end() || !header->is_string() ||
                                korvane::text::trim(header->get_ref<std::string const&>()).empty();
    auto const text = question.find("question");
    if (header_missing && text != question.end() && text->is_string()) {
        if (std::optional<std::string> made = derived_header(text->get_ref<std::string const&>()))
            question["header"] = std::move(*made);
    }
}

std::expected<void, std::string> check_question(UserInputRequest const& question) {
    // Text mode needs no options and may still carry some; single and multiple need at least one.
    if (question.mode != UserInputMode::Text && question.options.empty())
        return std::unexpected(
            std::string("request_user_input: single/multiple mode requires a non-empty `options` array"));
    return {};
}

std::expected<Questions, std::string> parse_questions(std::string_view arguments) {
    auto value = korvane::json::parse(arguments);
    if (!value) return std::unexpected("invalid request_user_input arguments: " + value.error().text());
    Questions questions;
    // Only an object with an array `questions` takes the list path. Anything else, including a
    // non-array `questions`, is read as one question.
    if (value->is_object()) {
        auto const list = value->find("questions");
        if (list != value->end() && list->is_array()) {
            if (list->empty())
                return std::unexpected(std::string("request_user_input: `questions` must be a non-empty array"));
            // Further questions are dropped without a word: four is what one interaction shows.
            std::size_t const taken = std::min(list->size(), max_questions);
            for (std::size_t i = 0; i < taken; ++i) {
                auto question = read_question((*list)[i], "invalid question in `questions`: ");
                if (!question) return std::unexpected(std::move(question.error()));
                questions.list.push_back(std::move(*question));
            }
            // A one-element array is treated like the single form, so the host gets a bare
            // question and a single reply is expected.
            questions.several = questions.list.size() > 1;
            return questions;
        }
    }
    auto question = read_question(std::move(*value), "invalid request_user_input arguments: ");
    if (!question) return std::unexpected(std::move(question.error()));
    questions.list.push_back(std::move(*question));
    return questions;
}

std::string answer_text(UserInputResponse const& response) {
    // `typed` means non-blank text. With selections A and B, text "note" and one image the result
    // is "User selected: A, B, and User answered: note, and User attached 1 image".
    bool const typed = response.text && !korvane::text::trim(*response.text).empty();
    std::string text;
    if (!response.selected.empty()) {
        text = "User selected: " + request_user_input_joined(response.selected, ", ");
        if (typed) text += ", and User answered: " + *response.text;
    } else if (typed || (response.text && !response.text->empty())) {
        text = "User answered: " + *response.text;
    } else {
        text = "User selected nothing.";
    }
    if (std::size_t const images = response.images.size(); images > 0)
        text += ", and User attached " + std::to_string(images) + (images == 1 ? " image" : " images");
    return text;
}

std::string answer_line_text(UserInputResponse const& response) {
    return response.declined ? std::string(declined_line) : answer_text(response);
}

std::vector<std::string> answer_lines(std::vector<UserInputRequest> const& questions,
                                      std::vector<UserInputResponse> const& answers) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        // Answers missing at the end count as declined, and answers beyond the questions are
        // ignored. Each line reads "Q1 (header): ...".
        std::string const answer = i < answers.size() ? answer_line_text(answers[i]) : std::string(declined_line);
        lines.push_back("Q" + std::to_string(i + 1) + " (" + questions[i].header + "): " + answer);
    }
    return lines;
}

ToolResult single_result(UserInputResponse const& response) {
    // A decline returns the fixed no-answer text and drops any images.
    if (response.declined) return tool_support::ok_result(std::string(no_answer));
    ToolResult result = tool_support::ok_result(answer_text(response));
    result.images = response.images;
    return result;
}

ToolResult multi_result(std::vector<UserInputRequest> const& questions,
                        std::vector<UserInputResponse> const& responses) {
    // Needs a response for every question, each declined. An empty response list with two
    // questions fails the size test and gives two "No answer (declined)." lines instead.
    bool const all_declined =
        responses.size() >= questions.size() &&
        std::all_of(responses.begin(), responses.end(), [](UserInputResponse const& r) { return r.declined; });
    if (all_declined) return tool_support::ok_result(std::string(no_answer));
    ToolResult result = tool_support::ok_result(request_user_input_joined(answer_lines(questions, responses), "\n"));
    // Images are gathered from every response, including those beyond the question count.
    for (UserInputResponse const& response : responses)
        result.images.insert(result.images.end(), response.images.begin(), response.images.end());
    return result;
}

std::string RequestUserInputTool::name() const {
    return "request_user_input";
}

std::string RequestUserInputTool::description() const {
    return "Ask the user structured question(s) and wait for their answer before continuing. Use this ONLY for "
           "decisions that are genuinely the user's to make (a preference, a confirmation, a choice between "
           "approaches), never for anything you can decide, look up or verify yourself with the tools you have. When "
           "the user explicitly "
           "asks for recommendations or choices to pick from, put the concrete options into this tool (mode "
           "\"multiple\" when several of them may be selected) instead of writing them out as prose in your reply. For "
           "ONE question, set "
           "`header`, `question` and `options` (a non-empty list for a choice question); `mode` may be omitted and is "
           "then "
           "inferred (\"single\" when `options` is given, else \"text\"), but must be set to \"multiple\" for several "
           "picks, or \"text\" to force a free-form, typed answer. For up to 4 related questions in ONE interaction, "
           "pass a "
           "`questions` array of those same objects instead of the top-level fields. A free-text \"type your own "
           "answer\" row is always "
           "added automatically for single/multiple, so do not add your own \"Other\"/catch-all option. Keep each "
           "`header` short (a few words); the full question text belongs in `question`.";
}

Value RequestUserInputTool::parameters() const {
    Value question = Value{
        {"type", "object"},
        {"required", Value::array({"header", "question"})},
        {"properties", question_properties()},
    };
    // The top level lists the single-question fields next to `questions` and requires none,
    // because either form is accepted. Array items require `header` and `question`, and `maxItems`
    // matches the cap applied in parsing.
    Value properties = question_properties();
    properties["questions"] = Value{
        {"type", "array"},
        {"description", "Up to 4 questions answered in one interaction. Provide EITHER top-level "
                        "header/question/mode/options for a single question, OR this array."},
        {"maxItems", 4},
        {"items", std::move(question)},
    };
    return Value{{"type", "object"}, {"properties", std::move(properties)}};
}

Task<ToolResult> RequestUserInputTool::execute(std::string arguments, ToolContext context) {
    auto questions = parse_questions(arguments);
    if (!questions) co_return tool_support::error_result(std::move(questions.error()));
    Value payload;
    // The payload shape tells the host which form it is answering: a `questions` list or one bare
    // question object.
    if (questions->several) {
        Value list = Value::array();
        for (UserInputRequest const& question : questions->list) list.push_back(question.to_json_value());
        payload = Value{{"questions", std::move(list)}};
    } else {
        payload = questions->list.front().to_json_value();
    }
    Value answer = nullptr;
    // Without a host channel the answer stays null and the call ends with the
    // unsupported-environment error; a null reply from the host does the same.
    if (context.host_requests) {
        std::shared_ptr<PendingRequests> const pending = context.host_requests;
        answer = co_await request::await_host_reply(*pending, "request_user_input", std::move(payload));
    }
    if (answer.is_null())
        co_return tool_support::error_result("Interactive questions are not supported in this environment.");
    if (!questions->several) {
        // A reply that does not read as a response is treated as a decline.
        auto response = UserInputResponse::from_json_value(answer);
        UserInputResponse declined;
        declined.declined = true;
        co_return single_result(response ? *response : declined);
    }
    std::vector<UserInputResponse> responses;
    // Responses are read only from a `responses` member. An unreadable or missing list leaves it
    // empty, so each question is reported as declined.
    if (answer.is_object()) {
        auto const list = answer.find("responses");
        if (list != answer.end()) {
            if (auto read = UserInputResponse::list_from_json_value(*list)) responses = std::move(*read);
        }
    }
    co_return multi_result(questions->list, responses);
}

} // namespace nimbrell::request_user_input
