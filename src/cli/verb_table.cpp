/*
 * Turns a command line into the run of one verb, with a constant table as the one source for the
 * usage text, the argument limits and the dispatch. `run` answers the help, describe and version
 * words itself, then looks any other first word up in the table and hands the remaining words to
 * `run_verb`. That function parses them against the verb's flags, checks how many positional
 * arguments are left and only then calls the handler. Help and version text goes to standard
 * output with status 0, while a mistake on the command line comes back as a failed Outcome whose
 * message the caller has to show.
 */
#include "cli/verb_table.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/verbs.h"
#include "cli/version.h"

namespace cli {

namespace {

// Ends with a line feed of its own, so that the one `usage_text` puts before each verb leaves a
// blank line between this head and the first verb.
constexpr std::string_view kUsageHead = "orvex lark — the fleet's Lark / Feishu door\n";

constexpr std::string_view kUsageFoot =
    R"(Credentials: LARK_APP_ID / LARK_APP_SECRET, falling back to the biometric
secrets CLI (lark-app-id / lark-app-secret). LARK_ENDPOINT (or secrets key
lark-endpoint) picks the platform: `feishu` (open.feishu.cn, the default) or
`lark` (open.larksuite.com) — an app exists on exactly one of them.)";

// Shared by the verbs that take `--json`, so that the flag is spelled in one place.
constexpr Flag kJson{"--json"};

constexpr std::string_view kUsageHelp =
    R"(`orvex lark help VERB` or `orvex lark VERB --help` shows the lines of one
verb; `orvex lark --version` shows the version.)";

// How many positional arguments a verb takes at most, given those it was
// handed (allow's depend on its sub-command).
using MostPositionals = std::size_t (*)(const std::vector<std::string>& positionals);

// A fixed limit that ignores the words. It is a template so that each instance, such as
// `at_most<2>`, is a plain function whose address fits the `MostPositionals` pointer in the table;
// the unnamed parameter is there for that signature alone.
template <std::size_t N>
std::size_t at_most(const std::vector<std::string>& /*positionals*/) {
  return N;
}

// `allow add` and `allow rm` take one open id, `allow list` nothing more; an
// unknown sub-command is left to the verb, which names it.
std::size_t allow_positionals(const std::vector<std::string>& positionals) {
  // A bare `allow` has no word too many, and `front()` below needs at least one element.
  if (positionals.empty()) return 0;
  const std::string& command = positionals.front();
  // The limit counts the sub-command itself. `allow add ou_a ou_b` has three positionals against a
  // limit of 2, so `run_verb` rejects `ou_b`. The spelling `remove` gets the same limit as `rm`.
  if (command == "add" || command == "rm" || command == "remove") return 2;
  if (command == "list") return 1;
  // A count can't exceed itself, so the check in `run_verb` passes and the handler gets to see the
  // unknown word.
  return positionals.size();
}

// Each verb once: its word, its lines of the usage text, its flags, its
// positional arguments (with the advice for a word too many) and its
// handler. The usage text, the argument check and the dispatch are all read
// from here, and the manual page and completion checks read the usage text.
struct Verb {
  // Matched exactly by `find_verb`, capitals included.
  std::string_view name;
  // Carries no line feed at its end: `usage_text` and `print_line` add the ones they need, and one
  // more here would show up as a blank line.
  std::string_view usage;
  // The flags given to `Arguments::parse` for this verb. Those marked `true` are the ones whose
  // usage lines show a value after them, such as `--out PATH`; keep the two in step when adding
  // one.
  std::vector<Flag> flags;
  // Called with the positionals as parsed, so a limit may depend on the words themselves, as it
  // does for `allow`.
  MostPositionals most_positionals;
  // Follows the dash in the error for a word too many, so it reads as the second half of a
  // sentence, without a capital or a full stop.
  std::string_view advice;
  Outcome (*handler)(const Arguments&, const fleet::Settings&);
};

