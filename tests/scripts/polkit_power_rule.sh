#!/usr/bin/env bash
# The package's polkit rule, run as polkit runs it (a function given to polkit.addRule, called with
# the action and the subject) against a stand-in polkit object: the service's user `orvessa` may
# power off and restart through logind, also beside other sessions and inhibitors, and start the
# update installer's unit (that unit, that verb); nobody else gets anything from it, and
# `orvessa` gets nothing else.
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
// An action as polkit hands it over: its id, and the details its mechanism attached (systemd
// attaches the unit and the verb to manage-units), read through lookup().
const decide = (id, user, details = {}) =>
  rules[0]({ id, lookup: (key) => details[key] },
           { user, isInGroup: () => false, local: true, active: false });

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
  "org.freedesktop.systemd1.manage-unit-files", "org.freedesktop.systemd1.reload-daemon",
];
const failures = [];
const expect = (id, user, wanted, details) => {
  const got = decide(id, user, details);
  const asked = details ? `${id} ${JSON.stringify(details)}` : id;
  if (got !== wanted) failures.push(`${user} asking ${asked}: ${got}, not ${wanted}`);
};
const strangers = ["student", "root", "orvessa2", "Orvessa", ""];
for (const id of granted) {
  expect(id, "orvessa", "yes");
  for (const user of strangers) expect(id, user, null);
}
for (const id of others) expect(id, "orvessa", null);

// The update installer's unit: started by orvessa, nothing more.
const manageUnits = "org.freedesktop.systemd1.manage-units";
const installer = "orvessa-update-install.service";
expect(manageUnits, "orvessa", "yes", { unit: installer, verb: "start" });
for (const user of strangers) expect(manageUnits, user, null, { unit: installer, verb: "start" });
for (const verb of ["stop", "restart", "reload", "reload-or-restart", "try-restart", "kill", ""]) {
  expect(manageUnits, "orvessa", null, { unit: installer, verb });
}
for (const unit of ["orvessa-studentd.service", "orvessa-input-guard.service", "ssh.service",
                    "orvessa-update-install.service.d", "orvessa-update-install.timer",
                    "Orvessa-update-install.service", ""]) {
  expect(manageUnits, "orvessa", null, { unit, verb: "start" });
}
// The details belong to manage-units alone: another action carrying them gets nothing.
for (const id of ["org.freedesktop.systemd1.manage-unit-files", "org.freedesktop.policykit.exec"]) {
  expect(id, "orvessa", null, { unit: installer, verb: "start" });
}
if (failures.length) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log(`the rule grants the ${granted.length} power actions and the start of ${installer} to orvessa alone`);
JS
