/*
 * Picks a verb function by the first argument and hands it the remaining ones. The verb's Outcome
 * goes back unchanged: a value is the exit status that main returns, and an error is text that
 * main prints to stderr before it returns 1. Help and the one-line description are answered here
 * without calling a verb.
 */
#include "modules/lark/src/main/run.h"

#include <fmt/format.h>

#include <cstdio>

#include "modules/lark/src/main/verbs.h"

namespace front {

const std::string_view kUsage =
    R"(orvex lark — the fleet's Lark / Feishu door

  status [--json]                     credentials present? gateway reachable?
                                      who may command?
  send <to> "<text>"                  as the app, over HTTPS. <to> is an
                                      open_id (ou_…), a chat id (oc_…), a
                                      union id (on_…), an email, or a user_id.
                                      The recipient must be inside the app's
                                      availability scope or the platform
                                      refuses delivery.
  listen [--quiet]                    hold the long connection and record every
                                      inbound message
  recent [N] [--all] [--json]         read them back (own sends hidden unless --all)
  recent --allowed                    only senders permitted to command the fleet
  inbox [--json] [--peek] [--all-roles]
                                      drain NEW messages once (the verb a dispatch
                                      loop polls; --peek reads without claiming).
                                      Only PANE-ELIGIBLE senders (owner, trusted)
                                      by default — --all-roles also emits contact
                                      and external, which must NOT be injected
  allow [list|add <ou_id> --role R [--name N]|rm <ou_id>]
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
                                      banner naming which it is.

Credentials: LARK_APP_ID / LARK_APP_SECRET, falling back to the biometric
secrets CLI (lark-app-id / lark-app-secret). LARK_ENDPOINT (or secrets key
lark-endpoint) picks the platform: `feishu` (open.feishu.cn, the default) or
`lark` (open.larksuite.com) — an app exists on exactly one of them.)";

// The extern declaration in run.h gives this constant external linkage; a namespace-scope const
// without one would be private to this file.
const std::string_view kDescription =
    "lark — send and receive as the fleet's Lark/Feishu app; allowlisted senders can command it";

namespace {

// The 0 becomes the process exit status. Nothing is flushed here, since main flushes stdout once
// run returns.
Outcome print_line(std::string_view text) {
  fmt::print(stdout, "{}\n", text);
  return std::uint8_t{0};
}

// Needs at least one argument, because begin() + 1 on an empty vector is undefined; run returns
// early in that case. For example {"send", "ou_a", "hi"} gives {"ou_a", "hi"}.
Args verb_arguments(const Args& args) {
  return Args(args.begin() + 1, args.end());
}

}  // namespace

// Matching is exact and case-sensitive, and looks at the first argument only: `send --help` goes
// to send_verb with "--help" as its argument. An empty command line counts as a request for help
// and succeeds with status 0.
Outcome run(const Args& args) {
  if (args.empty()) return print_line(kUsage);
  const std::string& verb = args.front();
  if (verb == "-h" || verb == "help" || verb == "--help") return print_line(kUsage);
  if (verb == "--describe") return print_line(kDescription);
  if (verb == "status") return status(verb_arguments(args));
  if (verb == "send") return send_verb(verb_arguments(args));
  if (verb == "listen") return listen(verb_arguments(args));
  if (verb == "recent") return recent(verb_arguments(args));
  if (verb == "inbox") return inbox_verb(verb_arguments(args));
  if (verb == "allow") return allow(verb_arguments(args));
  // The word is quoted back as typed, and main adds the "orvex-lark: " prefix. A new verb needs
  // its own test above and a place in this list, which is written by hand.
  return base::fail(fmt::format(
      "unknown action '{}'. Expected: status, send, listen, recent, inbox, allow.", verb));
}

}  // namespace front