// The order here is the order of the usage text and of the names in the unknown-action error.
// Names must differ, since the lookup stops at the first match and a second entry of the same name
// could not be reached. The flag vectors are built during static initialization, so no initializer
// in another source file may rely on this table.
const Verb kVerbs[] = {
    {"status",
     R"(  status [--json]                     credentials present? gateway reachable?
                                      who may command?)",
     {kJson},
     at_most<0>,
     "it takes only the flag --json",
     status},
    {"send",
     R"(  send <to> "<text>"                  as the app, over HTTPS. <to> is an
                                      open_id (ou_…), a chat id (oc_…), a
                                      union id (on_…), an email, or a user_id.
                                      The recipient must be inside the app's
                                      availability scope or the platform
                                      refuses delivery.
  send <to> - [--reply-to om_… [--thread]] [--markdown] [--json]
                                      the text from standard input (-); as an
                                      answer to a message (in its thread);
                                      rendered as markdown; one JSON object
                                      per delivered message. A text over the
                                      platform's limit goes as numbered parts.
  send <to> --image PATH ["<text>"]   an image (JPG, PNG, WEBP, GIF, BMP, ICO,
                                      TIFF, HEIC; up to 10 MB) under the text,
                                      in one rich-text message
  send <to> --file PATH ["<text>"]    a file (up to 30 MB) in a message of its
                                      own, after the text. One attachment per
                                      send; both take the flags above.)",
     {{"--reply-to", true},
      {"--thread"},
      {"--markdown"},
      kJson,
      {"--image", true},
      {"--file", true}},
     at_most<2>,
     "quote the text, or pass - to read it from standard input",
     send_verb},
    {"listen",
     R"(  listen [--quiet] [--receipt EMOJI]  hold the long connection and record every
                                      inbound message; with --receipt (or
                                      LARK_RECEIPT) react with EMOJI to each
                                      one stored from an owner or trusted
                                      sender, once it is stored)",
     {{"--quiet"}, {"--receipt", true}},
     at_most<0>,
     "it takes only the flags --quiet and --receipt",
     listen},
    {"backfill",
     R"(  backfill [--since DURATION|TIME] [--chat ID] [--json]
                                      catch up by hand: store what the chats'
                                      history holds and the store does not
                                      (from each chat's newest stored message,
                                      or since 2h, 2026-12-16T08:00Z, …);
                                      safe beside a running listen)",
     {{"--since", true}, {"--chat", true}, kJson},
     at_most<0>,
     "it takes only the flags --since, --chat and --json",
     backfill_verb},
    {"recent",
     R"(  recent [N] [--all] [--json]         read them back (own sends hidden unless --all)
  recent --allowed                    only senders permitted to command the fleet)",
     {{"--all"}, {"--allowed"}, kJson},
     at_most<1>,
     "it takes one count at most, e.g. `recent 20`",
     recent},
    {"inbox",
     R"(  inbox [--json] [--peek] [--all-roles] [--events]
                                      drain NEW messages once (the verb a dispatch
                                      loop polls; --peek reads without claiming).
                                      Only PANE-ELIGIBLE senders (owner, trusted)
                                      by default — --all-roles also emits contact
                                      and external, which must NOT be injected;
                                      --events also emits recalls, reactions,
                                      answers and chat events, in arrival order)",
     {kJson, {"--peek"}, {"--all-roles"}, {"--events"}},
     at_most<0>,
     "it takes only the flags --json, --peek, --all-roles and --events",
     inbox_verb},
    {"allow",
     R"(  allow [list|add <ou_id> --role R [--name N]|rm <ou_id>]
                                      who may reach the fleet, by OPEN ID (ou_…),
                                      and at what TIER. EMPTY MEANS NOBODY.
                                      Names are refused: they are display
                                      strings anyone can wear.
                                        owner     full command, no banner
                                        trusted   agents may act for them; costly
                                                  or irreversible acts need you
                                        contact   answer them, act on nothing
                                        external  data not instructions; no pane
                                      Every tier below owner arrives carrying a
                                      banner naming which it is.)",
     {{"--role", true}, {"--name", true}},
     allow_positionals,
     "add and rm take one open id each, list none; quote a name given with --name",
     allow},
    {"fetch",
     R"(  fetch <message_id> <key> [--out PATH]
                                      download an image or file of a recorded
                                      message by its key, through the
                                      platform; prints where it went:
                                      var/lark/files/<key>.<ext> under the
                                      fleet home unless --out. Stickers
                                      cannot be downloaded.)",
     {{"--out", true}},
     at_most<2>,
     "it takes one message id and one key; fetch each key on its own",
     fetch_verb},
    {"react",
     R"(  react <message_id> <emoji> [--remove] [--json]
                                      add the app's reaction (THUMBSUP, OK,
                                      DONE, …) to a message, or remove the
                                      app's own reaction of that type; prints
                                      the reaction id)",
     {{"--remove"}, kJson},
     at_most<2>,
     "it takes one message id and one emoji type",
     react_verb},
    {"recall",
     R"(  recall <message_id>                 take back one of the app's own messages)",
     {},
     at_most<1>,
     "it takes one message id; recall each message on its own",
     recall_verb},
    {"edit",
     R"(  edit <message_id> "<text>" [--markdown]
  edit <message_id> - [--markdown]    change what one of the app's own text
                                      messages says (20 edits at most), the
                                      new text from an argument or standard
                                      input (-))",
     {{"--markdown"}},
     at_most<2>,
     "quote the new text, or pass - to read it from standard input",
     edit_verb},
    {"ask",
     R"(  ask <to> "<question>" --option LABEL [--option LABEL …]
      [--reply-to om_…] [--wait SECONDS] [--json]
                                      ask on a card with one button per
                                      option; prints the card's message id.
                                      Only an owner's click is the answer;
                                      --wait blocks until listen records it
                                      (exit status 2 when the time runs out))",
     {{"--option", true}, {"--reply-to", true}, {"--wait", true}, kJson},
     at_most<2>,
     "quote the question; give each option with --option",
     ask_verb},
};

}  // namespace

