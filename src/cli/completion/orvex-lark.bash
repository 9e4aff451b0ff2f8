# Bash completion for orvex-lark: the verbs, each verb's flags (and --help),
# the group chats the store knows after backfill's --chat,
# allow's sub-commands, the tiers after --role, open ids where one is
# expected, file names after fetch's --out and send's --image and --file,
# emoji types after listen's --receipt and react's message id, message ids for
# react, recall and edit, ask's recipients and --option (as often as wanted),
# and a verb after help.
#
# Open ids come from the program itself, read-only and offline: `allow rm`
# offers the entries on the allowlist, `allow add` the senders seen in the
# store (`recent --all --json`), `send` both; after `--reply-to`, the ids of
# the stored messages.
#
# Installed as share/bash-completion/completions/orvex-lark; to try it from a
# checkout:  source src/cli/completion/orvex-lark.bash

# The program as typed on the command line, with a leading ~/ expanded.
_orvex_lark_program() {
  local program=${COMP_WORDS[0]}
  if [[ $program == "~/"* ]]; then
    program=$HOME/${program#"~/"}
  fi
  printf '%s' "$program"
}

# Open ids on the allowlist, one a line.
_orvex_lark_listed_ids() {
  "$(_orvex_lark_program)" allow list 2>/dev/null |
    awk '$1 ~ /^(owner|trusted|contact|external)$/ { print $2 }'
}

# Open ids of senders the store has seen, one a line.
_orvex_lark_seen_ids() {
  "$(_orvex_lark_program)" recent 1000 --all --json 2>/dev/null |
    sed -n 's/^{"from":"\([^"]*\)".*/\1/p' |
    sed 's/.*://' |
    grep -E '^ou_[A-Za-z0-9]+$' |
    sort -u
}

# Those of the given flags that are not yet on the command line; nothing
# after a bare --, where no word is a flag any more.
_orvex_lark_unused() {
  local flag word
  for word in "${COMP_WORDS[@]:2:COMP_CWORD-2}"; do
    [[ $word == -- ]] && return
  done
  for flag in "$@"; do
    for word in "${COMP_WORDS[@]:2:COMP_CWORD-2}"; do
      [[ $word == "$flag" ]] && continue 2
    done
    printf '%s\n' "$flag"
  done
}

# Fills COMPREPLY with those of the candidates (words separated by blanks or
# line feeds) that begin with the word under the cursor. It takes them as an
# argument, not from a pipe, because a pipeline's last command runs in a
# subshell whose COMPREPLY would be lost.
_orvex_lark_offer() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur")
}

# The positional arguments before the cursor, by the program's own rule:
# after a bare -- everything is positional; --role, --name, --reply-to, --out,
# --image, --file, --receipt, --option and --wait take the next word along; other
# words longer than two characters that begin with -- are flags.
_orvex_lark_positionals() {
  local i word rest=0
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((rest)); then
      printf '%s\n' "$word"
      continue
    fi
    case $word in
      --) rest=1 ;;
      --role | --name | --reply-to | --out | --image | --file | --receipt | --option | --wait) ((i++)) ;;
      --?*) ;;
      *) printf '%s\n' "$word" ;;
    esac
  done
}

_orvex_lark_allow() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  case $prev in
    --role)
      _orvex_lark_offer "owner trusted contact external"
      return
      ;;
    --name) return ;;
  esac

  local -a words
  mapfile -t words < <(_orvex_lark_positionals)
  case ${#words[@]} in
    0)
      _orvex_lark_offer "list add rm remove"
      ;;
    1)
      case ${words[0]} in
        add)
          if [[ $cur == -* ]]; then
            _orvex_lark_offer "$(_orvex_lark_unused --role --name)"
          else
            _orvex_lark_offer "$(_orvex_lark_seen_ids)"
          fi
          ;;
        rm | remove) _orvex_lark_offer "$(_orvex_lark_listed_ids)" ;;
      esac
      ;;
    *)
      if [[ ${words[0]} == add ]]; then
        _orvex_lark_offer "$(_orvex_lark_unused --role --name)"
      fi
      ;;
  esac
}

# Ids of the messages the store holds, newest last, one a line.
_orvex_lark_message_ids() {
  "$(_orvex_lark_program)" recent 100 --json 2>/dev/null |
    sed -n 's/.*,"id":"\(om_[A-Za-z0-9_-]*\)".*/\1/p'
}

