#!/usr/bin/env bash
# Checks the manual page against the program it describes: it renders without
# a single groff warning, its header carries the project's version, and every
# verb and every flag of the program's own usage text appears both in the page
# and in the bash completion.
#
#   man_test.sh <path of orvex-lark> <project version>
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$1
version=$2
page=$here/orvex-lark.1
completion=$here/../completion/orvex-lark.bash

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

warnings=$(groff -t -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed"
[[ -z "$warnings" ]] || fail "groff warns: $warnings"

grep -q "^\.TH ORVEX-LARK 1 [0-9-]* \"orvex lark $version\"" "$page" ||
  fail "the .TH line does not name version $version: $(grep '^\.TH' "$page")"

# The page as plain words: no bold, underline or overstriking.
text=$(groff -t -man -Tascii -P-cbou "$page" 2>/dev/null)

# Flags are compared as whole tokens, so that --all-roles does not stand in
# for --all.
tokens() { grep -o -E -- '--[a-z][a-z-]*[a-z]' | sort -u; }

usage=$(env -i PATH=/usr/bin:/bin HOME=/nonexistent "$bin" --help) || fail "--help failed"
[[ -n "$usage" ]] || fail "--help printed nothing"
flags=$(tokens <<<"$usage")
verbs=$(sed -n 's/^  \([a-z][a-z]*\) .*/\1/p' <<<"$usage" | sort -u)
[[ $(wc -w <<<"$verbs") -eq 12 ]] || fail "expected twelve verbs in the usage text, found: $verbs"

page_flags=$(tokens <<<"$text")
completion_flags=$(tokens <"$completion")
for flag in $flags; do
  grep -q -x -F -e "$flag" <<<"$page_flags" || fail "the manual page never mentions $flag"
  grep -q -x -F -e "$flag" <<<"$completion_flags" || fail "the completion never offers $flag"
done
for verb in $verbs; do
  grep -q -F -e "orvex-lark $verb" <<<"$text" || fail "the synopsis lacks $verb"
  grep -q -w -F -e "$verb" "$completion" || fail "the completion never offers $verb"
done

# The description line of the page is the program's own.
described=$("$bin" --describe)
grep -q -F -e "${described#lark — }" <<<"$(tr -s ' \n' '  ' <<<"$text")" ||
  fail "the NAME section does not carry the --describe text: $described"

if ((failures > 0)); then
  echo "$failures manual page check(s) failed" >&2
  exit 1
fi
echo "manual page: renders cleanly and covers every verb and flag"
