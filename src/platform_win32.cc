// Win32 implementation of platform.h. Wide-character calls throughout, so the
// counter file's path is passed to the system exactly as written.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform.h"

namespace platform {
namespace {

size_t Length(const wchar_t* text) {
  size_t length = 0;
  while (text[length] != L'\0') ++length;
  return length;
}

Code CodeOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Code::kNotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Code::kExists;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
      return Code::kAccessDenied;
    default:
      return Code::kFailed;
  }
}

Status Fail(DWORD error, const wchar_t* path) {
  return {CodeOf(error), static_cast<uint32_t>(error), path, Length(path)};
}
Status FailLast(const wchar_t* path) { return Fail(GetLastError(), path); }
Status FailLast(const File& file) { return FailLast(file.path()); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a file that must be a regular one: a directory does not open without
// FILE_FLAG_BACKUP_SEMANTICS, and a device or pipe is not a disk file.
Status OpenRegular(const wchar_t* path, DWORD access, File* file) {
  HANDLE h =
      CreateFileW(path, access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FailLast(path);
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return {Code::kNotRegular, 0, path, Length(path)};
  }
  file->Adopt(h, path);
  return {};
}

// Appends UTF-16 `text` to `out` as UTF-8, as much as fits.
size_t PutUtf8(const wchar_t* text, size_t length, char* out, size_t capacity) {
  if (length == 0 || capacity == 0) return 0;
  int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out,
                              static_cast<int>(capacity), nullptr, nullptr);
  if (n > 0) return static_cast<size_t>(n);
  // Too long for the room left: convert it a character at a time.
  size_t done = 0;
  for (size_t i = 0; i < length; ++i) {
    char one[4];
    int m = WideCharToMultiByte(CP_UTF8, 0, text + i, 1, one, sizeof one, nullptr, nullptr);
    if (m <= 0 || static_cast<size_t>(m) > capacity - done) break;
    for (int k = 0; k < m; ++k) out[done++] = one[k];
  }
  return done;
}

size_t PutNarrow(const char* text, char* out, size_t capacity) {
  size_t done = 0;
  while (text[done] != '\0' && done < capacity) {
    out[done] = text[done];
    ++done;
  }
  return done;
}

}  // namespace

Status Failure(uint32_t os_error, const wchar_t* path, size_t length) {
  return {CodeOf(os_error), os_error, path, length};
}

const wchar_t* NameIn(const wchar_t* path) {
  const wchar_t* name = path;
  for (const wchar_t* c = path; *c != L'\0'; ++c) {
    if (*c == L'\\' || *c == L'/' || *c == L':') name = c + 1;
  }
  return name;
}

size_t DirectoryLength(const wchar_t* path) {
  // "C:\Counter.Txt": the directory is "C:\", separator and all.
  const size_t length = static_cast<size_t>(NameIn(path) - path);
  if (length >= 2 && path[length - 1] != L':' && path[length - 2] != L':') return length - 1;
  return length;
}

size_t DescribeFailure(const Status& status, char* out, size_t capacity) {
  size_t length = 0;
  if (status.path != nullptr) {
    length += PutUtf8(status.path, status.path_length, out, capacity);
    length += PutNarrow(": ", out + length, capacity - length);
  }
  if (status.code == Code::kBusy) {
    return length + PutNarrow(kBusyReason, out + length, capacity - length);
  }
  if (status.code == Code::kNotRegular) {
    return length + PutNarrow(kNotRegularReason, out + length, capacity - length);
  }
  if (status.code == Code::kUntrusted) {
    return length + PutNarrow(kUntrustedReason, out + length, capacity - length);
  }
  if (status.code == Code::kTooBig) {
    return length + PutNarrow(kTooBigReason, out + length, capacity - length);
  }
  if (status.code == Code::kNotPicture) {
    return length + PutNarrow(kNotPictureReason, out + length, capacity - length);
  }
  wchar_t reason[256];
  DWORD n =
      status.os_error == 0
          ? 0
          : FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           status.os_error, 0, reason, sizeof reason / sizeof reason[0], nullptr);
  // The system's text ends with a line end, which the log line has its own of.
  while (n > 0 && (reason[n - 1] == L'\r' || reason[n - 1] == L'\n' || reason[n - 1] == L' ')) --n;
  if (n == 0) return length + PutNarrow("failed", out + length, capacity - length);
  return length + PutUtf8(reason, n, out + length, capacity - length);
}