_orvex_lark_send() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $prev == --reply-to ]]; then
    _orvex_lark_offer "$(_orvex_lark_message_ids)"
    return
  fi
  if [[ $prev == --image || $prev == --file ]]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return
  fi
  if [[ $cur == -?* ]]; then
    # One attachment per send: once either flag is there, neither is offered.
    local attach="--image --file"
    (($(_orvex_lark_unused --image --file | wc -l) < 2)) && attach=""
    _orvex_lark_offer "$(_orvex_lark_unused --reply-to --thread --markdown --json) $attach"
    return
  fi
  local -a words
  mapfile -t words < <(_orvex_lark_positionals)
  if ((${#words[@]} == 0)); then
    _orvex_lark_offer "$({ _orvex_lark_listed_ids; _orvex_lark_seen_ids; } | sort -u)"
  fi
}

# Message ids and keys are the platform's, found with inbox or recent --json;
# only the flag and the path after it are offered.
_orvex_lark_fetch() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $prev == --out ]]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return
  fi
  if [[ $cur == -* ]]; then
    _orvex_lark_offer "$(_orvex_lark_unused --out)"
  fi
}

# The emoji types the program knows; the platform has more.
_orvex_lark_emoji="OK THUMBSUP THANKS MUSCLE FINGERHEART APPLAUSE FISTBUMP JIAYI DONE SMILE BLUSH LAUGH"

# Ids of the app's own messages in the store, newest last, one a line.
_orvex_lark_own_message_ids() {
  "$(_orvex_lark_program)" recent 100 --all --json 2>/dev/null |
    grep -F '"from_me":true' |
    sed -n 's/.*,"id":"\(om_[A-Za-z0-9_-]*\)".*/\1/p'
}

_orvex_lark_listen() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $prev == --receipt ]]; then
    _orvex_lark_offer "$_orvex_lark_emoji"
    return
  fi
  _orvex_lark_offer "$(_orvex_lark_unused --quiet --receipt)"
}

# react MESSAGE_ID EMOJI: a stored message's id, then an emoji type.
_orvex_lark_react() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  if [[ $cur == -* ]]; then
    _orvex_lark_offer "$(_orvex_lark_unused --remove --json)"
    return
  fi
  local -a words
  mapfile -t words < <(_orvex_lark_positionals)
  case ${#words[@]} in
    0) _orvex_lark_offer "$(_orvex_lark_message_ids)" ;;
    1) _orvex_lark_offer "$_orvex_lark_emoji" ;;
  esac
}

# recall and edit act on the app's own messages only.
_orvex_lark_own() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  if [[ $cur == -* ]]; then
    [[ $1 == edit ]] && _orvex_lark_offer "$(_orvex_lark_unused --markdown)"
    return
  fi
  local -a words
  mapfile -t words < <(_orvex_lark_positionals)
  if ((${#words[@]} == 0)); then
    _orvex_lark_offer "$(_orvex_lark_own_message_ids)"
  fi
}

# ask TO "QUESTION" --option LABEL …: --option may come again and again.
_orvex_lark_ask() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  case $prev in
    --reply-to)
      _orvex_lark_offer "$(_orvex_lark_message_ids)"
      return
      ;;
    --option | --wait) return ;;
  esac
  if [[ $cur == -?* ]]; then
    _orvex_lark_offer "--option $(_orvex_lark_unused --reply-to --wait --json)"
    return
  fi
  local -a words
  mapfile -t words < <(_orvex_lark_positionals)
  if ((${#words[@]} == 0)); then
    _orvex_lark_offer "$({ _orvex_lark_listed_ids; _orvex_lark_seen_ids; } | sort -u)"
  fi
}

# backfill: its flags; the chats after --chat, as the store knows them; a
# span or a time after --since is the user's to type.
_orvex_lark_backfill() {
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  case $prev in
    --since) return ;;
    --chat)
      _orvex_lark_offer "$("$(_orvex_lark_program)" recent 1000 --all --json 2>/dev/null |
        sed -n 's/^{"from":"\(oc_[A-Za-z0-9_-]*\):.*/\1/p' | sort -u)"
      return
      ;;
  esac
  _orvex_lark_offer "$(_orvex_lark_unused --since --chat --json)"
}

_orvex_lark() {
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    _orvex_lark_offer "status send listen backfill recent inbox allow fetch react recall edit ask help -h --help --describe --version"
    return
  fi
  case ${COMP_WORDS[1]} in
    help | -h | --help)
      ((COMP_CWORD == 2)) && _orvex_lark_offer "status send listen backfill recent inbox allow fetch react recall edit ask"
      ;;
    status) _orvex_lark_offer "$(_orvex_lark_unused --json)" ;;
    listen) _orvex_lark_listen ;;
    backfill) _orvex_lark_backfill ;;
    recent) _orvex_lark_offer "$(_orvex_lark_unused --all --allowed --json)" ;;
    inbox) _orvex_lark_offer "$(_orvex_lark_unused --json --peek --all-roles --events)" ;;
    allow) _orvex_lark_allow ;;
    send) _orvex_lark_send ;;
    fetch) _orvex_lark_fetch ;;
    react) _orvex_lark_react ;;
    recall) _orvex_lark_own recall ;;
    edit) _orvex_lark_own edit ;;
    ask) _orvex_lark_ask ;;
  esac
}

complete -F _orvex_lark orvex-lark
