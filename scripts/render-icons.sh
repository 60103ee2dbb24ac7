#!/usr/bin/env bash
# Renders packaging/org.orvessa.Student.svg into the PNG icons beside it (packaging/icons/), which
# the program carries built in and the package installs next to the SVG: the program then has its
# icon with no icon theme and without Qt's SVG plugin. Rerun it after a change to the SVG:
#
#   bash scripts/render-icons.sh
#
# It needs Qt's SVG image plugin (Debian: libqt6svg6, which scripts/setup.sh installs) and the
# Qt development files, and renders with Qt itself, offscreen.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work"
cat >"$work/render.cpp" <<'CPP'
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>
#include <cstdlib>

// render SVG SIZE PNG
int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  if (argc != 4) return 2;
  QImageReader reader(argv[1]);
  const int size = std::atoi(argv[2]);
  reader.setScaledSize(QSize(size, size));
  const QImage image = reader.read();
  if (image.isNull()) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[1], qPrintable(reader.errorString()));
    return 1;
  }
  return image.convertToFormat(QImage::Format_ARGB32).save(argv[3], "PNG", 9) ? 0 : 1;
}
CPP
g++ -std=c++17 -fPIC "$work/render.cpp" -o "$work/render" $(pkg-config --cflags --libs Qt6Gui)
for size in 16 24 32 48 64 128 256; do
  QT_QPA_PLATFORM=offscreen "$work/render" "$root/packaging/org.orvessa.Student.svg" "$size" \
    "$root/packaging/icons/org.orvessa.Student-$size.png"
done
ls -l "$root/packaging/icons"
