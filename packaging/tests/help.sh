#!/usr/bin/env bash
# The packages ship no manual pages: each program describes itself with -h.
# This holds that description to the README: every flag a program's README
# lists (its flag table, or its "Flags:" line) is in its -h output, and
# every flag -h lists is in the README. `-new-token NAME ROLE` is a command
# the services take before their flags, so -h leaves it out: its own usage
# line (printed when its arguments are missing) must name it instead.
#
#   help.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
failed=0

# readme_flags <readme>: the flag names (without the dash) a README lists:
# the first cell of table rows that start with a back-quoted flag, and the
# back-quoted flags of a line starting with "Flags:".
readme_flags() {
  {
    grep -E '^\| `-' "$1" | cut -d'|' -f2
    grep -E '^Flags:' "$1" || true
  } | grep -oE '`-[a-z][a-z0-9-]*' | sed 's/^`-//' | sort -u
}

# help_flags <binary>: the flag names -h prints ("  -name type" lines).
help_flags() {
  "$1" -h 2>&1 | grep -oE '^  -[a-z][a-z0-9-]*' | sed 's/^  -//' | sort -u
}

for prog in slotd paneld towerd panelsim switchsim slotsim; do
  bin=$build/$prog/$prog
  readme=$src/$prog/README.md
  [[ -x $bin ]] || {
    echo "FAIL: $bin is not built"
    failed=1
    continue
  }
  documented=$(readme_flags "$readme")
  offered=$(help_flags "$bin")
  [[ -n $documented ]] || {
    echo "FAIL: $readme lists no flags"
    failed=1
  }
  missing=$(comm -23 <(echo "$documented") <(echo "$offered"))
  if grep -qx 'new-token' <<<"$missing"; then
    usage=$("$bin" -new-token 2>&1 </dev/null || true)
    if [[ $usage == *"usage: $bin -new-token NAME "* ]]; then
      missing=$(grep -vx 'new-token' <<<"$missing" || true)
    else
      echo "FAIL: $prog -new-token prints no usage: $usage"
      failed=1
    fi
  fi
  undocumented=$(comm -13 <(echo "$documented") <(echo "$offered"))
  if [[ -n $missing ]]; then
    echo "FAIL: $prog -h lacks what $readme lists:" $missing
    failed=1
  fi
  if [[ -n $undocumented ]]; then
    echo "FAIL: $readme lacks what $prog -h lists:" $undocumented
    failed=1
  fi
  [[ -n $missing || -n $undocumented ]] || echo "$prog: -h and README list the same flags:" $offered
done
exit $failed
