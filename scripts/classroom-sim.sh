#!/usr/bin/env bash
# A simulated computer lab on this one machine: the real orvessa-teacher streams an ffmpeg-made
# clip to real headless orvessa-student processes (through relays, over multicast or over one
# link each), every node in a network namespace of its own, joined by veth pairs to a bridge in
# a namespace of its own. Each student's link loses packets at random (an nftables rule in that
# student's namespace), optionally with a burst of heavier loss half-way through; the students'
# once-a-second picture statistics then give the table and the JSON line at the end.
# Nothing leaves the machine: the namespaces hold no route outside the lab, and the students
# see no system or session bus (so nothing is advertised with DNS-SD).
#   scripts/classroom-sim.sh [--students N] [--mode multicast|relay|relay-multicast|unicast]
#     [--loss PERCENT]
#     [--delay MS] [--burst SECONDS] [--seconds S] [--size WxH] [--fps F] [--live]
#     [--decode-past-lost-reference] [--build DIR]
# Run as root. Exits 77 when no network namespace can be made here, 2 on a usage error, 1 when
# the lab could not be run.
set -euo pipefail

no_namespace=77
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
build=${ORVESSA_BINARY_DIR:-$root/build}

students=10
live=0
decode_past_lost_reference=0
mode=multicast
loss=0
delay=0
burst=0
seconds=20
size=320x180
fps=30
keep_logs=
readonly students_per_relay=40
readonly burst_loss_percent=30
readonly port=4477

usage() {
  cat <<EOF
Usage: $0 [OPTIONS]

Runs a simulated lab: real orvessa-student processes and orvessa-teacher streaming a clip, each
in a network namespace of its own on a private bridge, and prints what the students saw.

Options:
  --students N       students (default $students)
  --mode MODE        multicast (one stream to the group), relay (the teacher streams to one
                     relay per $students_per_relay students, each relay to its group),
                     relay-multicast (the students linked to relays as in relay, the stream
                     one plain multicast from the teacher: the students take it because their
                     relay names its teacher) or unicast (the teacher to every student);
                     default $mode
  --loss PERCENT     random packet loss on every student's link, both ways (default 0)
  --delay MS         added delay on every student's link, where the kernel has netem (default 0)
  --burst SECONDS    $burst_loss_percent % loss on every student link for SECONDS, half-way through
  --seconds S        how long the teacher streams (default $seconds)
  --size WxH         picture size of the clip (default $size)
  --fps F            frame rate of the clip (default $fps)
  --live             the teacher decodes the clip and encodes it again as it plays (stream
                     --live), so a keyframe request gets a fresh keyframe; it also sends the
                     checksum of its own decoder's picture in every frame (--picture-checksums),
                     so the students count the damaged pictures they show, and the pictures/s
                     count only undamaged ones
  --decode-past-lost-reference
                     the students decode on after a lost reference frame (the decoder conceals
                     the loss) instead of dropping frames until the next keyframe: shows what
                     that check saves (damaged pictures, with --live)
  --build DIR        where the programs are built (default \$ORVESSA_BINARY_DIR or ./build)
  --keep-logs DIR    copy every node's diagnostic log and output into DIR (made if missing)
  -h, --help         show this help

The last line of the output is one JSON object with the figures of the table.
EOF
}

fail_usage() {
  echo "classroom-sim: $1" >&2
  echo "Try '$0 --help' for more information." >&2
  exit 2
}

is_whole() { [[ $1 =~ ^[0-9]+$ ]]; }
is_number() { [[ $1 =~ ^[0-9]+([.][0-9]+)?$ ]]; }

while [ $# -gt 0 ]; do
  option=$1
  case $option in
    -h|--help) usage; exit 0 ;;
    --live) live=1; shift; continue ;;
    --decode-past-lost-reference) decode_past_lost_reference=1; shift; continue ;;
    --students|--mode|--loss|--delay|--burst|--seconds|--size|--fps|--build|--keep-logs)
      [ $# -ge 2 ] || fail_usage "$option needs a value"
      value=$2
      shift 2 ;;
    *) fail_usage "unknown option '$option'" ;;
  esac
  case $option in
    --students) is_whole "$value" && [ "$value" -ge 1 ] && [ "$value" -le 1000 ] ||
                  fail_usage "--students must be a whole number from 1 to 1000, not '$value'"
                students=$value ;;
    --mode) [[ $value =~ ^(multicast|relay|relay-multicast|unicast)$ ]] ||
              fail_usage "--mode must be multicast, relay, relay-multicast or unicast, not '$value'"
            mode=$value ;;
    --loss) is_number "$value" && python3 -c "import sys; sys.exit(0 if float('$value') <= 100 else 1)" ||
              fail_usage "--loss must be a percentage from 0 to 100, not '$value'"
            loss=$value ;;
    --delay) is_whole "$value" || fail_usage "--delay must be whole milliseconds, not '$value'"
             delay=$value ;;
    --burst) is_whole "$value" || fail_usage "--burst must be whole seconds, not '$value'"
             burst=$value ;;
    --seconds) is_whole "$value" && [ "$value" -ge 3 ] ||
                 fail_usage "--seconds must be a whole number of at least 3, not '$value'"
               seconds=$value ;;
    --size) [[ $value =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]] ||
              fail_usage "--size must be WIDTHxHEIGHT, such as 320x180, not '$value'"
            size=$value ;;
    --fps) is_whole "$value" && [ "$value" -ge 1 ] && [ "$value" -le 240 ] ||
             fail_usage "--fps must be a whole number from 1 to 240, not '$value'"
           fps=$value ;;
    --build) build=$value ;;
    --keep-logs) keep_logs=$value ;;
  esac
