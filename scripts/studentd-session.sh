# Sourced by the window scripts that run the two programs together, after xvfb-session.sh: the
# student service as an installed computer runs it (as a scratch user when the test runs as root,
# where systemd would run it as `orvessa`), its state and the agents' socket in the session's
# temporary home, taking the test's own processes for one graphical session (logind's word in a
# real session).
#
#   studentd_start PIN NAME [GUARD_SOCKET]
#                            starts the service on a free loopback port with that classroom PIN
#                            and student name (and that input guard; none by default), and
#                            waits for its agent socket
#   fail TEXT                says why, with the ends of the service's and the agent's logs, and
#                            exits 1
# Sets service, teacher, port, folder, state (the state folder), socket and the service's uid
# (service_uid); stops the service and
# the session on exit.

service="${ORVESSA_BINARY_DIR:?}/apps/orvessa-studentd"
teacher="${ORVESSA_BINARY_DIR}/apps/orvessa-teacher"
port=$(( 20000 + RANDOM % 20000 ))
folder="$session_home/service"
state="$folder/state"
socket="$folder/agent.sock"
mkdir "$folder"
service_pid=""
stop_service() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true; fi
  service_pid=""
}
trap 'stop_service; session_stop' EXIT
fail() {
  echo "$1"
  echo "--- service"; tail -20 "$session_home/service.out" 2>/dev/null || true
  echo "--- agent"; student_log | tail -20
  exit 1
}

# The service's user: a scratch user when the test runs as root (as systemd would run it as
# `orvessa`), else the test's own; the agent is the test's own user either way.
agent_uid=$(id -u)
service_uid=$agent_uid
as_service=()
if [ "$agent_uid" -eq 0 ]; then
  chmod 0755 "$session_home"
  chown 65534:65534 "$folder"
  service_uid=65534
  as_service=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

studentd_start() {
  local pin=$1 name=$2 guard_socket=${3:-$folder/no-guard.sock}
  env -u XDG_CONFIG_HOME -u XDG_STATE_HOME ORVESSA_TEST_ADMIT_UID="$agent_uid" \
    "${as_service[@]}" "$service" --state-dir "$state" --agent-socket "$socket" \
    --input-guard-socket "$guard_socket" --port "$port" --classroom-pin "$pin" \
    --student-name "$name" --test-session-uid "$agent_uid" >"$session_home/service.out" 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do grep -q '等待工作階段代理程式連線' "$session_home/service.out" && break; sleep 0.05; done
  grep -q '等待工作階段代理程式連線' "$session_home/service.out" || fail "the service did not start"
}
