// Holds the Windows program's lock on C:\Counter.Txt until it is killed, for
// the tests of what runs do while another process keeps it. Once it holds
// the lock it makes C:\hold-lock.ready, which the tests wait for. With the
// argument "squat" it takes the lock's name for an event instead, as a
// program that picked the same name for something else would.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>

#include "platform.h"

int main(int argc, char** argv) {
  platform::Directory root;  // drive C's root, which Windows has nothing to hold of
  platform::Lock lock;
  wchar_t name[platform::kMaxPath];
  if (!platform::LockName(L"C:\\Counter.Txt", name).ok()) return 1;
  if (argc > 1 && std::strcmp(argv[1], "squat") == 0) {
    if (CreateEventW(nullptr, TRUE, FALSE, name) == nullptr) return 1;
  } else if (!platform::LockCounter(root, L"C:\\Counter.Txt", name, &lock).ok()) {
    return 1;
  }
  HANDLE ready = CreateFileW(L"C:\\hold-lock.ready", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  Sleep(INFINITE);
  return 0;
}
