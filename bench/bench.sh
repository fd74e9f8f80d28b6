#!/bin/bash
# Measures what doVuvidu adds to an installer's own run, side by side in one
# run, and writes bench/RESULTS.md. Needs hyperfine, GNU time (/usr/bin/time)
# and the project's native and win32 builds (it builds them).
#   bash bench/bench.sh [RUNS]
# The program as it was before each run published a start event is built
# from git (DOVUVIDU_BENCH_BASELINE names another commit) and runs beside
# it, so that the event's cost is measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-300}
root=$PWD

for tool in hyperfine /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (Debian: hyperfine, time, python3)"; exit 1; }
done

cmake --preset native >/dev/null && cmake --build --preset native --target doVuvidu >/dev/null
cmake --preset win32 >/dev/null && cmake --build --preset win32 --target doVuvidu >/dev/null
program=$root/build/native/doVuvidu
# The same program without Debian's hardening flags, for their cost.
cmake -S . -B build/bench-plain -DCMAKE_BUILD_TYPE=Release -DDOVUVIDU_TESTS=OFF \
  -DDOVUVIDU_HARDENING=OFF >/dev/null && cmake --build build/bench-plain --target doVuvidu >/dev/null
plain=$root/build/bench-plain/doVuvidu
# The program before the start event: the last commit without it.
baseline_ref=${DOVUVIDU_BENCH_BASELINE:-1408d28ac680cf1b11aebbfd8ec3c0104db4f93d}
rm -rf build/bench-previous-src
mkdir -p build/bench-previous-src
git archive "$baseline_ref" | tar -x -C build/bench-previous-src
cmake -S build/bench-previous-src -B build/bench-previous -DCMAKE_BUILD_TYPE=Release \
  -DDOVUVIDU_TESTS=OFF >/dev/null && cmake --build build/bench-previous --target doVuvidu >/dev/null
previous=$root/build/bench-previous/doVuvidu

# A tmpfs keeps the disk's sync time out of the main figure; the on-disk run
# beside it shows that time.
mem=$(mktemp -d /dev/shm/dovuvidu-bench.XXXXXX)
disk=$(mktemp -d "$root/build/bench.XXXXXX")
trap 'rm -rf "$mem" "$disk"' EXIT

# An installer that exits at once.
printf 'int main(void) { return 0; }\n' >"$disk/setup.c"
cc -O2 -o "$disk/setup.exe" "$disk/setup.c"
# The least any wrapper can cost: a C program that only starts the installer
# and waits for it.
cat >"$disk/floor.c" <<'C'
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
int main(void) {
  char* argv[] = {"setup.exe", "-d", "KORVAL9T", "-f", 0};
  pid_t pid;
  int status;
  if (posix_spawn(&pid, "./setup.exe", 0, 0, argv, environ)) return 1;
  return waitpid(pid, &status, 0) == pid ? 0 : 1;
}
C
cc -O2 -o "$disk/spawn-floor" "$disk/floor.c"
for dir in "$mem" "$disk"; do
  mkdir -p "$dir/work" "$dir/drive" "$dir/big/work" "$dir/big/drive/DORUZ"
  cp "$disk/setup.exe" "$dir/work/"
  printf 'Sample update\r\n7.2\r\n' >"$dir/work/version.id"
  cp "$root/bench/update-step.sh" "$dir/work/"
done

# 1 GiB of earlier records, on the tmpfs.
record=$'[Sample update]\r\nUpdate to 7.2 at 09:05:07 - 06-04-2026 returns= 0 \r\n\r\n'
mkdir -p "$mem/big/work"
cp "$mem/work/setup.exe" "$mem/work/version.id" "$mem/big/work/"
(yes "$record" || true) | head -c 1073741824 >"$mem/big/drive/DORUZ/QZ.log"
mkdir -p "$mem/empty/work" "$mem/empty/drive"
cp "$mem/work/setup.exe" "$mem/work/version.id" "$mem/empty/work/"

# The first three run alike: no wrapper, the system drive from hyperfine's
# own environment. The rest need another folder, so they go through env, and
# are compared only with each other.
json=$disk/overhead.json
(cd "$mem/work" && SYSTEMDRIVE=$mem/drive hyperfine -N --warmup 30 --runs "$RUNS" --export-json "$json" \
  -n "setup.exe alone" "./setup.exe -d KORVAL9T -f" \
  -n "spawn-and-wait floor (C)" "$disk/spawn-floor" \
  -n "doVuvidu (log on tmpfs)" "$program" \
  -n "doVuvidu without hardening flags (log on tmpfs)" "$plain" \
  -n "doVuvidu before the start event (log on tmpfs)" "$previous" \
  -n "shell script (log on tmpfs)" "./update-step.sh" \
  -n "doVuvidu via env (log on tmpfs)" "env -C $mem/work $program" \
  -n "doVuvidu (log on disk, synced)" "env -C $disk/work SYSTEMDRIVE=$disk/drive $program" \
  -n "doVuvidu, 1 GiB log" "env -C $mem/big/work SYSTEMDRIVE=$mem/big/drive $program" \
  -n "doVuvidu, empty log" "env -C $mem/empty/work SYSTEMDRIVE=$mem/empty/drive $program")

# Peak memory with a 100 MB single-line version.id against a normal one.
mkdir -p "$mem/huge/work" "$mem/huge/drive"
cp "$mem/work/setup.exe" "$mem/huge/work/"
{ (head -c 100000000 /dev/zero || true) | tr '\0' 'x'; printf '\r\n7.2\r\n'; } >"$mem/huge/work/version.id"
peak() {  # peak RSS in KiB: the median of 21 runs, as it varies from run to run
  local dir=$1
  for _ in $(seq 21); do
    (cd "$dir/work" && SYSTEMDRIVE=$dir/drive /usr/bin/time -f %M "$program" 2>&1 >/dev/null | tail -n 1)
  done | sort -n | sed -n 11p
}
rss_normal=$(peak "$mem")
rss_huge=$(peak "$mem/huge")

