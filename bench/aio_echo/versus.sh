#!/usr/bin/env bash
# versus.sh BASE NEW [ROUNDS] [aio_echo options]
#
# Two builds of aio_echo (say the base of a change and the change) in turns,
# ROUNDS times (default 3), the order swapped every round so that a change in
# the machine's load falls on both alike. For each connection count it prints
# every round's messages/s and CPU time per message of both with the ratios
# NEW / BASE, then the median ratios. The options go to both, e.g.
# -c 10000 -t 5. A build whose table has no CPU column shows 0 there.
set -euo pipefail
if (($# < 2)); then
  echo "usage: $0 BASE_AIO_ECHO NEW_AIO_ECHO [ROUNDS] [aio_echo options]" >&2
  exit 2
fi
base=$1 new=$2
shift 2
rounds=3
if (($# > 0)) && [[ $1 =~ ^[0-9]+$ ]]; then
  rounds=$1
  shift
fi

# The table rows of one run: "connections messages/s cpu-us-per-message".
run() { "$1" "${@:2}" | awk '$1 ~ /^[0-9]+$/ && NF >= 5 { print $1, $2, (NF >= 6 ? $6 : 0) }'; }

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order=(base new); else order=(new base); fi
  for who in "${order[@]}"; do
    prog=$base
    [[ $who == new ]] && prog=$new
    run "$prog" "$@" | sed "s/^/$r $who /" >>"$results"
  done
done

printf '%12s %6s %11s %11s %7s %12s %12s %7s\n' connections round "base msg/s" "new msg/s" \
  ratio "base CPU us" "new CPU us" ratio
awk '
  function median(a, m,    i, j, t) {  # plain awk has no asort
    for (i = 2; i <= m; i++)
      for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  { key = $3; rate[$1, $2, key] = $4; cpu[$1, $2, key] = $5; keys[key] = 1; if ($1 > n) n = $1 }
  END {
    for (k in keys) {
      m = 0
      for (r = 1; r <= n; r++) {
        b = rate[r, "base", k]; w = rate[r, "new", k]
        cb = cpu[r, "base", k]; cw = cpu[r, "new", k]
        rr[++m] = b > 0 ? w / b : 0
        cr[m] = cb > 0 ? cw / cb : 0
        printf "%12s %6d %11.0f %11.0f %7.2f %12.2f %12.2f %7.2f\n", k, r, b, w, rr[m], cb, cw, cr[m]
      }
      printf "%12s %6s %11s %11s %7.2f %12s %12s %7.2f\n", k, "median", "", "", median(rr, m), \
        "", "", median(cr, m)
      delete rr; delete cr
    }
  }' "$results"
