#!/bin/sh
# Draws the benchmarks' chart from the results file that scripts/bench.sh
# collects: for every figure its median ratio to the floor as a share of the
# floor's speed (a latency's ratio inverted, so that further right is
# faster everywhere), with the rounds' min-max bar, one CPU on the left and
# two on the right, the goal as a dashed line at 0.9 and the floor at 1.
# Green: met, red: missed, grey: no verdict (placed unlike on two CPUs).
#
#   sh scripts/bench-chart.sh RESULTS.tsv CHART.png
set -eu
results=$1
chart=$2
data=$(mktemp)
trap 'rm -f "$data"' EXIT
# One line per figure, in the order of first appearance: label, then
# speed, low, high and colour for one CPU and for two ("?" where missing).
awk -F '\t' '
  function clamp(v) { return v < 0.26 ? 0.26 : v > 3.9 ? 3.9 : v }
  function colour(v) { return v == "met" ? 1742928 : v == "missed" ? 14102567 : 8947848 }
  $1 == "time" {
    key = $2 ": " $3
    sub(/^bench_/, "", key)
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    slot = $4 == 1 ? 1 : 2
    row[key, slot] = sprintf("%.4f\t%.4f\t%.4f\t%d", clamp($5), clamp($6), clamp($7), colour($8))
  }
  END {
    for (i = n; i >= 1; i--) {
      k = order[i]
      one = ((k, 1) in row) ? row[k, 1] : "?\t?\t?\t0"
      two = ((k, 2) in row) ? row[k, 2] : "?\t?\t?\t0"
      printf "\"%s\"\t%s\t%s\n", k, one, two
    }
  }' "$results" > "$data"
rows=$(wc -l < "$data")
[ "$rows" -gt 0 ] || { echo "no figures to draw"; exit 1; }
height=$((140 + 22 * rows))
terminal="pngcairo size 1500,$height font 'sans,10'"
gnuplot -e 'set terminal pngcairo' >/dev/null 2>&1 || terminal="png size 1500,$height"
gnuplot <<GNUPLOT
set terminal $terminal noenhanced
set output '$chart'
set datafile separator "\t"
set datafile missing "?"
set multiplot title "Each figure against its floor: the share of the floor's speed, median and min..max of the rounds\ngreen: goal met, red: missed, grey: no verdict (ends placed unlike); dashed: the goal, 0.9 (a latency's 1.1x is 0.91)"
set logscale x
set xrange [0.25:4]
set yrange [-1:$rows]
set xtics (0.25, 0.5, 0.9, 1, 1.5, 2, 3, 4)
set grid xtics
set key off
set arrow 1 from 0.9, graph 0 to 0.9, graph 1 nohead dashtype 2 linewidth 2 linecolor rgb "#d73027"
set arrow 2 from 1, graph 0 to 1, graph 1 nohead linewidth 1 linecolor rgb "#333333"
set tmargin at screen 1 - 90.0 / $height
set bmargin at screen 40.0 / $height
set lmargin at screen 0.2
set rmargin at screen 0.58
set title "one CPU"
plot '$data' using 2:0:3:4:5:ytic(1) with xerrorbars pointtype 7 pointsize 1.2 linecolor rgb variable
set lmargin at screen 0.61
set rmargin at screen 0.99
set title "two CPUs"
unset ytics
plot '$data' using 6:0:7:8:9 with xerrorbars pointtype 7 pointsize 1.2 linecolor rgb variable
unset multiplot
GNUPLOT
echo "chart: $chart"
