// The cheapest child there is: prints "ok" and a line feed. On x86-64 it is
// two system calls and nothing else, without even the C library's start-up,
// so what a run costs beyond it belongs to whoever started it.
#if defined(__x86_64__)
extern "C" [[noreturn]] void _start() {
  __asm__ volatile(
      "mov $1, %%eax\n\t"  // write(1, text, 3)
      "mov $1, %%edi\n\t"
      "lea 1f(%%rip), %%rsi\n\t"
      "mov $3, %%edx\n\t"
      "syscall\n\t"
      "mov $60, %%eax\n\t"  // _exit(0)
      "xor %%edi, %%edi\n\t"
      "syscall\n\t"
      "1: .ascii \"ok\\n\"" ::
          : "rax", "rdi", "rsi", "rdx", "rcx", "r11", "memory");
  __builtin_unreachable();
}
#else
#include <unistd.h>

int main() { return ::write(STDOUT_FILENO, "ok\n", 3) == 3 ? 0 : 1; }
#endif
