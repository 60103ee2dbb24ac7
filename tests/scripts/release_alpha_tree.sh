#!/usr/bin/env bash
# An alpha release, as the release script makes it with --alpha, and its per-user tree as a user
# installs it: the assets carry the alpha names, the installed student follows the alpha releases
# (its first question to the release service is the list of releases, where it looks for an alpha
# tag, not the latest release), and once started it is in the user's application menu with an
# entry that runs the tree's own program by its full path (the tree's bin/ is on nobody's PATH).
#
# It builds a full release (a few minutes with a warm ccache), so the suite runs it only when
# asked:  ORVESSA_TEST_RELEASE=1 ctest -R release_alpha_tree
set -euo pipefail
if [ "${ORVESSA_TEST_RELEASE:-}" != 1 ]; then
  echo "skipped: set ORVESSA_TEST_RELEASE=1 to build an alpha release and install its tree"
  exit 77
fi
source_dir=${ORVESSA_SOURCE_DIR:?}
# Under the build folder, so that ccache (base_dir) serves the build from the suite's own.
work="${ORVESSA_BINARY_DIR:?}/release-alpha"
rm -rf "$work"
mkdir -p "$work"
trap '[ -n "${student_pid:-}" ] && kill "$student_pid" 2>/dev/null;
      [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
problems=()
problem() { problems+=("$*"); }

openssl genpkey -algorithm ed25519 -out "$work/signer.pem" 2>/dev/null
copy="$work/src"
mkdir -p "$copy"
tar -C "$source_dir" --exclude='./build*' --exclude=./dist --exclude=./.git -cf - . | tar -xf - -C "$copy"
bash "$copy/scripts/make-release.sh" --key "$work/signer.pem" --repository orvessa/student \
  --api-host http://127.0.0.1:9 --web-host http://127.0.0.1:9 --out "$work/dist" --alpha \
  >"$work/release.log" 2>&1 || { tail -30 "$work/release.log"; echo "make-release.sh --alpha failed" >&2; exit 1; }
name="Orvessa-Alpha-Student-linux-$(dpkg --print-architecture)"
for asset in "$name.tar.gz" "$name.tar.gz.sig" "$name.deb" "$name.deb.sig"; do
  [ -s "$work/dist/$asset" ] || problem "the alpha release lacks $asset"
done

# The tree, unpacked where a user puts it, in a home of its own.
home="$work/home"
tree="$home/.local/share/orvessa/Orvessa"
mkdir -p "${tree%/Orvessa}"
tar -xzf "$work/dist/$name.tar.gz" -C "${tree%/Orvessa}"
if grep -rqs '^Exec=orvessa-student' "$tree/share/applications"; then
  problem "the tree carries a desktop entry that runs orvessa-student from the PATH"
fi

# The release service: no release at all, so the student only asks.
server="$work/server"
mkdir -p "$server"
echo '{}' >"$server/routes.json"
python3 "$source_dir/tests/tools/release_server.py" "$server/routes.json" "$server/port" "$server/requests" &
server_pid=$!
for _ in $(seq 100); do [ -s "$server/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$server/port")"

HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_STATE_HOME="$home/.local/state" ORVESSA_UPDATE_REPOSITORY=orvessa/student \
  ORVESSA_UPDATE_API_HOST="$base" ORVESSA_UPDATE_WEB_HOST="$base" \
  "$tree/bin/orvessa-student" --headless --port 0 >"$work/student.out" 2>&1 &
student_pid=$!
for _ in $(seq 200); do grep -qs '"/repos/' "$server/requests" && break; sleep 0.05; done
first=$(grep -o '"path": "/repos/[^"]*"' "$server/requests" | head -1 || true)
[ "$first" = '"path": "/repos/orvessa/student/releases?per_page=10"' ] ||
  problem "the alpha build asked the release service for ${first:-nothing}, not the list of releases"
kill "$student_pid"
wait "$student_pid" || true
student_pid=

entry="$home/.local/share/applications/org.orvessa.Student.desktop"
if [ ! -f "$entry" ]; then
  problem "the started tree put no entry in the user's application menu"
else
  desktop-file-validate --no-hints "$entry" || problem "desktop-file-validate rejects $entry"
  exec_line=$(sed -n 's/^Exec=//p' "$entry")
  [ "$exec_line" = "\"$tree/bin/orvessa-student\"" ] ||
    problem "the menu entry runs '$exec_line', not the tree's program"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -f "$icon" ] || problem "the menu entry's icon '$icon' is not a file"
fi

if [ ${#problems[@]} -gt 0 ]; then
  printf '%s\n' "${problems[@]}" >&2
  tail -5 "$work/student.out" >&2
  exit 1
fi
echo "alpha release: alpha assets, follows the alpha releases, in the menu as $tree/bin/orvessa-student"
