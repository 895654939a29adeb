// Win32 implementation of platform.h. Wide-character calls throughout, so the
// counter file's path is passed to the system exactly as written.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform.h"

namespace platform {
namespace {

Status FromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Status::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return Status::kAccessDenied;
    default:
      return Status::kFailed;
  }
}

Status OpenWith(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, File* file) {
  HANDLE h = CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FromLastError();
  file->Adopt(h);
  return Status::kOk;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

File::~File() {
  if (open_) CloseHandle(handle_);
}

Status OpenForRead(const wchar_t* path, File* file) {
  return OpenWith(path, GENERIC_READ, kShareAll, OPEN_EXISTING, file);
}

Status CreateExclusive(const wchar_t* path, File* file) {
  return OpenWith(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW, file);
}

Status OpenForWrite(const wchar_t* path, File* file) {
  return OpenWith(path, GENERIC_WRITE, kShareAll, OPEN_EXISTING, file);
}

Status Read(File& file, char* buf, size_t size, size_t* got) {
  size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    if (!ReadFile(file.handle(), buf + done, static_cast<DWORD>(size - done), &n, nullptr)) {
      return FromLastError();
    }
    if (n == 0) break;
    done += n;
  }
  *got = done;
  return Status::kOk;
}

Status WriteAt(File& file, uint64_t offset, const char* data, size_t size) {
  while (size > 0) {
    // On a handle opened for synchronous access the offset in OVERLAPPED
    // places the write, and WriteFile returns when it is done.
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!WriteFile(file.handle(), data, static_cast<DWORD>(size), &n, &at)) return FromLastError();
    if (n == 0) return Status::kFailed;
    data += n;
    offset += n;
    size -= n;
  }
  return Status::kOk;
}

Status Size(File& file, uint64_t* size) {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file.handle(), &length)) return FromLastError();
  *size = static_cast<uint64_t>(length.QuadPart);
  return Status::kOk;
}

Status Truncate(File& file, uint64_t size) {
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(file.handle(), position, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(file.handle())) {
    return FromLastError();
  }
  return Status::kOk;
}

Status Sync(File& file) { return FlushFileBuffers(file.handle()) ? Status::kOk : FromLastError(); }

Status Close(File& file) {
  file.Forget();
  return CloseHandle(file.handle()) ? Status::kOk : FromLastError();
}

Status CopyAccess(File&, File&) {
  // A Windows file's access is its ACL. The replacement, made in the same
  // folder, inherits that folder's ACL just as the original did when it was
  // created; a file given rights of its own (as at the root of drive C, where
  // the folder cannot be written) is rewritten in place and keeps them.
  return Status::kOk;
}

Status Replace(const wchar_t* from, const wchar_t* to) {
  return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? Status::kOk
             : FromLastError();
}

void Remove(const wchar_t* path) { DeleteFileW(path); }

Lock::~Lock() {
  if (held_) {
    ReleaseMutex(handle_);
    CloseHandle(handle_);
  }
}

Status LockCounter(const wchar_t* counter_path, Lock* lock) {
  // A named mutex in the global namespace, so that runs in every session (a
  // web server's service and a console alike) meet at the same lock. Its name
  // is the counter file's path, with backslashes (not allowed there) turned
  // into slashes.
  static constexpr wchar_t kPrefix[] = L"Global\\hit-counter:";
  wchar_t name[MAX_PATH + sizeof kPrefix / sizeof kPrefix[0]];
  size_t length = 0;
  for (const wchar_t* c = kPrefix; *c != L'\0'; ++c) name[length++] = *c;
  for (const wchar_t* c = counter_path; *c != L'\0'; ++c) {
    if (length + 1 >= sizeof name / sizeof name[0]) return Status::kFailed;
    name[length++] = *c == L'\\' ? L'/' : *c;
  }
  name[length] = L'\0';

  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr) {
    // Made by another account whose rights let this one wait on it but not
    // take full control: opening it with just those rights is enough.
    mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    if (mutex == nullptr) return FromLastError();
  }
  // WAIT_ABANDONED: the last holder died. It never leaves the file half
  // written (the rewrite replaces it whole), so the lock is simply taken over.
  DWORD wait = WaitForSingleObject(mutex, INFINITE);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return Status::kFailed;
  }
  lock->Adopt(mutex);
  return Status::kOk;
}

void PrepareProcess() {
  // Output goes straight to the standard output handle with WriteFile, below
  // the C runtime, so no text-mode translation ever touches it.
}

void WriteStdout(const char* data, size_t size) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(out, data, static_cast<DWORD>(size), &n, nullptr) || n == 0) return;
    data += n;
    size -= n;
  }
}

}  // namespace platform
