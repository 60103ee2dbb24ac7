#!/usr/bin/env bash
# The folder layering: every #include under src/ is one the table in docs/ARCHITECTURE.md
# allows, however it is written ("../", angle brackets), neither the table nor the includes form
# a cycle, only platform/ includes the platform libraries' headers, and no header includes a
# third-party library's header unless the exceptions table lets it. First the checker on small
# trees that show each fault, then on the project itself.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
check="$root/scripts/check-layering.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree with runtime below guard below node, and the file under test.
make_tree() {
  local tree=$1
  mkdir -p "$tree/docs" "$tree/src/runtime" "$tree/src/guard" "$tree/src/node" "$tree/src/ui"
  cat > "$tree/docs/ARCHITECTURE.md" <<'DOC'
## Allowed includes

| folder | may include |
|---|---|
| runtime | |
| guard | runtime |
| node | runtime, guard |
| ui | runtime, guard, node |

## Third-party headers in headers

| where | may include |
|---|---|
| `ui` | Qt widgets: `Q` |
| `runtime/Glue.h` | the executor glue: `boost/asio/` |
DOC
  : > "$tree/src/runtime/Clock.h"
  : > "$tree/src/guard/Kiosk.h"
  : > "$tree/src/node/Listener.h"
}

failures=0
n=0
# file under src/ | its include line | expected: "ok" or a piece of the complaint
while IFS='|' read -r file line expected; do
  tree="$work/case$((++n))"
  make_tree "$tree"
  printf '%s\n' "$line" >> "$tree/src/$file"
  set +e
  output=$(python3 "$check" "$tree" 2>&1)
  status=$?
  set -e
  if [[ $expected == ok ]]; then
    [[ $status -eq 0 ]] || { echo "FAIL $file: $line: refused: $output"; failures=$((failures + 1)); }
  elif [[ $status -eq 0 || $output != *"$expected"* ]]; then
    echo "FAIL $file: $line: wanted \"$expected\", got: $output"
    failures=$((failures + 1))
  fi
done <<'CASES'
guard/Kiosk.cpp|#include "runtime/Clock.h"|ok
guard/Kiosk.cpp|#include "node/Listener.h"|guard may not include node/Listener.h (node)
guard/Kiosk.cpp|#include "../node/Listener.h"|guard may not include ../node/Listener.h (node)
guard/Kiosk.cpp|#include "../runtime/Clock.h"|ok
guard/Kiosk.cpp|#include <node/Listener.h>|guard may not include node/Listener.h (node)
node/Listener.cpp|#include "Listener.h"|ok
guard/Kiosk.h|#include <boost/asio/strand.hpp>|a header includes the third-party <boost/asio/strand.hpp>
guard/Kiosk.cpp|#include <boost/asio/strand.hpp>|ok
runtime/Glue.h|#include <boost/asio/strand.hpp>|ok
runtime/Clock.h|#include <boost/asio/strand.hpp>|a header includes the third-party
node/Listener.h|#include <nlohmann/json.hpp>|a header includes the third-party <nlohmann/json.hpp>
node/Listener.h|#include <vector>|ok
node/Listener.h|#include <sys/socket.h>|ok
ui/View.h|#include <QWidget>|ok
node/Listener.cpp|#include <QWidget>|only platform/ (and ui, Qt only) includes <QWidget>
CASES

if [[ $failures -gt 0 ]]; then
  echo "$failures case(s) of the checker failed"
  exit 1
fi
exec python3 "$check" "$root"
