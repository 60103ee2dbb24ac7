#!/usr/bin/env bash
# The package's polkit rule, run as polkit runs it (a function given to polkit.addRule, called with
# the action and the subject) against a stand-in polkit object: the service's user `orvessa` may
# power off and restart through logind, also beside other sessions and inhibitors; nobody else
# gets anything from it, and `orvessa` gets nothing else.
set -euo pipefail
rule="${ORVESSA_SOURCE_DIR:?}/packaging/orvessa.polkit.rules"
node - "$rule" <<'JS'
const fs = require("fs");
const rules = [];
const polkit = {
  Result: { YES: "yes", NO: "no", AUTH_ADMIN: "auth_admin", NOT_HANDLED: null },
  addRule: (rule) => rules.push(rule),
  log: () => {},
};
new Function("polkit", fs.readFileSync(process.argv[2], "utf8"))(polkit);
if (rules.length !== 1) throw new Error(`the file adds ${rules.length} rules, not 1`);
const decide = (id, user) => rules[0]({ id }, { user, isInGroup: () => false, local: true, active: false });

const granted = [];
for (const verb of ["power-off", "reboot"]) {
  for (const variant of ["", "-multiple-sessions", "-ignore-inhibit"]) {
    granted.push(`org.freedesktop.login1.${verb}${variant}`);
  }
}
const others = [
  "org.freedesktop.login1.halt", "org.freedesktop.login1.suspend",
  "org.freedesktop.login1.hibernate", "org.freedesktop.login1.set-wall-message",
  "org.freedesktop.systemd1.manage-units", "org.freedesktop.policykit.exec",
  "org.freedesktop.login1.power-off-extra", "org.freedesktop.login1.power",
];
const failures = [];
const expect = (id, user, wanted) => {
  const got = decide(id, user);
  if (got !== wanted) failures.push(`${user} asking ${id}: ${got}, not ${wanted}`);
};
for (const id of granted) {
  expect(id, "orvessa", "yes");
  for (const user of ["student", "root", "orvessa2", "Orvessa", ""]) expect(id, user, null);
}
for (const id of others) expect(id, "orvessa", null);
if (failures.length) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log(`the rule grants the ${granted.length} power actions to orvessa alone`);
JS
