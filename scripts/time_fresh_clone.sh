#!/usr/bin/env bash
# Times `make` steps as a fresh machine runs them: a fresh clone of REF into a scratch folder, no
# ccache, no pip cache. Prints per step its wall time, its CPU time (user + system of everything
# it ran) and the load average when it started: on a shared machine the wall time follows the
# load, the CPU time much less so (a 2-core machine of its own needs about CPU / 2 for a build).
#
#   scripts/time_fresh_clone.sh [-r REF] [-o DIR] [STEP...]   (default steps: setup test)
# Apt installs are not timed: Debian packages already installed stay installed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
ref=HEAD
out=""
while getopts "r:o:h" option; do
  case "$option" in
    r) ref="$OPTARG" ;;
    o) out="$OPTARG" ;;
    *)
      sed -n '2,8p' "$0"
      exit 2
      ;;
  esac
done
shift $((OPTIND - 1))
steps=("$@")
[ "${#steps[@]}" -gt 0 ] || steps=(setup test)
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

out="${out:-$(mktemp -d /tmp/brask-fresh-clone.XXXXXX)}"
commit="$(git -C "$root" rev-parse --verify "$ref^{commit}")"
git clone -q --no-hardlinks "$root" "$out/src"
git -C "$out/src" checkout -q "$commit"
export CCACHE_DISABLE=1 PIP_NO_CACHE_DIR=1

echo "fresh clone of $(git -C "$root" log -1 --format='%h %s' "$commit") in $out/src"
started=$(date +%s)
for step in "${steps[@]}"; do
  load="$(cut -d' ' -f1 /proc/loadavg)"
  if ! /usr/bin/time -f "%e %U %S" -o "$out/$step.time" make -C "$out/src" "$step" \
    >"$out/$step.log" 2>&1; then
    echo "make $step failed; log: $out/$step.log" >&2
    exit 1
  fi
  awk -v step="$step" -v load="$load" \
    '{ printf "%-12s wall %6.0f s  cpu %6.0f s  load at start %s\n", step, $1, $2 + $3, load }' \
    "$out/$step.time"
done
echo "total wall $(($(date +%s) - started)) s"
