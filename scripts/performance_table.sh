#!/usr/bin/env bash
# Turns the console output of scripts/bench.sh into the table of docs/PERFORMANCE.md.
#   scripts/bench.sh --benchmark_min_time=0.2 | tee bench.txt
#   scripts/performance_table.sh bench.txt            # prints the table
#   scripts/performance_table.sh --update bench.txt   # replaces the table in docs/PERFORMANCE.md
# A row is one engine benchmark BM_<Operation>/<args>; when the same binary has a peer
# BM_Peer_<Operation>/<args> or BM_Peer_<Operation><Variant>/<args> (OpenCV, Ceres, the
# standard library), the peer's time and the ratio peer / engine (above 1: the engine is
# faster) are shown beside it, one row per peer. A peer that pairs with no engine benchmark
# (a reference point with no engine counterpart) gets a row with an empty engine column.
# CPU times are used (for benchmarks with manual time, that time); with repetitions, the
# median (the last of a benchmark's lines wins).
set -euo pipefail
cd "$(dirname "$0")/.."

update=0
if [ "${1:-}" = "--update" ]; then
  update=1
  shift
fi
input="${1:--}"

table() {
  awk '
    function ns(value, unit) {
      if (unit == "ns") return value
      if (unit == "us") return value * 1e3
      if (unit == "ms") return value * 1e6
      if (unit == "s") return value * 1e9
      return value
    }
    function show(t) {
      if (t >= 1e6) return sprintf("%.2f ms", t / 1e6)
      if (t >= 1e3) return sprintf("%.2f us", t / 1e3)
      return sprintf("%.1f ns", t)
    }
    /^== / { binary = $2; next }
    /^BM_/ && NF >= 5 {
      name = $1
      sub(/_(mean|median|stddev|cv)$/, "", name)
      if ($1 ~ /_(stddev|cv)$/) next
      # A benchmark that times itself (manual time) is measured by its own time.
      cpu = ($1 ~ /\/manual_time/) ? ns($2, $3) : ns($4, $5)
      key = binary SUBSEP name
      if (!(key in time)) order[++count] = key
      time[key] = cpu
      bench[key] = binary
      label[key] = name
    }
    END {
      print "| Binary | Benchmark | Engine | Peer | Peer / engine |"
      print "|---|---|---|---|---|"
      # First the rows of every engine benchmark, marking the peers they pair with.
      for (i = 1; i <= count; ++i) {
        key = order[i]
        name = label[key]
        if (name ~ /^BM_Peer_/) continue
        # BM_<Operation>/<args> pairs with BM_Peer_<Operation>/<args> and with every
        # BM_Peer_<Operation><Variant>/<args> of the same binary (one row per variant).
        slash = index(name, "/")
        op = slash ? substr(name, 4, slash - 4) : substr(name, 4)
        args = slash ? substr(name, slash) : ""
        rows[key] = ""
        for (j = 1; j <= count; ++j) {
          other = order[j]
          otherName = label[other]
          if (bench[other] != bench[key] || otherName !~ /^BM_Peer_/) continue
          otherSlash = index(otherName, "/")
          otherOp = otherSlash ? substr(otherName, 9, otherSlash - 9) : substr(otherName, 9)
          otherArgs = otherSlash ? substr(otherName, otherSlash) : ""
          if (otherArgs != args || substr(otherOp, 1, length(op)) != op) continue
          variant = substr(otherOp, length(op) + 1)
          if (variant != "" && variant !~ /^[A-Z]/) continue
          # BM_Peer_<A><B> belongs to BM_<A><B> when the engine has that benchmark itself.
          if (variant != "" && ((bench[key] SUBSEP "BM_" op variant args) in time)) continue
          peer = show(time[other]) (variant != "" ? " (" variant ")" : "")
          ratio = time[key] > 0 ? sprintf("%.2f", time[other] / time[key]) : ""
          rows[key] = rows[key] sprintf("| %s | %s | %s | %s | %s |\n", bench[key], name,
                                         show(time[key]), peer, ratio)
          paired[other] = 1
        }
        if (rows[key] == "") {
          rows[key] = sprintf("| %s | %s | %s |  |  |\n", bench[key], name, show(time[key]))
        }
      }
      # Then everything in the order of the run; a peer that no engine benchmark of its binary
      # pairs with gets a row of its own, with an empty engine column.
      for (i = 1; i <= count; ++i) {
        key = order[i]
        if (label[key] !~ /^BM_Peer_/) {
          printf "%s", rows[key]
        } else if (!(key in paired)) {
          printf "| %s | %s |  | %s |  |\n", bench[key], label[key], show(time[key])
        }
      }
    }' "$input"
}

if [ "$update" -eq 0 ]; then
  table
  exit 0
fi
doc=docs/PERFORMANCE.md
generated="$(table)"
# An input with no benchmark lines (one tool's section alone) leaves the benchmark table as it is.
if printf '%s\n' "$generated" | grep -q '_bench |'; then
  awk -v generated="$generated" '
    /<!-- table:begin -->/ { print; print generated; skip = 1; next }
    /<!-- table:end -->/ { skip = 0 }
    !skip { print }' "$doc" >"$doc.tmp"
  mv "$doc.tmp" "$doc"
fi

# The planar accuracy tool's output (the section "== planar_accuracy" of a bench.sh file) goes
# between its own markers.
if [ -f "$input" ]; then
  accuracy="$(awk '/^== / { section = $2; next } section == "planar_accuracy"' "$input")"
  if [ -n "$accuracy" ]; then
    awk -v generated="$accuracy" '
      /<!-- accuracy:begin -->/ { print; print generated; skip = 1; next }
      /<!-- accuracy:end -->/ { skip = 0 }
      !skip { print }' "$doc" >"$doc.tmp"
    mv "$doc.tmp" "$doc"
  fi
  tracking="$(awk '/^== / { section = $2; next } section == "tracking_accuracy"' "$input")"
  if [ -n "$tracking" ]; then
    awk -v generated="$tracking" '
      /<!-- tracking:begin -->/ { print; print generated; skip = 1; next }
      /<!-- tracking:end -->/ { skip = 0 }
      !skip { print }' "$doc" >"$doc.tmp"
    mv "$doc.tmp" "$doc"
  fi
fi
