// Linked into the programs of the sanitizer build alone. LeakSanitizer stops
// the process with ptrace to look for leaks at its exit, and a run by root
// that has taken on another account keeps root as its real user precisely
// so that nobody can trace it, LeakSanitizer included, which then ends the
// run with an error of its own. Leaks in the programs are looked for by the
// valgrind test of the release build instead; AddressSanitizer and
// UndefinedBehaviorSanitizer check every run.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