File::~File() {
  if (open_) CloseHandle(handle_);
}

// Nothing is held: the calls below go by the whole path.
Directory::~Directory() = default;

void Directory::Adopt(void* handle, const Facts& facts) {
  handle_ = handle;
  facts_ = facts;
}

Status OpenForUpdate(const Directory&, const wchar_t* path, File* file, Status* write_refused) {
  Status status = OpenRegular(path, GENERIC_READ | GENERIC_WRITE, file);
  // A file this account may only read (or one marked read-only) is still
  // shown, and its rewrite is refused later with this reason.
  if (status.code == Code::kAccessDenied) {
    *write_refused = status;
    status = OpenRegular(path, GENERIC_READ, file);
  }
  return status;
}

Status CreateExclusive(const Directory&, const wchar_t* path, File* file) {
  HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FailLast(path);
  file->Adopt(h, path);
  return {};
}

Status OpenForWrite(const Directory&, const wchar_t* path, File* file) {
  return OpenRegular(path, GENERIC_WRITE, file);
}

Status Read(File& file, char* buf, size_t size, size_t* got) {
  size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    if (!ReadFile(file.handle(), buf + done, static_cast<DWORD>(size - done), &n, nullptr)) {
      return FailLast(file);
    }
    if (n == 0) break;
    done += n;
  }
  *got = done;
  return {};
}

Status WriteAt(File& file, uint64_t offset, const char* data, size_t size) {
  while (size > 0) {
    // On a handle opened for synchronous access the offset in OVERLAPPED
    // places the write, and WriteFile returns when it is done.
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!WriteFile(file.handle(), data, static_cast<DWORD>(size), &n, &at)) return FailLast(file);
    if (n == 0) return Fail(ERROR_WRITE_FAULT, file.path());  // no progress: never loop on it
    data += n;
    offset += n;
    size -= n;
  }
  return {};
}

Status Size(File& file, uint64_t* size) {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file.handle(), &length)) return FailLast(file);
  *size = static_cast<uint64_t>(length.QuadPart);
  return {};
}

Status Truncate(File& file, uint64_t size) {
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(file.handle(), position, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(file.handle())) {
    return FailLast(file);
  }
  return {};
}

Status Sync(File& file) {
  if (!FlushFileBuffers(file.handle())) return FailLast(file);
  return {};
}

Status SyncShared(File& file) { return Sync(file); }

bool SharesOneCache(File&) {
  // The lock is a mutex of this machine's, which runs on other machines
  // never see, so there is no lock across machines for a flush to keep up
  // with; on one machine every run goes through the same cache, a share's
  // included.
  return true;
}

Status Close(File& file) {
  const wchar_t* path = file.path();
  if (!CloseHandle(file.Release())) return FailLast(path);
  return {};
}

Status ReplacementCanKeepAccess(const Directory&, File&) {
  // See CopyAccess: a file in a directory this account may write inherits
  // its access from there, as its replacement will.
  return {};
}

Status CopyAccess(File&, File&) {
  // A Windows file's access is its ACL. The replacement, made in the same
  // directory, inherits that directory's ACL just as the original did when
  // it was created; a file given rights of its own (as at the root of drive
  // C, where the directory cannot be written) is rewritten in place and keeps
  // them.
  return {};
}

Status Replace(const Directory&, const wchar_t* from, const wchar_t* to) {
  // Written through: the rename is on the disk when this returns.
  if (!MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return FailLast(to);
  }
  return {};
}

Status Remove(const Directory&, const wchar_t* path) {
  if (!DeleteFileW(path) && GetLastError() != ERROR_FILE_NOT_FOUND) return FailLast(path);
  return {};
}

Lock::~Lock() {
  if (held_) {
    if (!released_) ReleaseMutex(handle_);
    CloseHandle(handle_);
  }
}

namespace {

// The mutex's access: every account may wait on it and let it go
// (SYNCHRONIZE | MUTEX_MODIFY_STATE), so that the web server's account, a
// service's and an administrator's console all meet at the same lock,
// whichever of them made it. Nothing else is granted: only the account that
// made the mutex may change its rights. Built in place from the well-known
// SID of Everyone (S-1-1-0), so the run allocates nothing for it.
struct MutexAccess {
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
  DWORD acl[32];  // an ACL with one ACE for a SID of one sub-authority fits with room
  DWORD everyone[4];
  bool ready = false;

