#!/usr/bin/env bash
# Drives the bash completion the way bash does (COMP_WORDS, COMP_CWORD, then
# the registered function) against the real binary and a temporary fleet home
# with an allowlist and a store, and checks what it offers.
#
#   completion_test.sh <path of orvex-lark>
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
# shellcheck source=src/cli/completion/orvex-lark.bash
source "$here/orvex-lark.bash"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export ORVEX_HOME=$tmp/fleet HOME=$tmp/home
unset ORVEX_SECRETS_CONFIG ORVEX_LARK_LOG SPDLOG_LEVEL LARK_APP_ID LARK_APP_SECRET LARK_ENDPOINT
mkdir -p "$HOME" "$ORVEX_HOME/var/lark"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# offers "<expected words, sorted, blank-separated>" <word>... : the last
# word is the one under the cursor.
offers() {
  local expected=$1
  shift
  COMP_WORDS=("$bin" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _orvex_lark 2>"$tmp/stderr"
  local got
  # Joined with blanks, not through xargs, whose echo would take a lone
  # --version or --help for its own.
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' ')
  if [[ "$got" != "$expected" ]]; then
    fail "orvex-lark $* <TAB>: expected [$expected], got [$got]"
  fi
  if [[ -s "$tmp/stderr" ]]; then
    fail "orvex-lark $* <TAB> wrote to standard error: $(cat "$tmp/stderr")"
  fi
}

complete -p orvex-lark | grep -q -- '-F _orvex_lark' || fail "no completion registered for orvex-lark"

# Nothing recorded and nobody listed yet: no ids to offer, and no noise.
offers "" allow add ""
offers "" allow rm ""
offers "" send ""

"$bin" allow add ou_owner1 --role owner --name Ada >/dev/null || fail "allow add ou_owner1"
"$bin" allow add ou_contact2 --role contact >/dev/null || fail "allow add ou_contact2"
: >"$ORVEX_HOME/var/lark/messages.db"
"$bin" inbox >/dev/null || fail "inbox on an empty store"  # gives the file its tables
sqlite3 "$ORVEX_HOME/var/lark/messages.db" <<'SQL' || fail "filling the store"
INSERT INTO messages (platform_id, from_id, display, is_group, from_me, body, at, seen_at) VALUES
  ('om_1', 'ou_owner1', 'Ada', 0, 0, 'hello', 1700000001, 1700000001),
  ('om_2', 'ou_seen3', NULL, 0, 0, 'who are you?', 1700000002, 1700000002),
  ('om_3', 'oc_chat9:ou_group4', 'Gus', 1, 0, '@bot hi', 1700000003, 1700000003),
  ('om_4', 'cli_a7b3c9d2e4f60001', NULL, 0, 1, 'an own send', 1700000004, 1700000004),
  ('om_5', 'ou_seen3', NULL, 0, 0, 'again', 1700000005, 1700000005);
SQL

verbs="--describe --help --version -h allow ask backfill edit fetch help inbox listen react recall recent send status"
offers "$verbs" ""
offers "--version" --v
# help VERB: the verbs, once.
offers "allow ask backfill edit fetch inbox listen react recall recent send status" help ""
offers "recall recent" --help rec
offers "recent" --help rece
offers "" help send ""
# After a bare --, no word is a flag any more.
offers "" inbox --json -- ""
offers "" send ou_owner1 -- --m
offers "status" st
offers "--describe" --d
offers "--json" status ""
offers "" status --json ""
offers "--chat --json --since" backfill ""
offers "--json --since" backfill --chat oc_chat9 ""
offers "oc_chat9" backfill --chat ""
offers "" backfill --since ""
offers "--quiet --receipt" listen ""
offers "--receipt" listen --quiet ""
offers "THANKS THUMBSUP" listen --receipt TH
offers "--quiet" listen --receipt OK ""
offers "--all --allowed --json" recent 5 ""
offers "--allowed --json" recent --all ""
offers "--peek" inbox --p
offers "--all-roles --events --json --peek" inbox ""
offers "--all-roles --events --peek" inbox --json ""
offers "add list remove rm" allow ""
offers "remove rm" allow r
offers "" allow list ""
# allow add: senders seen in the store, by open id (a group sender's open id,
# never the app's own id or a chat id), then its two options, then the tiers.
offers "ou_group4 ou_owner1 ou_seen3" allow add ""
offers "ou_seen3" allow add ou_s
offers "--name --role" allow add --
offers "--name --role" allow add ou_seen3 ""
offers "contact external owner trusted" allow add ou_seen3 --role ""
offers "trusted" allow add ou_seen3 --role t
offers "--name" allow add ou_seen3 --role owner ""
offers "" allow add ou_seen3 --name ""
offers "ou_group4 ou_owner1 ou_seen3" allow --role owner add ""
# allow rm: the entries on the list.
offers "ou_contact2 ou_owner1" allow rm ""
offers "ou_contact2" allow remove ou_c
offers "" allow rm ou_owner1 ""
mkdir -p "$tmp/out"
: >"$tmp/out/picture.png"
# send: anyone listed or seen, then free text.
offers "ou_contact2 ou_group4 ou_owner1 ou_seen3" send ""
offers "" send ou_owner1 ""
# send's attachment: either flag, one of them once, then a path.
offers "--file --image --json --markdown --reply-to --thread" send ou_owner1 --
offers "--json --markdown --reply-to --thread" send ou_owner1 --image x.png --
offers "$tmp/out/picture.png" send ou_owner1 --file "$tmp/out/pic"
offers "" send ou_owner1 --image "$tmp/out/picture.png" ""
# fetch: ids are the platform's, so nothing is offered but --out, then paths.
offers "" fetch ""
offers "" fetch om_1 ""
offers "--out" fetch om_1 --
offers "" fetch om_1 img_2 --out x.png --
offers "$tmp/out/picture.png" fetch om_1 img_2 --out "$tmp/out/pic"
# react: a received message, then an emoji type, then the flags.
offers "om_1 om_2 om_3 om_5" react ""
offers "DONE" react om_1 D
offers "" react om_1 DONE ""
offers "--json --remove" react om_1 DONE --
offers "--json" react --remove om_1 --
# recall and edit: the app's own messages only.
offers "om_4" recall ""
offers "" recall om_4 ""
offers "om_4" edit ""
offers "--markdown" edit om_4 --
offers "" recall --
# ask: a recipient, then --option as often as wanted.
offers "--json --option --reply-to --wait" ask ou_owner1 "q" --
offers "--option --reply-to --wait" ask ou_owner1 "q" --option A --json --
offers "" ask ou_owner1 "q" --option ""
offers "" ask ou_owner1 "q" --wait ""
offers "om_1 om_2 om_3 om_5" ask ou_owner1 "q" --reply-to ""
offers "fetch" fe
offers "" frobnicate ""

if ((failures > 0)); then
  echo "$failures completion case(s) failed" >&2
  exit 1
fi
echo "completion: all cases pass"
