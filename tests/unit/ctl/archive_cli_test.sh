#!/bin/sh
# skelvctl archive: encode | decode returns the document, and every failure exits with the
# documented status and one line on standard error.
# usage: archive_cli_test.sh SKELVCTL DOCUMENT   (DOCUMENT in compact typed JSON, as decode writes it)
set -u
ctl=$1 doc=$2
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect STATUS STDERR-PATTERN DESCRIPTION -- command...
expect() {
  status=$1 pattern=$2 what=$3
  shift 4
  "$@" >"$tmp/out" 2>"$tmp/err"
  got=$?
  [ "$got" -eq "$status" ] || fail "$what: exit $got, expected $status ($(cat "$tmp/err"))"
  if [ -n "$pattern" ]; then
    [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "$what: expected one line on stderr, got: $(cat "$tmp/err")"
    grep -q -- "$pattern" "$tmp/err" || fail "$what: stderr '$(cat "$tmp/err")' lacks '$pattern'"
  fi
}

# The pipeline gives back the document byte for byte.
"$ctl" archive encode <"$doc" | "$ctl" archive decode >"$tmp/back.json" || fail "pipeline exited non-zero"
cmp -s "$doc" "$tmp/back.json" || fail "encode | decode changed the document: $(diff "$doc" "$tmp/back.json" | head -5)"
# Through the pretty form and a file argument.
"$ctl" archive encode "$doc" >"$tmp/a.bplist" || fail "encode FILE"
"$ctl" archive decode --pretty "$tmp/a.bplist" >"$tmp/pretty.json" || fail "decode --pretty FILE"
[ "$(wc -l <"$tmp/pretty.json")" -gt 20 ] || fail "--pretty output is not indented"
"$ctl" archive encode <"$tmp/pretty.json" | "$ctl" archive decode >"$tmp/back2.json"
cmp -s "$doc" "$tmp/back2.json" || fail "pretty form does not round-trip"

# Malformed input: status 65, one line saying what is wrong.
head -c 100 "$tmp/a.bplist" >"$tmp/truncated"
expect 65 "archive decode: " "truncated archive" -- "$ctl" archive decode "$tmp/truncated"
printf 'hello' >"$tmp/text"
expect 65 "not a binary property list" "not an archive" -- "$ctl" archive decode "$tmp/text"
expect 65 "exceeds the limit of 100 bytes" "--max-size" -- "$ctl" archive decode --max-size 100 "$tmp/a.bplist"
printf '{"a": 1,\n "b" 2}' >"$tmp/bad.json"
expect 65 "bad.json:2:6: expected ':' after key" "bad JSON" -- "$ctl" archive encode "$tmp/bad.json"
expect 65 "<stdin>:1:1: expected a value" "empty JSON" -- "$ctl" archive encode </dev/null
# Usage errors: status 64.
expect 64 "" "no command" -- "$ctl"
expect 64 "unknown command 'frobnicate'" "unknown command" -- "$ctl" frobnicate
expect 64 "unknown subcommand 'bake'" "unknown subcommand" -- "$ctl" archive bake
expect 64 "unknown option --fast" "unknown option" -- "$ctl" archive decode --fast
expect 64 "--max-size needs" "bad --max-size" -- "$ctl" archive decode --max-size lots
expect 66 "nonexistent" "missing file" -- "$ctl" archive decode "$tmp/nonexistent"
# Help.
expect 0 "" "--help" -- "$ctl" --help
grep -q "archive" "$tmp/out" || fail "--help does not list archive"
expect 0 "" "archive --help" -- "$ctl" archive --help
grep -q '\$date' "$tmp/out" || fail "archive --help does not describe typed JSON"

[ "$failures" -eq 0 ] && echo "ok" || exit 1