done
# The burst sits in the second half, so the figures after it are measured on a quiet link.
if [ "$burst" -gt 0 ] && [ $((2 * burst + 2)) -gt "$seconds" ]; then
  fail_usage "--burst $burst needs --seconds of at least $((2 * burst + 2)) (half-way, and time to recover)"
fi

student_program=$build/apps/orvessa-student
teacher_program=$build/apps/orvessa-teacher
for program in "$student_program" "$teacher_program"; do
  [ -x "$program" ] || { echo "classroom-sim: $program is not built (see --build)" >&2; exit 1; }
done
for tool in ip nft ffmpeg python3; do
  command -v "$tool" >/dev/null || {
    echo "classroom-sim: '$tool' is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }
done

# Every namespace of this run carries the prefix, so the clean-up removes exactly these.
prefix="ovsim$$-"
if ! ip netns add "${prefix}probe" 2>/dev/null; then
  echo "skipped: cannot make network namespaces here (needs root)" >&2
  exit "$no_namespace"
fi
ip netns delete "${prefix}probe"

work=$(mktemp -d "/tmp/orvessa-classroom-sim.$$.XXXXXX")
# Every process of the run lives in one of its namespaces (and its ID is noted besides); every
# namespace carries the prefix. Safe to run twice.
run_namespaces() { ip netns list 2>/dev/null | awk '{print $1}' | grep "^$prefix" || true; }
run_processes() {
  local namespace
  for namespace in $(run_namespaces); do ip netns pids "$namespace" 2>/dev/null || true; done
  cat "$work"/home/*/pid "$work/teacher.pid" 2>/dev/null || true
}
cleanup() {
  local pid namespace
  trap - EXIT INT TERM
  for pid in $(run_processes); do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 20); do
    [ -z "$(for pid in $(run_processes); do kill -0 "$pid" 2>/dev/null && echo "$pid"; done)" ] && break
    sleep 0.1
  done
  for pid in $(run_processes); do kill -KILL "$pid" 2>/dev/null || true; done
  for namespace in $(run_namespaces); do ip netns delete "$namespace" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log() { echo "classroom-sim: $*" >&2; }

# Addresses: the teacher 10.77.0.1, relays 10.77.1.R, students 10.77.(10 + i / 250).(i % 250 + 1).
teacher_ip=10.77.0.1
relay_ip() { echo "10.77.1.$1"; }
student_ip() { echo "10.77.$((10 + $1 / 250)).$(($1 % 250 + 1))"; }
bridge_ns=${prefix}bridge

# One namespace for a node, its eth0 the far end of a veth whose near end (named PORT) is a port
# of the lab's bridge.
add_node() {
  local namespace=$1 port_name=$2 address=$3
  ip netns add "$namespace"
  ip -n "$bridge_ns" link add "$port_name" type veth peer name eth0 netns "$namespace"
  ip -n "$bridge_ns" link set "$port_name" master lab up
  ip -n "$namespace" link set lo up
  ip -n "$namespace" addr add "$address/16" dev eth0
  ip -n "$namespace" link set eth0 up
  # Multicast leaves and arrives on the lab's link; nothing else is routed anywhere.
  ip -n "$namespace" route add 224.0.0.0/4 dev eth0 src "$address"
}

relays=0
[[ $mode == relay* ]] && relays=$(((students + students_per_relay - 1) / students_per_relay))

log "building the lab: $students students, $relays relays, mode $mode"
ip netns add "$bridge_ns"
# Snooping off: the bridge floods multicast to every port, as a plain switch does.
ip -n "$bridge_ns" link add lab type bridge mcast_snooping 0
ip -n "$bridge_ns" link set lab up
add_node "${prefix}teacher" teacher "$teacher_ip"
for r in $(seq 1 "$relays"); do add_node "${prefix}relay$r" "relay$r" "$(relay_ip "$r")"; done
for i in $(seq 1 "$students"); do add_node "${prefix}s$i" "s$i" "$(student_ip "$i")"; done

# The clip: a moving test picture, a keyframe every second, no B-frames (as a screen encoder).
width=${size%x*}
height=${size#*x}
clip_seconds=$((seconds < 10 ? seconds : 10))
log "encoding a ${size} ${fps} fps clip"
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=${width}x${height}:rate=$fps" \
  -t "$clip_seconds" -c:v libx264 -preset veryfast -tune zerolatency -g "$fps" -bf 0 \
  -pix_fmt yuv420p -f h264 "$work/clip.h264"

pin="sim-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
# No system or session bus: the students cannot reach the machine's avahi-daemon (which would
# advertise them on the real network) nor its logind or NetworkManager.
start_node() {
  local namespace=$1 name=$2
  shift 2
  local home=$work/home/$name
  mkdir -p "$home/config/orvessa" "$home/state"
  if [ "$decode_past_lost_reference" = 1 ]; then
    echo '{"orvessa.video.decodePastLostReference": true}' >"$home/config/orvessa/preferences.json"
  fi
  ip netns exec "$namespace" env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_STATE_HOME="$home/state" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
    "$student_program" --headless --port "$port" --student-name "$name" --classroom-pin "$pin" \
    "$@" >"$home/out" 2>&1 &
  echo "$!" >"$home/pid"
}

wait_listening() {
  local name deadline=$((SECONDS + 60 + $# / 2))
  for name in "$@"; do
    until grep -q '正在監聽' "$work/home/$name/out" 2>/dev/null; do
      if [ "$SECONDS" -ge "$deadline" ]; then
        log "$name did not start listening:"; tail -5 "$work/home/$name/out" >&2; exit 1
      fi
      sleep 0.1
    done
  done
}

relay_names=()
for r in $(seq 1 "$relays"); do
  start_node "${prefix}relay$r" "relay$r" --relay
  relay_names+=("relay$r")
done
[ "$relays" -gt 0 ] && wait_listening "${relay_names[@]}"

log "starting $students students"
student_names=()
for i in $(seq 1 "$students"); do
  upstream=()
  if [[ $mode == relay* ]]; then
    # Even groups: student i belongs to relay 1 + (i - 1) * relays / students.
    upstream=(--upstream "$(relay_ip $((1 + (i - 1) * relays / students))):$port")
  fi
  start_node "${prefix}s$i" "s$i" "${upstream[@]}"
  student_names+=("s$i")
done
wait_listening "${student_names[@]}"
if [[ $mode == relay* ]]; then
  # Every student registered with its relay before the stream starts.
  deadline=$((SECONDS + 60 + students / 2))
  for r in $(seq 1 "$relays"); do
    expected=0
    for i in $(seq 1 "$students"); do [ $((1 + (i - 1) * relays / students)) -eq "$r" ] && expected=$((expected + 1)); done
    until [ "$(grep -c 'RelayEngine 下游節點已註冊' "$work/home/relay$r/out" || true)" -ge "$expected" ]; do
      [ "$SECONDS" -lt "$deadline" ] || { log "relay$r registered fewer than $expected students"; exit 1; }
      sleep 0.2
    done
  done
fi

# Loss and delay on each student's link, both ways.
loss_basis_points=$(python3 -c "print(round(float('$loss') * 100))")
netem=unknown
installing_since=$SECONDS
for i in $(seq 1 "$students"); do
  {
    echo "table inet orvessa_sim {"
    for hook in input output; do
      interface=$([ "$hook" = input ] && echo iifname || echo oifname)
      echo "  chain $hook { type filter hook $hook priority -10;"
      if [ "$loss_basis_points" -gt 0 ]; then
        echo "    $interface \"eth0\" numgen random mod 10000 < $loss_basis_points drop"
      fi
      echo "  }"
    done
    echo "}"
  } | ip netns exec "${prefix}s$i" nft -f -
  if [ "$delay" -gt 0 ] && [ "$netem" != absent ]; then
    if ip netns exec "${prefix}s$i" tc qdisc add dev eth0 root netem delay "${delay}ms" 2>"$work/netem.err"; then
      netem=present
    else
      netem=absent
      log "no delay injected: this kernel has no netem ($(cat "$work/netem.err"))"
    fi
  fi
done

# The burst is a rule with a fixed window of wall-clock seconds, put into every namespace before
# the stream starts, so all links lose together however many there are. Putting it in takes as
# long as the loss rules took.
stream_start=$(($(date +%s) + 1 + SECONDS - installing_since))
burst_start=0
burst_end=0
if [ "$burst" -gt 0 ]; then
  burst_start=$((stream_start + seconds / 2))
  burst_end=$((burst_start + burst))
  for i in $(seq 1 "$students"); do
    for hook in input output; do
      interface=$([ "$hook" = input ] && echo iifname || echo oifname)
      echo "add rule inet orvessa_sim $hook $interface \"eth0\" meta time >= $burst_start meta time < $burst_end numgen random mod 100 < $burst_loss_percent drop"
    done | ip netns exec "${prefix}s$i" nft -f -
  done
fi

# The machine's, the teacher's, each relay's and all students' CPU (in clock ticks), and the
# teacher's bytes on the wire, at the start and at the end of the stream.
# One awk reads every process's counters, so a snapshot stays quick on a machine that 200
# students keep busy.
cpu_snapshot() {
  local out=$1 stat pids=() names=() r i
  if [ -f "$work/teacher.pid" ]; then pids+=("$(<"$work/teacher.pid")"); names+=(teacher); fi
  for r in $(seq 1 "$relays"); do pids+=("$(<"$work/home/relay$r/pid")"); names+=("relay$r"); done
  for i in $(seq 1 "$students"); do pids+=("$(<"$work/home/s$i/pid")"); names+=(students); done
  echo "time $(date +%s.%N)" >"$out"
  read -r stat </proc/stat
  echo "stat $stat" >>"$out"
  echo "teacher_tx $(ip netns exec "${prefix}teacher" cat /sys/class/net/eth0/statistics/tx_bytes)" >>"$out"
  printf '/proc/%s/stat\n' "${pids[@]}" |
    awk -v names="${names[*]}" '
      BEGIN { split(names, name, " "); ticks["teacher"] = 0; ticks["students"] = 0 }
      { index_of[$0] = NR; files[NR] = $0 }
      END {
        for (n = 1; n <= NR; n++) {
          if ((getline line < files[n]) > 0) { split(line, f, " "); ticks[name[n]] += f[14] + f[15] }
          close(files[n])
        }
        for (key in ticks) print key, ticks[key]
      }' >>"$out"
}

if [[ $mode == relay* ]]; then
  targets=$(for r in $(seq 1 "$relays"); do printf '%s:%s,' "$(relay_ip "$r")" "$port"; done)
else
  targets=$(for i in $(seq 1 "$students"); do printf '%s:%s,' "$(student_ip "$i")" "$port"; done)
fi
targets=${targets%,}
teacher_options=(--classroom-pin "$pin" --timeout 30 stream "$targets" "$work/clip.h264" --fps "$fps" --repeat 0)
[ "$mode" = multicast ] && teacher_options+=(--multicast --interface "$teacher_ip")
# Plain, not signed: the teacher's address is then all that admits its datagrams, and the students'
# links run to their relays, not to the teacher.
[ "$mode" = relay-multicast ] &&
  teacher_options+=(--multicast --unsigned-multicast --interface "$teacher_ip")
[ "$live" = 1 ] && teacher_options+=(--live --picture-checksums)

load_average=$(cut -d' ' -f1-3 /proc/loadavg)
sleep "$(python3 -c "import time; print(max(0, $stream_start - time.time()))")" &
wait $!
log "streaming for $seconds s (load average $load_average)"
cpu_snapshot "$work/before"
mkdir -p "$work/teacher"
ip netns exec "${prefix}teacher" env -i PATH="$PATH" HOME="$work/teacher" \
  XDG_STATE_HOME="$work/teacher/state" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$teacher_program" "${teacher_options[@]}" >"$work/teacher/out" 2>&1 &
teacher_pid=$!
echo "$teacher_pid" >"$work/teacher.pid"
# In the background, so a signal reaches the clean-up at once rather than after the sleep.
sleep "$seconds" &
wait $!
# The last frame leaves now: the figures end here.
cpu_snapshot "$work/after"
kill -INT "$teacher_pid" 2>/dev/null || true
teacher_status=0
wait "$teacher_pid" || teacher_status=$?
if [ "$teacher_status" -ne 0 ]; then
  log "the teacher ended with status $teacher_status:"
  tail -5 "$work/teacher/out" >&2
fi
# The students log their totals when the stop reaches them.
sleep 1.5 &
wait $!

if [ -n "$keep_logs" ]; then
  mkdir -p "$keep_logs"
  for home in "$work"/home/* "$work/teacher"; do
    mkdir -p "$keep_logs/${home##*/}"
    cp "$home/out" "$keep_logs/${home##*/}/" 2>/dev/null || true
    cp "$home"/state/orvessa/*.log "$keep_logs/${home##*/}/" 2>/dev/null || true
  done
fi

python3 "$root/scripts/classroom-sim-report.py" \
  --mode "$mode" --students "$students" --relays "$relays" --loss "$loss" --fps "$fps" \
  --size "$size" --seconds "$seconds" --delay "$delay" --netem "$netem" \
  --burst-start "$burst_start" --burst-end "$burst_end" --load-average "$load_average" \
  --before "$work/before" --after "$work/after" --homes "$work/home" "${student_names[@]}"
