#include "cli/verb_table.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/verbs.h"

namespace cli {

namespace {

constexpr std::string_view kUsageHead = "orvex lark — the fleet's Lark / Feishu door\n";

constexpr std::string_view kUsageFoot =
    R"(Credentials: LARK_APP_ID / LARK_APP_SECRET, falling back to the biometric
secrets CLI (lark-app-id / lark-app-secret). LARK_ENDPOINT (or secrets key
lark-endpoint) picks the platform: `feishu` (open.feishu.cn, the default) or
`lark` (open.larksuite.com) — an app exists on exactly one of them.)";

constexpr Flag kJson{"--json"};

// Each verb once: its word, its lines of the usage text, its flags and its
// handler. The usage text, the flag check and the dispatch are all read from
// here, and the manual page and completion checks read the usage text.
struct Verb {
  std::string_view name;
  std::string_view usage;
  std::vector<Flag> flags;
  Outcome (*handler)(const Args&, const fleet::Settings&);
};

const Verb kVerbs[] = {
    {"status",
     R"(  status [--json]                     credentials present? gateway reachable?
                                      who may command?)",
     {kJson},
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
                                      platform's limit goes as numbered parts.)",
     {{"--reply-to", true}, {"--thread"}, {"--markdown"}, kJson},
     send_verb},
    {"listen",
     R"(  listen [--quiet]                    hold the long connection and record every
                                      inbound message)",
     {{"--quiet"}},
     listen},
    {"recent",
     R"(  recent [N] [--all] [--json]         read them back (own sends hidden unless --all)
  recent --allowed                    only senders permitted to command the fleet)",
     {{"--all"}, {"--allowed"}, kJson},
     recent},
    {"inbox",
     R"(  inbox [--json] [--peek] [--all-roles]
                                      drain NEW messages once (the verb a dispatch
                                      loop polls; --peek reads without claiming).
                                      Only PANE-ELIGIBLE senders (owner, trusted)
                                      by default — --all-roles also emits contact
                                      and external, which must NOT be injected)",
     {kJson, {"--peek"}, {"--all-roles"}},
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
     fetch_verb},
};

}  // namespace

std::string usage_text() {
  std::string out(kUsageHead);
  for (const Verb& verb : kVerbs) {
    out += "\n";
    out += verb.usage;
  }
  out += "\n\n";
  out += kUsageFoot;
  return out;
}

const std::string_view kDescription =
    "lark — send and receive as the fleet's Lark/Feishu app; allowlisted senders can command it";

namespace {

Outcome print_line(const std::string_view text) {
  fmt::print(stdout, "{}\n", text);
  return std::uint8_t{0};
}

Args verb_arguments(const Args& args) {
  return Args(args.begin() + 1, args.end());
}

}  // namespace

std::string verb_names() {
  std::string out;
  for (const Verb& verb : kVerbs)
    out += fmt::format("{}{}", out.empty() ? "" : ", ", verb.name);
  return out;
}

Outcome run(const Args& args, const fleet::Settings& settings) {
  if (args.empty()) return print_line(usage_text());
  const std::string& word = args.front();
  if (word == "-h" || word == "help" || word == "--help") return print_line(usage_text());
  if (word == "--describe") return print_line(kDescription);
  for (const Verb& verb : kVerbs) {
    if (verb.name != word) continue;
    const Args rest = verb_arguments(args);
    if (auto checked = check_flags(verb.name, verb.flags, rest); !checked) {
      return base::fail(std::move(checked).error());
    }
    return verb.handler(rest, settings);
  }
  return base::fail(fmt::format("unknown action '{}'. Expected: {}.", word, verb_names()));
}

}  // namespace cli
