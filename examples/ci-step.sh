#!/usr/bin/env bash
# A CI step to copy into a compiler's tree. Run from the tree's root with the
# driver's flags and test names:
#
#     ci/step.sh [-u] [-p] [-O] NAME...
#
# It runs ci/exec/test with the same arguments, shows the report on the
# job's log and keeps it in a file, and then fails, naming each culprit,
# unless all of these hold:
#   - the driver exited with status 0 (not stopped, nothing lost);
#   - with -u, the update line reads "update <nil> : ";
#   - every name given has its line, and that line's output starts with the
#     tree's pass word.
# A line with no output at all ("testNAME:") fails too: the script never
# ran, which usually means the wrong folder, no ci/grpc/call.py, or no
# python3 on PATH.
#
# Settings, from the environment:
#   CI_STEP_PASS_WORD  the first word of a passing test's output (default: ok);
#                      the verdict words are the tree's script's, not the driver's
#   CI_STEP_REPORT     the file that keeps the report (default: test-report.txt)
#   CI_STEP_DRIVER     the driver to run (default: ci/exec/test)
set -uo pipefail

pass_word=${CI_STEP_PASS_WORD:-ok}
report=${CI_STEP_REPORT:-test-report.txt}
driver=${CI_STEP_DRIVER:-ci/exec/test}
me=${0##*/}

# The driver's own rule: only the three exact flags are flags.
update=0
names=()
for arg in "$@"; do
  case $arg in
    -u) update=1 ;;
    -p | -O) ;;
    *) names+=("$arg") ;;
  esac
done

if ((${#names[@]} == 0)); then
  echo "$me: no test names given; usage: $me [-u] [-p] [-O] NAME..." >&2
  exit 2
fi
if [[ ! -x $driver ]]; then
  echo "$me: FAIL: no driver at $driver in $PWD: run the step from the tree's root" >&2
  exit 1
fi

"$driver" "$@" | tee "$report"
status=${PIPESTATUS[0]}

culprits=()
if ((status > 128)); then
  culprits+=("the driver was ended by signal $((status - 128)) (exit status $status)")
elif ((status != 0)); then
  culprits+=("the driver exited with status $status")
fi

mapfile -t lines < "$report"
next=0
# starts_with TEXT PREFIX: byte for byte, whatever signs PREFIX holds.
starts_with() { [[ ${1:0:${#2}} == "$2" ]]; }

if ((update)); then
  if ((next < ${#lines[@]})) && starts_with "${lines[next]}" "update "; then
    starts_with "${lines[next]}" "update <nil> : " || culprits+=("the update failed: ${lines[next]}")
    next=$((next + 1))
  else
    culprits+=("the report has no update line")
  fi
fi

passed=0
for name in "${names[@]}"; do
  # Each test's line comes after the previous one's; lines between them
  # are the previous test's output.
  prefix="test$name:"
  found=-1
  for ((i = next; i < ${#lines[@]}; i++)); do
    if starts_with "${lines[i]}" "$prefix"; then
      found=$i
      break
    fi
  done
  if ((found < 0)); then
    culprits+=("test $name: no line in the report")
    continue
  fi
  next=$((found + 1))
  verdict=${lines[found]:${#prefix}}
  if [[ -z $verdict ]] && { ((next >= ${#lines[@]})) || starts_with "${lines[next]}" "test"; }; then
    culprits+=("test $name: no output; usually the wrong folder, no ci/grpc/call.py, or no python3 on PATH")
  elif [[ $verdict == "$pass_word" || ${verdict:0:$((${#pass_word} + 1))} == "$pass_word " ]]; then
    passed=$((passed + 1))
  else
    culprits+=("test $name: ${verdict:-<empty first line>}")
  fi
done

for culprit in "${culprits[@]}"; do
  echo "$me: FAIL: $culprit" >&2
done
if ((${#culprits[@]} > 0)); then
  echo "$me: $passed of ${#names[@]} tests passed; the report is in $report" >&2
  exit 1
fi
echo "$me: all ${#names[@]} tests passed; the report is in $report"
