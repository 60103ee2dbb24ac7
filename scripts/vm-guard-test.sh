#!/usr/bin/env bash
# The input guard on real input devices, in a virtual machine: boots Debian 12's own kernel
# under QEMU (TCG, no KVM needed) with an initramfs holding busybox, the kernel's evdev and
# uinput modules, orvessa-input-guard, orvessa-studentd, orvessa-teacher (each with its shared
# libraries) and the probe (tests/tools/InputGuardVmProbe.cpp), which makes devices with uinput
# and checks, with a reader of each, that the guard holds what it should, lets the power button,
# the lid and another seat's keyboard be, refuses another uid, passes key events on, grabs a
# device made while grabbed within 1 s and frees everything within 1 s of a kill -9 of its
# client. Then the real student service is the guard's client: the teacher's signed lock over
# the machine's own loopback holds every device, a kill -9 of the session agent leaves them
# held, unlock frees them, and a kill -9 of the service frees them within 1 s. The machine has
# no network card: loopback only.
#
#   bash scripts/vm-guard-test.sh [BUILD_DIR]      (or: ctest -R InputGuardVm)
#
# It takes about 40-70 s here (most of it the emulated processor unpacking the libraries and
# starting the service and the teacher), so the suite runs it; ORVESSA_TEST_VM=0 skips it
# (exit 77). It needs qemu-system-x86, busybox-static and cpio (installed with apt-get when
# missing and run as root) and downloads the kernel package once with `apt-get download` into
# BUILD_DIR/vm-guard/. Exits 0 when every claim holds, 1 otherwise, with the machine's console
# in BUILD_DIR/vm-guard/console.log.
set -euo pipefail

if [ "${ORVESSA_TEST_VM:-}" = 0 ]; then
  echo "skipped: ORVESSA_TEST_VM=0"
  exit 77
fi
fail() { echo "vm-guard-test: FAILED: $*" >&2; exit 1; }

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-${ORVESSA_BINARY_DIR:-$root/build}}")
guard="$build/apps/orvessa-input-guard"
probe="$build/tests/tool_input_guard_vm_probe"
service="$build/apps/orvessa-studentd"
teacher="$build/apps/orvessa-teacher"
for program in "$guard" "$probe" "$service" "$teacher"; do
  [ -x "$program" ] || fail "build $(basename "$program") in $build first"
done

missing=()
command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
[ -x /bin/busybox ] && /bin/busybox --list | grep -qx insmod || missing+=(busybox-static)
command -v cpio >/dev/null || missing+=(cpio)
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || fail "missing ${missing[*]}: install them (apt-get install ${missing[*]})"
  echo "== installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
    fail "apt-get could not install ${missing[*]}"
fi
# Only the static busybox works in an initramfs without its libraries.
file -L /bin/busybox | grep -q 'statically linked' || fail "/bin/busybox is not busybox-static's"

