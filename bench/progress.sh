# Sourced by the benchmark's scripts (run.sh, web.sh, fcgi.sh): before each
# stage, a line on stderr saying what runs now and about how long the whole
# run has left, from the stages' configured durations (the builds, the
# servers' start and the reports are not counted).
#
#   progress_begin MS       the planned milliseconds of this script's stages;
#                           BENCH_AFTER_MS, those of the scripts that the run
#                           starts after it, are added
#   progress_part PART STEPS
#   progress_step WHAT MS   "[PART N/STEPS] WHAT; about 14 min left", before a
#                           stage planned to take MS

# ms_of SECONDS: in whole milliseconds (the knobs may be fractions: 0.2).
ms_of() { awk -v s="$1" 'BEGIN { printf "%d", s * 1000 }'; }

progress_begin() {
  progress_left=$(($1 + ${BENCH_AFTER_MS:-0}))
}

progress_part() {
  progress_name=$1 progress_steps=$2 progress_done=0
}

progress_step() {
  progress_done=$((progress_done + 1))
  echo "[$progress_name $progress_done/$progress_steps] $1; about $(duration_of "$progress_left") left" >&2
  progress_left=$((progress_left - $2))
}

# counted N THING: "1 hitter", "4 hitters".
counted() {
  if [ "$1" = 1 ]; then echo "1 $2"; else echo "$1 ${2}s"; fi
}

# duration_of MS: "40 s" under a minute and a half, else "14 min".
duration_of() {
  if [ "$1" -lt 90000 ]; then
    echo "$((($1 + 500) / 1000)) s"
  else
    echo "$((($1 + 30000) / 60000)) min"
  fi
}
