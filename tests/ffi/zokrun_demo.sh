#!/bin/sh
# Runs the example host on the demo script, from a file and from standard
# input, each on a fresh database, and compares the answers.
set -eu
zokrun=$1
examples=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$zokrun" "$dir/file.zok" "$examples/demo.zeq" > "$dir/from_file.txt"
"$zokrun" "$dir/stdin.zok" - < "$examples/demo.zeq" > "$dir/from_stdin.txt"
cmp "$dir/from_file.txt" "$examples/demo.expected"
cmp "$dir/from_stdin.txt" "$examples/demo.expected"
# A file that is not a database and a missing script: one line, status 1.
printf 'not a database, long enough to be more than nothing' > "$dir/junk.zok"
if "$zokrun" "$dir/junk.zok" "$examples/demo.zeq" 2> "$dir/err.txt"; then exit 1; fi
test "$(wc -l < "$dir/err.txt")" -eq 1
if "$zokrun" "$dir/new.zok" "$dir/missing.zeq" 2> "$dir/err.txt"; then exit 1; fi
test "$(wc -l < "$dir/err.txt")" -eq 1