exe=$root/build/win32/doVuvidu.exe
exe_size=$(stat -c %s "$exe")
exe_dlls=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')

python3 - "$json" "$rss_normal" "$rss_huge" "$exe_size" "$exe_dlls" "$baseline_ref" >"$root/bench/RESULTS.md" <<'PY'
import json, platform, subprocess, sys, datetime
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
rss_normal, rss_huge, exe_size, dlls = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
# Ratios come from medians: on a shared virtual machine a few runs take many
# times the usual, which moves a mean far more than a median.
mean = lambda name: results[name]["median"]
ms = lambda name: "%.3f ms (mean %.3f ± %.3f)" % (results[name]["median"] * 1e3, results[name]["mean"] * 1e3,
                                                results[name]["stddev"] * 1e3)
cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
hf = subprocess.run(["hyperfine", "--version"], capture_output=True, text=True).stdout.strip()
def row(figure, value, goal, met):
    return "| %s | %s | %s | %s |" % (figure, value, goal, "met" if met else "**missed**")
r_a = mean("doVuvidu (log on tmpfs)") / mean("setup.exe alone")
r_b = mean("doVuvidu (log on tmpfs)") / mean("shell script (log on tmpfs)")
r_log = mean("doVuvidu, 1 GiB log") / mean("doVuvidu, empty log")
r_rss = rss_huge / rss_normal
print("# Benchmark results\n")
print("Written by `bash bench/bench.sh` on %s." % datetime.date.today().isoformat())
print("Machine: %s, %d cores, Linux %s; %s.\n" % (cpu, __import__("os").cpu_count(), platform.release(), hf))
print("All timings come from one hyperfine run, side by side: the median, then the mean ± standard deviation;")
print("the ratios are of medians.\n")
print("| Command | Time |\n|---|---|")
for name in results:
    print("| %s | %s |" % (name, ms(name)))
print("\n## Figures and goals\n")
print("| Figure | Measured | Goal | |\n|---|---|---|---|")
print(row("doVuvidu / setup.exe alone (tmpfs)", "%.2f" % r_a, "≤ 2.5", r_a <= 2.5))
print(row("doVuvidu / shell script (tmpfs)", "%.2f" % r_b, "< 0.33", r_b < 1 / 3))
r_f = mean("spawn-and-wait floor (C)") / mean("setup.exe alone")
print(row("floor / setup.exe alone, for scale", "%.2f" % r_f, "(none)", True))
print(row("doVuvidu / floor", "%.2f" % (r_a / r_f), "(none)", True))
r_p = mean("doVuvidu before the start event (log on tmpfs)") / mean("spawn-and-wait floor (C)")
print(row("doVuvidu before the start event (%s) / floor" % sys.argv[6][:7], "%.2f" % r_p, "reported", True))
r_s = mean("doVuvidu (log on tmpfs)") / mean("doVuvidu before the start event (log on tmpfs)")
print(row("with / without the start event (tmpfs)", "%.3f" % r_s, "reported", True))
print(row("doVuvidu on disk, with its sync, against tmpfs (both via env)", "%s against %s" % (ms("doVuvidu (log on disk, synced)"), ms("doVuvidu via env (log on tmpfs)")), "reported", True))
r_h = mean("doVuvidu (log on tmpfs)") / mean("doVuvidu without hardening flags (log on tmpfs)")
print(row("with / without Debian's hardening flags (tmpfs)", "%.3f" % r_h, "reported", True))
print(row("1 GiB log / empty log", "%.3f" % r_log, "< 1.05", r_log < 1.05))
print(row("peak RSS, 100 MB version.id / normal", "%.3f (%d KiB / %d KiB)" % (r_rss, rss_huge, rss_normal), "< 1.1", r_rss < 1.1))
print(row("doVuvidu.exe, stripped", "%d bytes; imports %s" % (exe_size, dlls.strip()), "system DLLs only",
          all(d.lower() in ("kernel32.dll", "msvcrt.dll", "ntdll.dll", "advapi32.dll")
              for d in dlls.split())))
print("""
## Where the time goes

Any wrapper pays for a second process: its own start and the installer's. The
floor row, a C program that does nothing but start `setup.exe` and wait for
it, measures that here at %.2f times the installer alone, which leaves %.0f%%
of room under the 2.5 goal and is itself %.2f of the shell script, above the
one-third goal. doVuvidu runs at %.2f times that floor; the rest of its time
is reading the time zone, `version.id` and the folder checks of the installer
search, the locked, synced append and the two datagrams to the system log.
The start event (a second reading of the time and of `version.id`, the
current folder and one more datagram) puts a run at %.3f times the same
program without it, in the same run: %.2f times the floor against %.2f.
Earlier builds spent most of a run in the dynamic loader resolving libstdc++
and in setting up iostreams (seen with `valgrind --tool=callgrind`); the C++
runtime is now linked in statically (the C library stays shared) and
messages go through stdio. Debian's hardening flags (fortify, stack
protector, relro, bind-now) put the program at %.3f times the same program
built without them, in the same run: with the C++ runtime static, binding
the few C library symbols at start-up instead of on first use costs next to
nothing.""" % (
    r_f, max(0.0, (2.5 / r_f - 1) * 100), mean("spawn-and-wait floor (C)") / mean("shell script (log on tmpfs)"),
    r_a / r_f, r_s, r_a / r_f, r_p, r_h))
PY
cat "$root/bench/RESULTS.md"
