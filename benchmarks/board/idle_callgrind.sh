#!/bin/sh
# Host instructions an idle board spends on one hour of its simulated time
# in fast time, counted by callgrind from the end of its first simulated
# hour to the end of its second (the start's work and first timers left
# out).  Instruction counts do not move with the machine's load.
#
#   idle_callgrind.sh BOARD_BINARY DEVICE [OUT_DIR]
#
# DEVICE is 10 (Brisa), 11 (Dravel Max, platform 11) or 16 (Brisa Duo).
# Prints "device D: N instructions per simulated hour" (the count over the
# window the zeroing and the dump took in, scaled); the profile stays in
# OUT_DIR (default a new directory under TMPDIR) for callgrind_annotate.
set -eu
board=$1
device=$2
out=${3:-$(mktemp -d "${TMPDIR:-/tmp}/idle-callgrind.XXXXXX")}
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/idle-board.XXXXXX")
mkdir -p "$work/state" "$work/channels"
clock=$work/clock
head -c 48 /dev/zero >"$clock"
set -- --set "device_id=$device" --set "ip=127.87.$(( $$ % 250 + 1 )).$device"
[ "$device" = 11 ] && set -- "$@" --set platform=11
BRISA_CEA709_DIR=$work/channels BRISA_CLOCK_FILE=$clock \
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out.%p" \
  "$board" --state "$work/state" --console none --fast "$@" >"$work/log" 2>&1 &
pid=$!
# The simulated time in whole seconds (sim_s) or in ms (sim_ms): the clock
# file's second word, ns + 1.
sim_ms() {
  od -An -t u8 -j 8 -N 8 "$clock" | awk '{ s = ($1 > 0) ? int(($1 - 1) / 1e6) : 0; print s }'
}
sim_s() { echo $(( $(sim_ms) / 1000 )); }
wait_sim() {
  while [ "$(sim_s)" -lt "$1" ]; do
    kill -0 $pid 2>/dev/null || { echo "the board stopped; its log:" >&2; cat "$work/log" >&2; exit 1; }
    sleep 0.2
  done
}
# The counts cover the simulated time from the zeroing to the dump as the
# clock stood when each had been made; the figure is scaled to one hour.
wait_sim 3600
callgrind_control -z $pid >/dev/null 2>&1
from=$(sim_ms)
wait_sim 7200
callgrind_control -d $pid >/dev/null 2>&1
to=$(sim_ms)
kill $pid
wait $pid 2>/dev/null || true
dump=$out/callgrind.out.$pid.1
ir=$(awk '/^summary:/ { print $2 }' "$dump")
per_hour=$(awk -v ir="$ir" -v ms=$(( to - from )) 'BEGIN { printf "%.0f", ir * 3600000 / ms }')
echo "device $device: $per_hour instructions per simulated hour ($ir over $(( to - from )) ms from ${from} ms; $dump)"
rm -rf "$work"
