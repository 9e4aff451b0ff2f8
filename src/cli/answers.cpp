/*
 * Turns a click on a card button into an outcome to store and a reply for the clicker. The
 * button's value is checked against the question asked on the clicked message, then the clicker's
 * role is checked, and only after both may the click take the answer. The store decides whether it
 * wins, and the question in memory is updated to match, so the reply can show the answer just
 * taken. Refusals are ordinary results with a toast; only store errors come back as failures.
 */
#include "cli/answers.h"

#include <fmt/format.h>

#include "lark/wire/card.h"
#include "store/messages.h"

namespace cli {
namespace {

channel::ClickAnswer click_toast(std::string text, std::string type) {
  return {std::move(text), std::move(type), std::nullopt};
}

// The name the card shows for `open_id`: the allowlist's label, else the id.
std::string answerer_name(const fleet::Allowlist& list, const std::string& open_id) {
  const auto entry = list.get(open_id);
  return entry && entry->name ? *entry->name : open_id;
}

channel::ClickAnswer::Answered answered_form(const store::Question& question,
                                             const fleet::Allowlist& list) {
  return {question.text, question.options, *question.answer,
          answerer_name(list, question.answered_by.value_or(""))};
}

}  // namespace

base::Result<ClickJudgement> judge_click(store::Connection& db, const channel::Event& event,
                                         const fleet::Allowlist& list, bool redelivered) {
  ClickJudgement judged;
  // An actor who is not on the list is judged as external.
  const auto role = list.role_of(event.actor).value_or(fleet::Role::external);
  const auto value = lark::parse_button_value(event.value.value_or(""));
  // Set only when the event names a message and its value parsed, so once this holds a question,
  // `value` may be dereferenced too.
  std::optional<store::Question> question;
  if (event.message && value) {
    auto found = store::question_of(db, *event.message);
    if (!found) return base::fail(std::move(found).error());
    question = std::move(*found);
  }
  // The value must name the question asked on this very card, so that a
  // value taken from another card (or made up) answers nothing.
  if (!question || question->nonce != value->nonce || value->option >= question->options.size()) {
    judged.reply = click_toast("This question cannot be answered here", "error");
    return judged;
  }
  const std::string& chosen = question->options[value->option];
  // Recorded before the role check, so the outcome of a refused click still says which option was
  // pressed.
  judged.outcome.answer = chosen;
  if (!role.commands_fleet()) {
    judged.reply = click_toast(std::string(kMayNotAnswer), "error");
    return judged;
  }
  if (!question->answer) {
    // An event without a positive time is stamped with the current time.
    const auto at = event.at > 0 ? event.at : static_cast<std::int64_t>(store::now_secs());
    auto taken = store::take_answer(db, question->message_id, chosen, event.actor,
                                    std::string(role.name()), at);
    if (!taken) return base::fail(std::move(taken).error());
    if (*taken) {
      question->answer = chosen;
      question->answered_by = event.actor;
      judged.outcome.taken = true;
    }
  } else if (redelivered && *question->answer == chosen && question->answered_by == event.actor) {
    // The same click delivered again: it is the answer already.
    judged.outcome.taken = true;
  }
  if (judged.outcome.taken) {
    judged.reply = click_toast(std::string(kAnswerRecorded) + chosen, "success");
  } else {
    judged.reply = click_toast("Already answered: " + *question->answer, "info");
  }
  // Refused clicks have returned by now, so the answered form, with the answer and who gave it,
  // goes only to a role that may command the fleet.
  judged.reply.answered = answered_form(*question, list);
  return judged;
}

}  // namespace cli
