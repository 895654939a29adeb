// Holds the Windows program's lock on C:\Counter.Txt until it is killed, for
// the tests of what runs do while another process keeps it. Once it holds
// the lock it makes C:\hold-lock.ready, which the tests wait for.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform.h"

int main() {
  platform::Lock lock;
  wchar_t name[platform::kMaxPath];
  if (!platform::LockName(L"C:\\Counter.Txt", name).ok()) return 1;
  if (!platform::LockCounter(L"C:\\Counter.Txt", name, &lock).ok()) return 1;
  HANDLE ready = CreateFileW(L"C:\\hold-lock.ready", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);
  Sleep(INFINITE);
  return 0;
}
