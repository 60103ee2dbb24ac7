#!/usr/bin/env bash
# Builds and signs the release assets of this version, for publishing on the release service:
#   bash scripts/make-release.sh --key SIGNER.pem --repository OWNER/NAME \
#        --api-host https://api.example --web-host https://example [--out DIR] [--alpha]
# SIGNER.pem is the release signer's Ed25519 private key (`openssl genpkey -algorithm ed25519`),
# kept off the build machine's disk otherwise; it is read, never copied. The build carries the
# matching public key, so the installed program takes updates from this signer only. Writes to
# DIR (default dist/ beside the sources):
#   Orvessa-[Alpha-]Student-linux-ARCH.tar.gz   the per-user tree (unpack under ~/.local/share/orvessa)
#   Orvessa-[Alpha-]Student-linux-ARCH.deb      the Debian package
# and for each "X" its detached signature "X.sig": base64 public key, then base64 signature.
# With --alpha the program is an alpha build: it follows the alpha releases and updates to the
# Orvessa-Alpha- assets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
key= repository= api_host= web_host= out="$root/dist" alpha= alpha_build=OFF
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=$2; shift 2 ;;
    --repository) repository=$2; shift 2 ;;
    --api-host) api_host=$2; shift 2 ;;
    --web-host) web_host=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --alpha) alpha=Alpha- alpha_build=ON; shift ;;
    *) echo "make-release: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$key" ] || [ ! -r "$key" ]; then
  echo "make-release: --key must name a readable Ed25519 private key" >&2
  exit 2
fi

build="$root/build-release"
mkdir -p "$build" "$out"
public_key="$build/release-signer.pub"
# The raw key is the last 32 bytes of its DER form.
openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0 > "$public_key"
echo >> "$public_key"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVESSA_TESTS=OFF \
  -DORVESSA_RELEASE_SIGNER_KEY="$public_key" -DORVESSA_UPDATE_REPOSITORY="$repository" \
  -DORVESSA_UPDATE_API_HOST="$api_host" -DORVESSA_UPDATE_WEB_HOST="$web_host" \
  -DORVESSA_ALPHA="$alpha_build" >/dev/null
cmake --build "$build" -j "$(nproc)"

# Debian's name of the architecture, as the package and the updater's asset choice use it.
name="Orvessa-${alpha}Student-linux-$(dpkg --print-architecture)"
stage="$build/tree"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage/Orvessa" --strip >/dev/null
# The installed unit and desktop entry name the program where this machine staged it. A per-user
# tree's start at login is the switch in its window, which writes a unit naming where the tree
# really lies; its menu entry is written by the student at each start, naming the same.
rm -rf "$stage/Orvessa/lib/systemd" "$stage/Orvessa/share/applications"
rmdir --ignore-fail-on-non-empty "$stage/Orvessa/lib"
tar -czf "$out/$name.tar.gz" -C "$stage" Orvessa

rm -f "$build"/orvessa-student_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
cp "$build"/orvessa-student_*.deb "$out/$name.deb"

for asset in "$out/$name.tar.gz" "$out/$name.deb"; do
  openssl pkeyutl -sign -inkey "$key" -rawin -in "$asset" -out "$build/signature.bin"
  { cat "$public_key"; base64 -w0 "$build/signature.bin"; echo; } > "$asset.sig"
  echo "$asset"
done