  MutexAccess() {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID sid = everyone;
    PACL list = reinterpret_cast<PACL>(acl);
    if (!InitializeSid(sid, &world, 1)) return;
    *GetSidSubAuthority(sid, 0) = SECURITY_WORLD_RID;
    ready = InitializeAcl(list, sizeof acl, ACL_REVISION) &&
            AddAccessAllowedAce(list, ACL_REVISION, SYNCHRONIZE | MUTEX_MODIFY_STATE, sid) &&
            InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE);
    attributes = {sizeof attributes, &descriptor, FALSE};
  }
};

}  // namespace

Status LockName(const wchar_t* counter_path, wchar_t* out) {
  // A named mutex in the global namespace, so that runs in every session (a
  // web server's service and a console alike) meet at the same lock. Its name
  // is the counter file's path, with backslashes (not allowed there) turned
  // into slashes.
  static constexpr wchar_t kPrefix[] = L"Global\\hit-counter:";
  size_t length = 0;
  for (const wchar_t* c = kPrefix; *c != L'\0'; ++c) out[length++] = *c;
  for (const wchar_t* c = counter_path; *c != L'\0'; ++c) {
    if (length + 1 >= kMaxPath) return Fail(ERROR_FILENAME_EXCED_RANGE, counter_path);
    out[length++] = *c == L'\\' ? L'/' : *c;
  }
  out[length] = L'\0';
  return {};
}

Status LockCounter(const Directory&, const wchar_t* counter_path, const wchar_t* lock_name,
                   Lock* lock, uint32_t wait_ms) {
  MutexAccess access;
  HANDLE mutex = CreateMutexW(access.ready ? &access.attributes : nullptr, FALSE, lock_name);
  if (mutex == nullptr) {
    // Made by another account before the rights above were given, or this
    // account may not make objects in the global namespace: opening it with
    // just the rights a run needs is enough. Where the name is taken by
    // something that is no mutex, or one this account may not use, the
    // failure names the mutex: the counter file is not the trouble.
    mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, lock_name);
    if (mutex == nullptr) return FailLast(lock_name);
  }
  // WAIT_ABANDONED: the last holder died part-way. Its rewrite left the file
  // holding the old count or the new one (the in-place rewrite pads with zero
  // bytes and extends before it writes; a replacement is whole), so the lock
  // is simply taken over.
  DWORD wait = WaitForSingleObject(mutex, wait_ms);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    DWORD error = wait == WAIT_TIMEOUT ? 0 : GetLastError();
    CloseHandle(mutex);
    if (wait == WAIT_TIMEOUT) return {Code::kBusy, 0, counter_path, Length(counter_path)};
    return Fail(error, lock_name);
  }
  lock->Adopt(mutex, nullptr);
  return {};
}

void Unlock(Lock& lock) {
  if (lock.held_ && !lock.released_) {
    ReleaseMutex(lock.handle_);
    lock.released_ = true;
  }
}

Account CurrentAccount() { return {0, false}; }

bool StartedByAdministrator() {
  // The well-known SID of the Administrators group (S-1-5-32-544), built in
  // place as the mutex's Everyone is; CheckTokenMembership asks the run's
  // own token, where a group held for denying alone does not count.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  DWORD sid[4];  // a SID of two sub-authorities
  PSID administrators = sid;
  if (!InitializeSid(administrators, &nt, 2)) return false;
  *GetSidSubAuthority(administrators, 0) = SECURITY_BUILTIN_DOMAIN_RID;
  *GetSidSubAuthority(administrators, 1) = DOMAIN_ALIAS_RID_ADMINS;
  BOOL member = FALSE;
  return CheckTokenMembership(nullptr, administrators, &member) && member;
}

Status BecomeAccount(uint32_t, uint32_t, Account*) {
  // An account is a token, which a run does not change (trust_win32.cc).
  return {};
}

