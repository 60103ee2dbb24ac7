#!/usr/bin/env bash
# The classroom simulation keeps working: a few real students, a few seconds, over multicast with
# loss and a burst, through a relay, and as plain multicast to students behind a relay; each run
# leaves no namespace, process or folder behind.
# ORVESSA_RUN_ALONE: the lab's students share the cores with nothing else of the suite.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
sim="$root/scripts/classroom-sim.sh"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run() {
  local name=$1
  shift
  local status=0
  bash "$sim" "$@" >"$out/$name" 2>"$out/$name.err" &
  last_run=$!
  wait "$last_run" || status=$?
  if [ "$status" -eq 77 ]; then cat "$out/$name.err" >&2; exit 77; fi
  if [ "$status" -ne 0 ]; then
    echo "classroom-sim $* failed with status $status"; cat "$out/$name.err" "$out/$name"; exit 1
  fi
  cat "$out/$name"
}

# The figures a lab of a few students on an idle-enough machine reaches for certain: every student
# shows pictures at most of the rate, its first within seconds, and the sender's rate is sane.
check() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys
path, mode, students = sys.argv[1], sys.argv[2], int(sys.argv[3])
figures = json.loads(open(path).read().strip().splitlines()[-1])
problems = []
if figures["mode"] != mode or figures["students"] != students:
    problems.append(f"ran {figures['mode']} with {figures['students']} students")
if figures["studentsWithoutPicture"] != 0:
    problems.append(f"{figures['studentsWithoutPicture']} students showed no picture")
if not figures["fpsP5"] or figures["fpsP5"] < 15:
    problems.append(f"fpsP5 {figures['fpsP5']} below 15 of 30")
if figures["firstPictureP95Ms"] is None or figures["firstPictureP95Ms"] > 5000:
    problems.append(f"first picture p95 {figures['firstPictureP95Ms']} ms")
if not 0.05 < figures["teacherMbps"] < 50:
    problems.append(f"teacher sent {figures['teacherMbps']} Mbit/s")
for key in ("lossPercent", "fpsP50", "recoveryP95Ms", "idleCpuPercent"):
    if key not in figures:
        problems.append(f"no {key}")
if problems:
    sys.exit("; ".join(problems))
PY
}

# What the run just ended made carries its process ID.
no_leftovers() {
  if ip netns list | grep -q "^ovsim$last_run-"; then
    echo "namespaces left behind: $(ip netns list | grep "^ovsim$last_run-")"; exit 1
  fi
  if ls -d /tmp/orvessa-classroom-sim."$last_run".* >/dev/null 2>&1; then
    echo "work folder left behind"; exit 1
  fi
}

# The teacher encodes as it plays, so the keyframe a student asks for after a loss is a fresh one:
# a student that drops the frames after a lost reference recovers in a round trip, not at the
# clip's next keyframe, and the burst's recovery fits the short run. Eight seconds, not six: fps
# is measured only from a second after the first picture to the burst and from two seconds after
# it, and a loaded machine that starts the stream late left six seconds no such window at all.
run multicast --students 3 --mode multicast --loss 1 --burst 1 --seconds 8 --live
check "$out/multicast" multicast 3
python3 -c "import json,sys; f=json.loads(open(sys.argv[1]).read().splitlines()[-1]); \
sys.exit(0 if f['burstSeconds'] == 1 and f['studentsNotRecovered'] == 0 and f['recoveryP95Ms'] is not None else 'no recovery after the burst')" "$out/multicast"
# The live teacher sends its pictures' checksums: the students judge what they show, and with the
# lost-reference check nothing they show is damaged.
python3 -c "import json,sys; f=json.loads(open(sys.argv[1]).read().splitlines()[-1]); \
sys.exit(0 if f['damagedPictures'] == 0 and f['matchedPictures'] > 0 else \
f\"{f['damagedPictures']} damaged pictures shown, {f['matchedPictures']} matched\")" "$out/multicast"
no_leftovers
# Right after the first: a second run starts clean.
run relay --students 3 --mode relay --seconds 5
check "$out/relay" relay 3
grep -q 'relay CPU' "$out/relay"
no_leftovers
# Students behind relays, the teacher's stream one plain multicast from its own address: every
# student shows it, though none has a link to the teacher.
run relay-multicast --students 3 --mode relay-multicast --seconds 5
check "$out/relay-multicast" relay-multicast 3
no_leftovers

# A usage error says what is wrong and builds nothing.
status=0
bash "$sim" --mode broadcast >"$out/usage" 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -q "mode must be multicast, relay, relay-multicast or unicast" "$out/usage" ||
  { echo "a bad --mode gave status $status"; cat "$out/usage"; exit 1; }
echo "classroom simulation ran in multicast, relay and relay-multicast mode and cleaned up"
