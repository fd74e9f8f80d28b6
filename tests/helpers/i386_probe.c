/* A 32-bit x86 program that prints the machine it finds itself on, as
 * uname(2) gives it: "x86_64" where a 64-bit kernel runs it natively,
 * "i686" under qemu's user-mode emulator. No C library: built by
 * scripts/i386.sh with the host's gcc -m32 -nostdlib -static, which needs no
 * 32-bit libraries. */
static char uts[6 * 65]; /* struct new_utsname: machine is the fifth field */

void _start(void) {
  long result;
  __asm__ volatile("int $0x80" : "=a"(result) : "a"(122 /* newuname */), "b"(uts) : "memory");
  if (result == 0) {
    const char* machine = uts + 4 * 65;
    long length = 0;
    while (length < 64 && machine[length]) ++length;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(4 /* write */), "b"(1), "c"(machine), "d"(length)
                     : "memory");
  }
  __asm__ volatile("int $0x80" : : "a"(1 /* exit */), "b"(result < 0));
  for (;;) {}
}