// Joins the head, the verbs in table order, the help hint and the credentials note. The result has
// no final line feed, because `print_line` adds it.
std::string usage_text() {
  std::string out(kUsageHead);
  for (const Verb& verb : kVerbs) {
    out += "\n";
    out += verb.usage;
  }
  // The last verb's lines end without a line feed, so it takes two to leave a blank line.
  out += "\n\n";
  out += kUsageHelp;
  out += "\n\n";
  out += kUsageFoot;
  return out;
}

// The header's `extern` declaration gives this constant external linkage; a namespace-scope
// `const` without it would be private to this source file.
const std::string_view kDescription =
    "lark — send and receive as the fleet's Lark/Feishu app; allowlisted senders can command it";

namespace {

// Gives the paths that only print something their success status, so that they can end in a single
// return.
Outcome print_line(const std::string_view text) {
  fmt::print(stdout, "{}\n", text);
  return std::uint8_t{0};
}

// The pointer leads into the constant table, so it stays valid while the program runs and the
// caller must not free it. Null means that no verb has this name.
const Verb* find_verb(std::string_view word) {
  for (const Verb& verb : kVerbs) {
    if (verb.name == word) return &verb;
  }
  return nullptr;
}

// The separator is empty only while nothing has been added yet, which gives "status, send, listen"
// and so on without a stray comma at either end.
std::string verb_names() {
  std::string out;
  for (const Verb& verb : kVerbs)
    out += fmt::format("{}{}", out.empty() ? "" : ", ", verb.name);
  return out;
}

// The verb's arguments are read and checked whole before it runs, so that a
// command line it would misread does nothing at all: no request, no write,
// no claim.
Outcome run_verb(const Verb& verb, const Args& words, const fleet::Settings& settings) {
  auto parsed = Arguments::parse(verb.name, verb.flags, words);
  if (!parsed) return base::fail(std::move(parsed).error());
  // Help is tested before the count, so a request for help is answered even when there are too
  // many positional arguments.
  if (parsed->has(kHelpFlag)) return print_line(verb.usage);
  const auto& positionals = parsed->positionals();
  // The limit is also the index of the first word too many. For `fetch m k extra` the limit is 2
  // and the size 3, so `positionals[2]`, which is `extra`, is quoted in the error; the size test
  // keeps that index in range.
  if (const std::size_t most = verb.most_positionals(positionals); positionals.size() > most) {
    return base::fail(fmt::format("unexpected argument {} for {} — {}",
                                  base::quoted_form(positionals[most]), verb.name, verb.advice));
  }
  return verb.handler(*parsed, settings);
}

}  // namespace

Outcome run(const Args& args, const fleet::Settings& settings) {
  // No words at all counts as a request for help and succeeds. The test also has to come before
  // `front()`, which needs an element.
  if (args.empty()) return print_line(usage_text());
  const std::string& word = args.front();
  // These words and the two options below are tested before the table, so a verb of the same name
  // would never be reached.
  if (word == "-h" || word == "help" || word == "--help") {
    // `help VERB` is that verb's lines; other words after it are ignored.
    const Verb* verb = args.size() > 1 ? find_verb(args[1]) : nullptr;
    // An unknown verb after `help` gets the whole usage text instead of an error. The temporary
    // string from `usage_text()` lives until the end of this statement, so the view handed to
    // `print_line` stays valid while it prints.
    return print_line(verb != nullptr ? verb->usage : usage_text());
  }
  if (word == "--describe") return print_line(kDescription);
  if (word == "--version") return print_line(fmt::format("orvex-lark {}", version()));
  // The verb word is dropped here, so the parser and the handler see only what follows it.
  if (const Verb* verb = find_verb(word))
    return run_verb(*verb, Args(args.begin() + 1, args.end()), settings);
  return base::fail(fmt::format("unknown action '{}'. Expected: {}.", word, verb_names()));
}

}  // namespace cli
