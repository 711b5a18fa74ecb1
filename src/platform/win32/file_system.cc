// rand_s, the C library's cryptographic random numbers, for temporary names.
#define _CRT_RAND_S

#include "platform/file_system.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
// clang-format on

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/backend.h"

namespace traxcomm {
namespace platform {

// A protection here is a file's access control list, recorded in the
// POSIX shape the portable code knows: 0644 when Everyone may read the file,
// 0600 when only its owner (and the Administrators) may. Either way the
// owner and the Administrators get full control; nobody else may ever
// change the file (the original gave Everyone full control: unsafe).
struct FileProtectionAccess {
  static FileProtection make(unsigned bits) { return FileProtection(bits); }
  static unsigned bits(FileProtection protection) { return protection.value_; }
};

FileProtection FileProtection::ownerWritesEveryoneReads() {
  return FileProtectionAccess::make(0644);
}

FileProtection FileProtection::ownerOnly() { return FileProtectionAccess::make(0600); }

namespace {

constexpr unsigned kEveryoneReads = 0004;

bool injected(FileCall call) {
  FileFault fault;
  if (!backend::injectedFileFault(call, &fault)) return false;
  switch (fault) {
    case FileFault::kDiskFull:
      SetLastError(ERROR_DISK_FULL);
      break;
    case FileFault::kNoAccess:
      SetLastError(ERROR_ACCESS_DENIED);
      break;
    case FileFault::kIoError:
      SetLastError(ERROR_IO_DEVICE);
      break;
  }
  return true;
}

// The SID of the user the process runs as (its token's user), in `storage`.
PSID processUser(std::vector<unsigned char>* storage) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  storage->resize(size > 0 ? size : 1);
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, storage->data(), size, &size);
  CloseHandle(token);
  return ok ? reinterpret_cast<TOKEN_USER*>(storage->data())->User.Sid : nullptr;
}

// A protected DACL (nothing inherited from the directory): full control for
// the owner and the Administrators, read for Everyone when `bits` say so.
// The caller frees *acl with LocalFree.
bool buildDacl(unsigned bits, PACL* acl) {
  *acl = nullptr;
  std::vector<unsigned char> userStorage;
  PSID user = processUser(&userStorage);
  if (user == nullptr) return false;
  unsigned char adminsStorage[SECURITY_MAX_SID_SIZE];
  unsigned char everyoneStorage[SECURITY_MAX_SID_SIZE];
  DWORD adminsSize = sizeof adminsStorage;
  DWORD everyoneSize = sizeof everyoneStorage;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsStorage, &adminsSize) ||
      !CreateWellKnownSid(WinWorldSid, nullptr, everyoneStorage, &everyoneSize)) {
    return false;
  }
  EXPLICIT_ACCESS_A entries[3] = {};
  PSID sids[3] = {user, adminsStorage, everyoneStorage};
  DWORD rights[3] = {GENERIC_ALL, GENERIC_ALL, GENERIC_READ};
  ULONG count = (bits & kEveryoneReads) != 0 ? 3 : 2;
  for (ULONG i = 0; i < count; ++i) {
    entries[i].grfAccessPermissions = rights[i];
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = NO_INHERITANCE;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    entries[i].Trustee.ptstrName = static_cast<LPSTR>(sids[i]);
  }
  return SetEntriesInAclA(count, entries, nullptr, acl) == ERROR_SUCCESS;
}

// A security descriptor carrying buildDacl's list, for CreateFileA.
class NewFileSecurity {
 public:
  explicit NewFileSecurity(unsigned bits) {
    if (!buildDacl(bits, &acl_)) return;
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl_, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ready_ = true;
  }
  ~NewFileSecurity() {
    if (acl_ != nullptr) LocalFree(acl_);
  }
  NewFileSecurity(const NewFileSecurity&) = delete;
  NewFileSecurity& operator=(const NewFileSecurity&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  PACL acl_ = nullptr;
  SECURITY_DESCRIPTOR descriptor_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
  bool ready_ = false;
};

// Everyone may read the file when its DACL (absent: everyone may do
// anything) grants the Everyone group read access.
unsigned protectionBits(const char* path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return 0644;
  }
  unsigned bits = 0644;
  unsigned char everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  if (dacl != nullptr && CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size)) {
    // The allowing entries of the list, walked by hand (Wine has no
    // GetEffectiveRightsFromAcl).
    bool reads = false;
    for (DWORD i = 0; i < dacl->AceCount && !reads; ++i) {
      void* entry = nullptr;
      if (!GetAce(dacl, i, &entry)) continue;
      auto* header = static_cast<ACE_HEADER*>(entry);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
      if (EqualSid(&allowed->SidStart, everyone) &&
          (allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0) {
        reads = true;
      }
    }
    if (!reads) bits = 0600;
  }
  LocalFree(descriptor);
  return bits;
}

// Wraps an open file handle in a stdio stream; closes the handle when that
// fails. Text mode (CR LF read as LF) only for read-only streams: Windows'
// text mode would also turn every LF written into CR LF.
std::FILE* wrapHandle(HANDLE file, const char* stdioMode, int flags) {
  int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), flags);
  if (fd < 0) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, stdioMode);
  if (stream == nullptr) _close(fd);
  return stream;
}

}  // namespace

