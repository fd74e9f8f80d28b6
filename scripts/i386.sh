# How this machine runs 32-bit x86 programs, for scripts/test.sh, which
# sources it, and the lane's own test. Nothing here switches off, deletes
# or replaces an entry of binfmt_misc that it did not make:
#
#   i386_prepare   sets I386_MODE: native (the kernel runs them), emulated
#                  (a working binfmt_misc entry is there already, or else
#                  the one this made, dovuvidu-i386, for qemu-i386-static),
#                  or none, with I386_WHY saying why
#   i386_undo      removes what i386_prepare made: its entry, and
#                  binfmt_misc's mount if it mounted it; run it from a trap
#
# Whether the kernel runs 32-bit code itself is told by a 32-bit probe that
# prints the machine it sees (x86_64 natively, i686 under qemu), without
# touching any entry.

I386_BINFMT=/proc/sys/fs/binfmt_misc
I386_ENTRY=dovuvidu-i386
I386_EMULATOR=/usr/bin/qemu-i386-static
I386_MADE_ENTRY=0
I386_MOUNTED=0
I386_MODE=none
I386_WHY=""

i386_as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi; }

# The probe, built once into the build folder; prints the machine, or
# nothing when the kernel cannot run it.
i386_probe() {
  local here probe
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  probe=$here/build/i386-probe
  if [ ! -x "$probe" ] || [ "$here/tests/helpers/i386_probe.c" -nt "$probe" ]; then
    mkdir -p "$here/build"
    gcc -m32 -nostdlib -static -fno-pie -no-pie -fno-stack-protector -Os \
      -o "$probe" "$here/tests/helpers/i386_probe.c" 2>/dev/null || return 0
  fi
  "$probe" 2>/dev/null || true
}

i386_prepare() {
  local machine
  machine=$(i386_probe)
  case $machine in
    x86_64) I386_MODE=native; return 0 ;;
    "") ;;
    *) I386_MODE=emulated; I386_WHY="an emulator this machine registered already ($machine)"; return 0 ;;
  esac
  [ -x "$I386_EMULATOR" ] || { I386_WHY="no $I386_EMULATOR (Debian package qemu-user-static)"; return 0; }
  if [ ! -f "$I386_BINFMT/register" ]; then
    i386_as_root mount -t binfmt_misc binfmt_misc "$I386_BINFMT" 2>/dev/null ||
      { I386_WHY="binfmt_misc is not mounted and cannot be (not root, or no sudo)"; return 0; }
    I386_MOUNTED=1
  fi
  # An i386 ELF executable's header, and which of its bits count; F: the
  # emulator is opened now, so that it is found in any namespace.
  local entry=":$I386_ENTRY:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:$I386_EMULATOR:F"
  # One of that name left by an earlier run that could not undo it.
  [ ! -f "$I386_BINFMT/$I386_ENTRY" ] || i386_as_root sh -c "echo -1 >'$I386_BINFMT/$I386_ENTRY'" || true
  if ! i386_as_root sh -c 'printf "%s" "$1" >"$2/register"' sh "$entry" "$I386_BINFMT" 2>/dev/null; then
    I386_WHY="binfmt_misc refused the emulator's entry (not root, or no sudo)"
    return 0
  fi
  I386_MADE_ENTRY=1
  machine=$(i386_probe)
  if [ -z "$machine" ] || [ "$machine" = x86_64 ]; then
    I386_WHY="the emulator's entry does not run the probe"
    return 0
  fi
  I386_MODE=emulated
  I386_WHY="$I386_ENTRY, registered for this run ($("$I386_EMULATOR" --version | head -n 1))"
}

i386_undo() {
  if [ "$I386_MADE_ENTRY" = 1 ] && [ -f "$I386_BINFMT/$I386_ENTRY" ]; then
    i386_as_root sh -c "echo -1 >'$I386_BINFMT/$I386_ENTRY'" || echo "could not remove $I386_BINFMT/$I386_ENTRY" >&2
  fi
  I386_MADE_ENTRY=0
  if [ "$I386_MOUNTED" = 1 ]; then
    i386_as_root umount "$I386_BINFMT" || echo "could not unmount $I386_BINFMT" >&2
  fi
  I386_MOUNTED=0
}
