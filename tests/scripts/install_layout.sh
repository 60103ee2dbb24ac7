#!/usr/bin/env bash
# `cmake --install` puts the programs, the desktop entry, its icon, the user unit, the agent's
# autostart entry and the system user's sysusers.d and tmpfiles.d entries where a desktop and
# systemd look for them, under whatever prefix it is given (the entries and the unit name the
# program by its path under that prefix), and writes nothing outside it: installing starts
# nobody's student (the autostart entry stays under the prefix, no unit is enabled; the package's
# postinst enables). The autostart entry, as systemd's generator turns it into a unit, only starts
# the agent's unit, and only while that unit is enabled.
set -euo pipefail
fail() { echo "$*" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix=/opt/orvessa
DESTDIR="$stage" cmake --install "${ORVESSA_BINARY_DIR:?}" --prefix "$prefix" >/dev/null
installed="$stage$prefix"

outside=$(find "$stage" \( -type f -o -type l \) ! -path "$installed/*")
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

desktop="$installed/share/applications/org.orvessa.Student.desktop"
desktop-file-validate --no-hints "$desktop" || fail "desktop-file-validate rejects the desktop entry"
# By its full path: the prefix's bin/ need not be on anyone's PATH.
program=$(sed -n 's/^Exec=//p' "$desktop")
[ "$program" = "$prefix/bin/orvessa-student" ] ||
  fail "the desktop entry runs '$program', not the installed $prefix/bin/orvessa-student"
[ -x "$stage$program" ] || fail "the desktop entry runs '$program', which is not installed"
icon=$(sed -n 's/^Icon=//p' "$desktop")
python3 -c 'import sys, xml.etree.ElementTree as t; sys.exit(t.parse(sys.argv[1]).getroot().tag != "{http://www.w3.org/2000/svg}svg")' \
  "$installed/share/icons/hicolor/scalable/apps/$icon.svg" || fail "no SVG icon named $icon"
# The same icon at fixed sizes, for what cannot draw an SVG.
for size in 16 32 48 256; do
  png="$installed/share/icons/hicolor/${size}x${size}/apps/$icon.png"
  [ "$(head -c 8 "$png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "no ${size}x${size} PNG icon named $icon"
done
[ -x "$installed/bin/orvessa-teacher" ] || fail "orvessa-teacher is not installed"

unit="$installed/lib/systemd/user/org.orvessa.Student.service"
grep -qx "ExecStart=$prefix/bin/orvessa-student" "$unit" ||
  fail "the user unit does not start the student under the install prefix: $(grep ExecStart "$unit")"
# The input guard: a root helper in libexec, started by its socket unit.
guard_program="$prefix/libexec/orvessa/orvessa-input-guard"
[ -x "$stage$guard_program" ] || fail "the input guard is not installed at $guard_program"
grep -qx "ExecStart=$guard_program" "$installed/lib/systemd/system/orvessa-input-guard.service" ||
  fail "the guard's service does not start $guard_program"
grep -qx "ListenStream=/run/orvessa/input-guard.sock" "$installed/lib/systemd/system/orvessa-input-guard.socket" ||
  fail "the guard's socket unit does not listen on /run/orvessa/input-guard.sock"
# The student service: the node as the system user orvessa, its program under the prefix.
service_unit="$installed/lib/systemd/system/orvessa-studentd.service"
[ -x "$installed/bin/orvessa-studentd" ] || fail "orvessa-studentd is not installed"
grep -qx "ExecStart=$prefix/bin/orvessa-studentd" "$service_unit" ||
  fail "the student service does not start $prefix/bin/orvessa-studentd"
grep -qx "User=orvessa" "$service_unit" || fail "the student service does not run as orvessa"
# The service's user and folders, for systemd-sysusers and systemd-tmpfiles (under the prefix:
# the package's postinst and each boot make them, not the installation).
grep -q '^u orvessa ' "$installed/lib/sysusers.d/orvessa.conf" ||
  fail "no sysusers.d entry making the user orvessa"
grep -q '^d /var/lib/orvessa 0700 orvessa orvessa' "$installed/lib/tmpfiles.d/orvessa.conf" ||
  fail "no tmpfiles.d entry making /var/lib/orvessa 0700 orvessa"
# The polkit rule that lets the service's user power the computer off and restart it
# (tests/scripts/polkit_power_rule.sh runs it).
cmp -s "$installed/share/polkit-1/rules.d/50-orvessa.rules" "${ORVESSA_SOURCE_DIR:?}/packaging/orvessa.polkit.rules" ||
  fail "the polkit rule is not installed as share/polkit-1/rules.d/50-orvessa.rules"

autostart="$installed/etc/xdg/autostart/org.orvessa.Student.desktop"
desktop-file-validate --no-hints "$autostart" || fail "desktop-file-validate rejects the autostart entry"
grep -qx "TryExec=$prefix/bin/orvessa-student" "$autostart" ||
  fail "the autostart entry is not tied to $prefix/bin/orvessa-student: $(grep TryExec "$autostart")"
generator=/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator
if [ -x "$generator" ]; then
  # What a systemd desktop makes of the entry, found where the staged program lies.
  session="$stage/session"
  mkdir -p "$session/xdg/autostart" "$session/home" "$session/fake"
  sed "s|^TryExec=.*|TryExec=$installed/bin/orvessa-student|" "$autostart" \
    >"$session/xdg/autostart/org.orvessa.Student.desktop"
  generate() {
    rm -rf "$session/units"; mkdir "$session/units"
    env -i PATH=/usr/bin:/bin HOME="$session/home" XDG_CONFIG_HOME="$session/home/.config" \
      XDG_CONFIG_DIRS="$session/xdg" "$generator" "$session/units" "$session/units" "$session/units"
  }
  generate
  unit="$session/units/app-org.orvessa.Student@autostart.service"
  [ -f "$unit" ] || fail "systemd's generator made no unit of the autostart entry"
  command=$(sed -n 's/^ExecStart=:\?//p' "$unit")
  [[ "$command" != *orvessa-student* ]] || fail "the entry's unit runs the program itself: $command"
  # Run below with a stand-in systemctl found through PATH, so only a shell's command is run here.
  [[ "$command" =~ ^/(usr/)?bin/sh\ -c\  ]] || fail "the entry's unit does not run a shell's command: $command"
  # Its command with a stand-in systemctl: enabled (for every user, or by the user), it starts the
  # agent's unit; disabled or masked, nothing.
  cat >"$session/fake/systemctl" <<'FAKE'
#!/bin/sh
echo "$*" >>"$FAKE_CALLS"
case "$*" in *is-enabled*) exit "$FAKE_IS_ENABLED" ;; esac
FAKE
  chmod +x "$session/fake/systemctl"
  for answer in 0 1; do
    : >"$session/calls"
    env PATH="$session/fake:/usr/bin:/bin" FAKE_CALLS="$session/calls" FAKE_IS_ENABLED=$answer \
      python3 -c 'import os, shlex, sys; a = shlex.split(sys.argv[1]); os.execvp(a[0], a)' "$command" ||
      fail "the entry's command failed with is-enabled answering $answer"
    starts=$(grep -c '^--user start org.orvessa.Student.service$' "$session/calls" || true)
    [ "$starts" -eq $(( answer == 0 ? 1 : 0 )) ] ||
      fail "is-enabled answering $answer, the entry's command called: $(cat "$session/calls")"
  done
  # A user's own entry of that name (a per-user copy's start at login) takes its place: one unit.
  mkdir -p "$session/home/.config/autostart"
  printf '[Desktop Entry]\nType=Application\nName=Own\nExec=true own-entry\n' \
    >"$session/home/.config/autostart/org.orvessa.Student.desktop"
  generate
  [ "$(ls "$session/units" | grep -c '@autostart.service$')" -eq 1 ] && grep -q 'own-entry' "$unit" ||
    fail "the user's own entry did not replace the package's: $(ls "$session/units")"
  # Once the program is gone (the package removed, its conffile kept), the entry starts nothing.
  rm "$session/home/.config/autostart/org.orvessa.Student.desktop"
  mv "$installed/bin/orvessa-student" "$installed/bin/orvessa-student.away"
  generate
  [ ! -e "$unit" ] || fail "the autostart entry still made a unit without its program"
  mv "$installed/bin/orvessa-student.away" "$installed/bin/orvessa-student"
fi
# The update installer: a root one-shot in libexec, its unit naming it under the prefix.
update_program="$prefix/libexec/orvessa/orvessa-update-install"
[ -x "$stage$update_program" ] || fail "the update installer is not installed at $update_program"
update_unit="$installed/lib/systemd/system/orvessa-update-install.service"
grep -qx "ExecStart=$update_program" "$update_unit" ||
  fail "the update installer's unit does not start $update_program"
grep -qx "Type=oneshot" "$update_unit" || fail "the update installer's unit is not a one-shot"
! grep -q '^User=' "$update_unit" || fail "the update installer's unit does not run as root"
echo "installed under $prefix: programs, desktop entry, icon $icon (SVG and PNG), user unit, the agent's autostart entry, input guard and its units, the student service's unit, the service user's sysusers.d and tmpfiles.d entries, the polkit rule, the update installer and its unit"
