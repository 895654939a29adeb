// Makes the measuring program itself the web server's account (its group
// and no other, then its user) before it starts any run, so that every run
// is started as a web server of that account starts it, with no wrapper
// process per run.
#ifndef HIT_COUNTER_BENCH_BECOME_USER_H_
#define HIT_COUNTER_BENCH_BECOME_USER_H_

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>

// False, with a line on standard error naming `program`, where it cannot.
inline bool BecomeUser(const char* program, const char* name) {
  const passwd* user = getpwnam(name);
  if (user == nullptr) {
    fprintf(stderr, "%s: no account %s\n", program, name);
    return false;
  }
  gid_t group = user->pw_gid;
  if (setgroups(1, &group) != 0 || setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0) {
    fprintf(stderr, "%s: becoming the account %s failed\n", program, name);
    return false;
  }
  return true;
}

#endif  // HIT_COUNTER_BENCH_BECOME_USER_H_