cache="$build/vm-guard"
mkdir -p "$cache"
# The kernel of Debian's linux-image-amd64, downloaded once.
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)/\1/p' | head -1)
[ -n "$kernel_package" ] || fail "apt knows no linux-image-amd64 (run apt-get update)"
kernel_dir="$cache/$kernel_package"
if [ ! -f "$kernel_dir/vmlinuz" ]; then
  echo "== downloading $kernel_package"
  rm -rf "$kernel_dir.part" && mkdir -p "$kernel_dir.part"
  (cd "$kernel_dir.part" && apt-get download "$kernel_package" >/dev/null 2>&1) ||
    fail "apt-get download $kernel_package failed"
  deb=$(ls "$kernel_dir.part"/*.deb)
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kernel_dir.part" --wildcards \
    './boot/vmlinuz-*' '*/kernel/drivers/input/evdev.ko' '*/kernel/drivers/input/misc/uinput.ko'
  mv "$(ls "$kernel_dir.part"/boot/vmlinuz-*)" "$kernel_dir.part/vmlinuz"
  find "$kernel_dir.part" -name evdev.ko -exec mv {} "$kernel_dir.part/evdev.ko" \;
  find "$kernel_dir.part" -name uinput.ko -exec mv {} "$kernel_dir.part/uinput.ko" \;
  rm -rf "$kernel_dir.part/boot" "$kernel_dir.part/lib" "$kernel_dir.part/usr" "$deb"
  mv "$kernel_dir.part" "$kernel_dir"
fi

made=$SECONDS
work=$(mktemp -d "${TMPDIR:-/tmp}/orvessa-vm-guard.XXXXXX")
trap 'rm -rf "$work"' EXIT
initramfs="$work/root"
mkdir -p "$initramfs"/{bin,dev,proc,sys,run,tmp,etc,modules}
cp /bin/busybox "$initramfs/bin/busybox"
cp "$kernel_dir/evdev.ko" "$kernel_dir/uinput.ko" "$initramfs/modules/"
# Without their debugging sections: a sanitizer build's programs are hundreds of megabytes, which
# the virtual machine's memory could not unpack.
objcopy --strip-debug "$guard" "$initramfs/bin/orvessa-input-guard"
objcopy --strip-debug "$probe" "$initramfs/bin/probe"
objcopy --strip-debug "$service" "$initramfs/bin/orvessa-studentd"
objcopy --strip-debug "$teacher" "$initramfs/bin/orvessa-teacher"
# The programs' shared libraries, at the paths the dynamic loader looks for them.
for library in $(ldd "$guard" "$probe" "$service" "$teacher" |
                 awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// && $2 ~ /^\(/ {print $1}' | sort -u); do
  cp -L --parents "$library" "$initramfs/"
done
printf 'root:x:0:0::/:/bin/sh\norvessa:x:1000:1000::/:/bin/sh\nstudent:x:1001:1001::/:/bin/sh\n' >"$initramfs/etc/passwd"
printf 'root:x:0:\norvessa:x:1000:\nstudent:x:1001:\n' >"$initramfs/etc/group"
cat >"$initramfs/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
chmod 1777 /tmp
ip link set lo up
insmod /modules/evdev.ko
insmod /modules/uinput.ko
echo 1 >/proc/sys/kernel/sysrq
orvessa-input-guard --socket /run/input-guard.sock --user orvessa 2>&1 |
  while IFS= read -r line; do echo "guard: $line"; done &
n=0
while [ ! -S /run/input-guard.sock ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
started=$(cut -d' ' -f1 /proc/uptime)
probe /run/input-guard.sock 1000 1001 /bin/orvessa-studentd /bin/orvessa-teacher
echo "GUARD-VM-EXIT $? after $started s of boot"
sleep 0.3
poweroff -f
INIT
chmod 755 "$initramfs/init"
# Not compressed: the libraries make it large (about 170 MB), and the emulated processor would
# take far longer to unpack it than QEMU takes to load it.
(cd "$initramfs" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"
initramfs_mib=$(( $(stat -c %s "$work/initramfs.cpio") / 1048576 ))
echo "== initramfs of $initramfs_mib MiB made in $((SECONDS - made)) s"
# The archive and its unpacked files are both in memory while the kernel unpacks it, and a
# sanitizer build's programs want room of their own: at least 1 GiB, more for a larger archive.
memory_mib=$(( 3 * initramfs_mib + 768 ))
[ "$memory_mib" -ge 1024 ] || memory_mib=1024

echo "== booting $kernel_package under QEMU (TCG)"
started=$SECONDS
console="$cache/console.log"
timeout 300 qemu-system-x86_64 -machine accel=tcg -m "$memory_mib" -smp 1 -nographic -no-reboot -nic none \
  -kernel "$kernel_dir/vmlinuz" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 quiet panic=-1 rdinit=/init" </dev/null >"$console" 2>&1 || true
took=$((SECONDS - started))
tr -d '\r' <"$console" | grep -E '^(PASS|FAIL|guard:|made|service output:|cannot|the service.s part|GUARD-VM-EXIT|[0-9]+ claims)' || true
result=$(tr -d '\r' <"$console" | sed -n 's/^GUARD-VM-EXIT \([0-9]*\).*/\1/p')
[ -n "$result" ] || fail "the virtual machine ended without a result after $took s (console: $console)"
[ "$result" = 0 ] || fail "claims failed inside the virtual machine ($took s; console: $console)"
echo "vm-guard-test: every claim holds; the virtual machine ran $took s"