bool queryFile(const char* path, FileStatus* status) {
  if (path == nullptr) return false;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  if (status != nullptr) {
    status->isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status->size = static_cast<long long>(
        (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    status->protection = FileProtectionAccess::make(protectionBits(path));
  }
  return true;
}

std::FILE* openStream(const char* path, const char* mode, Translation translation) {
  if (path == nullptr || mode == nullptr) return nullptr;
  DWORD disposition;
  int flags = 0;
  switch (mode[0]) {
    case 'r':
      disposition = OPEN_EXISTING;
      break;
    case 'w':
      disposition = CREATE_ALWAYS;
      break;
    case 'a':
      disposition = OPEN_ALWAYS;
      flags |= _O_APPEND;
      break;
    default:
      return nullptr;
  }
  bool plus = false;
  for (const char* m = mode + 1; *m != '\0'; ++m) {
    if (*m == '+') {
      plus = true;
    } else if (*m != 'b' && *m != 't') {
      return nullptr;
    }
  }
  DWORD access =
      plus ? GENERIC_READ | GENERIC_WRITE : (mode[0] == 'r' ? GENERIC_READ : GENERIC_WRITE);
  flags |= plus ? _O_RDWR : (mode[0] == 'r' ? _O_RDONLY : _O_WRONLY);
  const bool text = translation == Translation::kText && mode[0] == 'r' && !plus;
  flags |= text ? _O_TEXT : _O_BINARY;
  if (injected(FileCall::kOpen)) return nullptr;
  NewFileSecurity security(FileProtectionAccess::bits(FileProtection::ownerWritesEveryoneReads()));
  // A "w" on an existing file keeps its protection (CREATE_ALWAYS then
  // ignores the descriptor); a new file gets the one above.
  HANDLE file = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            security.attributes(), disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  char stdioMode[4] = {mode[0],
                       plus   ? '+'
                       : text ? 't'
                              : 'b',
                       plus ? (text ? 't' : 'b') : '\0', '\0'};
  return wrapHandle(file, stdioMode, flags);
}

bool closeStream(std::FILE* stream) {
  if (stream == nullptr) return true;
  bool failedBefore = std::ferror(stream) != 0;
  return std::fclose(stream) == 0 && !failedBefore;
}

bool syncStream(std::FILE* stream) {
  if (stream == nullptr) return false;
  if (std::fflush(stream) != 0) return false;
  if (injected(FileCall::kSync)) return false;
  std::intptr_t handle = _get_osfhandle(_fileno(stream));
  if (handle == -1) return false;
  return FlushFileBuffers(reinterpret_cast<HANDLE>(handle)) != 0;
}

std::FILE* createTempFile(const char* directory, const char* prefix, std::string* path) {
  if (path != nullptr) path->clear();
  std::string base = directory != nullptr && directory[0] != '\0' ? directory : ".";
  if (!isPathSeparator(base.back())) base += kPathSeparator;
  base += prefix != nullptr ? prefix : "";
  if (injected(FileCall::kOpen)) return nullptr;
  NewFileSecurity security(FileProtectionAccess::bits(FileProtection::ownerOnly()));
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = base;
    for (int i = 0; i < 6; ++i) {
      unsigned int random = 0;
      if (rand_s(&random) != 0) return nullptr;
      name += kLetters[random % (sizeof kLetters - 1)];
    }
    // CREATE_NEW makes the name and the file in one step: a name another
    // process took fails, and the next name is tried.
    HANDLE file = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return nullptr;
    }
    std::FILE* stream = wrapHandle(file, "w+b", _O_RDWR | _O_BINARY);
    if (stream == nullptr) {
      DeleteFileA(name.c_str());
      return nullptr;
    }
    if (path != nullptr) *path = name;
    return stream;
  }
  return nullptr;
}

bool renameFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return false;
  if (injected(FileCall::kRename)) return false;
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool removeFile(const char* path) {
  if (path == nullptr) return false;
  if (injected(FileCall::kRemove)) return false;
  return DeleteFileA(path) != 0;
}

// A rename with MOVEFILE_WRITE_THROUGH is on the disk when it returns;
// there is no directory to flush beside it.
bool syncDirectory(const char* directory) {
  if (directory == nullptr) return false;
  if (injected(FileCall::kSync)) return false;
  DWORD attributes = GetFileAttributesA(directory[0] != '\0' ? directory : ".");
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool setFileProtection(const char* path, FileProtection protection) {
  if (path == nullptr) return false;
  if (injected(FileCall::kSetMode)) return false;
  if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) return false;
  PACL acl = nullptr;
  if (!buildDacl(FileProtectionAccess::bits(protection), &acl)) return false;
  std::vector<char> name(path, path + std::strlen(path) + 1);
  DWORD r = SetNamedSecurityInfoA(name.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  return r == ERROR_SUCCESS;
}

bool isAbsolutePath(const char* path) {
  if (path == nullptr) return false;
  bool drive = std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
               isPathSeparator(path[2]);
  bool unc = isPathSeparator(path[0]) && isPathSeparator(path[1]);
  return drive || unc;
}

}  // namespace platform
}  // namespace traxcomm
