#!/bin/sh
# Writes a help2man include file with a COMMANDS section: every command that
# `trkctl --help` lists, with its own --help text, so the manual page shows
# each command and its options and cannot drift from the program.
# Usage: man-commands.sh TRKCTL OUTPUT
set -eu
trkctl=$1
out=$2
tmp=$out.tmp
{
  echo "[COMMANDS]"
  echo "Each command and its options, as \\fBtrkctl\\fR \\fIGROUP COMMAND\\fR \\fB\\-\\-help\\fR prints them."
  "$trkctl" --help | awk '/^  [a-z]/ && $1 !~ /:$/ { if ($2 ~ /^[a-z]+$/) print $1, $2; else print $1 }' |
  while read -r group command; do
    # shellcheck disable=SC2086
    "$trkctl" $group $command --help | awk '
      NR == 1 { sub(/^Usage: /, ""); gsub(/\\/, "\\e"); gsub(/-/, "\\-"); gsub(/"/, "\\(dq"); printf ".SS \"%s\"\n.nf\n", $0; next }
      NR == 2 && $0 == "" { next }
      { gsub(/\\/, "\\e"); gsub(/-/, "\\-"); if ($0 ~ /^[.\047]/) $0 = "\\&" $0; print }
      END { print ".fi" }'
  done
} > "$tmp"
mv "$tmp" "$out"
