#!/usr/bin/env bash
# Bar chart of a bench/compare.sh run, as SVG: for each workload measured in
# MiB/s or requests a second, cribwell's median as a multiple of nginx's and
# of the floor's (the floor programs for the small requests, the machine's
# one-stream limits for the large transfers; summarize.py says which).
#
#   bench/chart.sh RUN.tsv             # writes RUN.svg beside it
#   bench/chart.sh RUN.tsv OUT.svg
#
# compare.sh calls it at the end of every run. The p99 rows are left out:
# there lower is better, and beside the rates they would read backwards.
# Bars start at 1 (level) on a logarithmic axis, so that half as fast and
# twice as fast are as long. Needs gnuplot (scripts/bench-bootstrap
# installs gnuplot-nox).
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
tsv=${1:?usage: bench/chart.sh RUN.tsv [OUT.svg]}
out=${2:-${tsv%.tsv}.svg}
command -v gnuplot >/dev/null || { echo "chart.sh: no gnuplot (scripts/bench-bootstrap installs it)" >&2; exit 1; }

data=$(python3 "$BENCH_DIR/summarize.py" --chart-data "$tsv")
[ -n "$data" ] || { echo "chart.sh: no rate workload of cribwell in $tsv" >&2; exit 1; }
rows=$(wc -l <<<"$data")
# The axis: at least 0.5x to 2x, widened to whole powers of 2 that hold every bar.
read -r lo hi < <(awk -F'\t' 'BEGIN {lo = 0.5; hi = 2}
  {for (i = 2; i <= 3; i++) if ($i != "NaN") {lo = $i < lo ? $i : lo; hi = $i > hi ? $i : hi}}
  END {l = log(lo) / log(2); h = log(hi) / log(2)
       printf "%g %g\n", 2 ^ (l == int(l) ? l : int(l) - (l < 0)), 2 ^ (h == int(h) ? h : int(h) + (h > 0))}' <<<"$data")
meta() { awk -F'\t' -v m="meta.$1" '$3 == m {print $4; exit}' "$tsv"; }
title="cribwell's medians over the others'; bars from 1 (level); rates only, no p99"
about="compare.sh"
[ -z "$(meta date)" ] || about="$about, $(meta date)"
[ -z "$(meta commit)" ] || about="$about, commit $(meta commit)"

gnuplot <<EOF
set terminal svg size 960,$((120 + 38 * rows)) dynamic noenhanced font "sans,13" background "white"
set encoding utf8
set output "$out"
\$data << EOD
$data
EOD
set datafile separator "\t"
set title "$about\n$title"
set logscale x 2
set xrange [$lo : $hi]
set yrange [$rows - 0.4 : -0.6]
set format x "%g×"
set xtics scale 0 nomirror
set ytics scale 0 nomirror
set grid xtics lc rgb "#dddddd"
set border 1
set key bmargin center horizontal
set arrow from 1, graph 0 to 1, graph 1 nohead lc rgb "#444444" lw 1.5
# Each workload is a row, its two bars just above and below the row's line,
# each bar from 1 to its ratio, and the ratio written at the bar's end.
h = 0.17
nginx = "#3b6fb6"
floor = "#e08a2c"
plot \$data using (1):0:ytic(1) with points pt -1 notitle, \
     '' using (\$2 < 1 ? \$2 : 1):(\$0 - h):(\$2 < 1 ? \$2 : 1):(\$2 < 1 ? 1 : \$2):(\$0 - 2*h):(\$0) \
        with boxxyerror fs solid 0.85 noborder lc rgb nginx title "cribwell / nginx", \
     '' using (\$3 < 1 ? \$3 : 1):(\$0 + h):(\$3 < 1 ? \$3 : 1):(\$3 < 1 ? 1 : \$3):(\$0):(\$0 + 2*h) \
        with boxxyerror fs solid 0.85 noborder lc rgb floor title "cribwell / floor", \
     '' using (\$2 >= 1 ? \$2 : NaN):(\$0 - h):(sprintf("%.2f", \$2)) with labels left offset 0.5,0 notitle, \
     '' using (\$2 < 1 ? \$2 : NaN):(\$0 - h):(sprintf("%.2f", \$2)) with labels right offset -0.5,0 notitle, \
     '' using (\$3 >= 1 ? \$3 : NaN):(\$0 + h):(sprintf("%.2f", \$3)) with labels left offset 0.5,0 notitle, \
     '' using (\$3 < 1 ? \$3 : NaN):(\$0 + h):(sprintf("%.2f", \$3)) with labels right offset -0.5,0 notitle
EOF
echo "chart.sh: $out"
