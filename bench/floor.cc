// The smallest process there is: no C library, no start-up code, only the
// exit system call. What the kernel's exec and exit cost, and nothing else.
// x86-64 Linux only.
extern "C" [[noreturn]] void _start() {
  asm volatile(
      "mov $60, %eax\n\t"   // exit
      "xor %edi, %edi\n\t"  // status 0
      "syscall");
  __builtin_unreachable();
}