Status CreateGivenAway(const Directory& in, const wchar_t* path, const wchar_t*, const char* data,
                       size_t size, File* file) {
  // A new file inherits its access from the directory's ACL; the write is
  // not looked at (an empty counter file reads as "1").
  Status status = CreateExclusive(in, path, file);
  if (status.ok()) WriteAt(*file, 0, data, size);
  return status;
}

Status SyncDirectory(const Directory&, const wchar_t*) {
  // MoveFileExW wrote the rename through to the disk.
  return {};
}

bool DirectoryAllowsReplacement(const Directory&) { return true; }

void PrepareProcess() {
  // Output goes straight to the standard handles with WriteFile, below the C
  // runtime, so no text-mode translation ever touches it.
}

bool IsHeadRequest() {
  wchar_t method[8];
  DWORD n = GetEnvironmentVariableW(L"REQUEST_METHOD", method, sizeof method / sizeof method[0]);
  return n == 4 && method[0] == L'H' && method[1] == L'E' && method[2] == L'A' && method[3] == L'D';
}

void DrainRequestBody(size_t, int) {}

bool RequestVariableEndsWith(const char* name, const char* suffix) {
  wchar_t wide_name[64];
  size_t name_length = 0;
  for (; name[name_length] != '\0' && name_length + 1 < 64; ++name_length) {
    wide_name[name_length] = static_cast<wchar_t>(name[name_length]);
  }
  wide_name[name_length] = L'\0';
  wchar_t value[kMaxPath];
  const DWORD length = GetEnvironmentVariableW(wide_name, value, kMaxPath);
  // 0: not set (or empty); past the room: longer than any path taken.
  if (length == 0 || length >= kMaxPath) return false;
  size_t suffix_length = 0;
  while (suffix[suffix_length] != '\0') ++suffix_length;
  if (length < suffix_length) return false;
  const wchar_t* tail = value + (length - suffix_length);
  for (size_t i = 0; i < suffix_length; ++i) {
    if (tail[i] != static_cast<wchar_t>(static_cast<unsigned char>(suffix[i]))) return false;
  }
  return true;
}

namespace {

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity = {};
  identity.device = info.dwVolumeSerialNumber;
  identity.inode = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  identity.size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  identity.modified =
      static_cast<int64_t>(static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                           info.ftLastWriteTime.dwLowDateTime);
  return identity;
}

}  // namespace

Status ReadWholeFile(const wchar_t* path, unsigned char* buf, size_t capacity, size_t* got,
                     FileIdentity* identity) {
  File file;
  Status status = OpenRegular(path, GENERIC_READ, &file);
  if (!status.ok()) return status;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.handle(), &info)) return FailLast(path);
  *identity = IdentityOf(info);
  const Status too_big = {Code::kTooBig, 0, path, Length(path)};
  if (identity->size > capacity) return too_big;
  size_t total = 0;
  for (;;) {
    // Once it is full, one byte more says whether the file grew past it.
    unsigned char past;
    const bool full = total == capacity;
    DWORD n = 0;
    if (!ReadFile(file.handle(), full ? &past : buf + total,
                  full ? 1 : static_cast<DWORD>(capacity - total), &n, nullptr)) {
      return FailLast(path);
    }
    if (n == 0) break;
    if (full) return too_big;
    total += n;
  }
  *got = total;
  return {};
}

Status CheckFolder(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return FailLast(path);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(ERROR_DIRECTORY, path);
  return {};
}

Status IdentifyFile(const wchar_t* path, FileIdentity* identity) {
  // Opened for its attributes alone, which no sharing mode of another
  // process's open keeps out.
  HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FailLast(path);
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(h, &info) != 0;
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!known) return Fail(error, path);
  *identity = IdentityOf(info);
  return {};
}

namespace {
void WriteAll(DWORD which, const char* data, size_t size) {
  HANDLE out = GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(out, data, static_cast<DWORD>(size), &n, nullptr) || n == 0) return;
    data += n;
    size -= n;
  }
}
}  // namespace

void WriteStdout(const char* data, size_t size) { WriteAll(STD_OUTPUT_HANDLE, data, size); }

void WriteStderr(const char* data, size_t size) { WriteAll(STD_ERROR_HANDLE, data, size); }

// Windows has no syslog socket: the cause goes to standard error alone.
void WriteSystemLog(const char*, const char*, size_t) {}

}  // namespace platform
