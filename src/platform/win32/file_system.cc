// rand_s, the C library's cryptographic random numbers, for temporary names.
#define _CRT_RAND_S

#include "platform/file_system.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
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
// the owner and the Administrators, `everyoneRights` for Everyone (no entry
// for 0). The caller frees *acl with LocalFree.
bool buildDacl(DWORD everyoneRights, PACL* acl) {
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
  DWORD rights[3] = {FILE_ALL_ACCESS, FILE_ALL_ACCESS, everyoneRights};
  ULONG count = everyoneRights != 0 ? 3 : 2;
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

// What Everyone may do with a file of protection `bits`: read, or nothing.
DWORD everyoneRightsFor(unsigned bits) {
  return (bits & kEveryoneReads) != 0 ? FILE_GENERIC_READ : 0;
}

// A security descriptor carrying buildDacl's list, for CreateFileA and
// SetFileSecurityA.
class FileSecurity {
 public:
  explicit FileSecurity(DWORD everyoneRights) {
    if (!buildDacl(everyoneRights, &acl_)) return;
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
  ~FileSecurity() {
    if (acl_ != nullptr) LocalFree(acl_);
  }
  FileSecurity(const FileSecurity&) = delete;
  FileSecurity& operator=(const FileSecurity&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }
  PSECURITY_DESCRIPTOR descriptor() { return ready_ ? &descriptor_ : nullptr; }

 private:
  PACL acl_ = nullptr;
  SECURITY_DESCRIPTOR descriptor_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
  bool ready_ = false;
};

// The rights the file's DACL allows Everyone, in *mask (all of them for a
// file without a DACL); false when the DACL cannot be read.
bool everyoneRights(const char* path, DWORD* mask) {
  *mask = 0;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  unsigned char everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  bool ok = CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size) != 0;
  if (ok && dacl == nullptr) *mask = GENERIC_ALL;
  // The allowing entries of the list, walked by hand (Wine has no
  // GetEffectiveRightsFromAcl).
  for (DWORD i = 0; ok && dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (EqualSid(&allowed->SidStart, everyone)) *mask |= allowed->Mask;
  }
  LocalFree(descriptor);
  return ok;
}

// Everyone may read the file when its DACL (absent: everyone may do
// anything) grants the Everyone group read access.
unsigned protectionBits(const char* path) {
  DWORD mask = 0;
  if (!everyoneRights(path, &mask)) return 0644;
  return (mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0 ? 0644 : 0600;
}

// Gives `path` buildDacl's list with `everyone` for Everyone.
// SetFileSecurityA rather than SetNamedSecurityInfoA: Wine 8.0 returns
// success from the latter on a file and changes nothing (tested).
bool setDacl(const char* path, DWORD everyone) {
  FileSecurity security(everyone);
  return security.descriptor() != nullptr &&
         SetFileSecurityA(path, DACL_SECURITY_INFORMATION, security.descriptor()) != 0;
}

HANDLE handleOf(RawFile file) { return reinterpret_cast<HANDLE>(file); }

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

// ---------------------------------------------------------------------------
// The raw file layer: a handle
// ---------------------------------------------------------------------------

namespace backend {

RawFile openRawFile(const char* path, const RawOpenMode& mode) {
  // An append-only handle (FILE_APPEND_DATA without FILE_WRITE_DATA) writes
  // every buffer at the end of the file, as O_APPEND does.
  DWORD access = mode.read ? GENERIC_READ : 0;
  if (mode.write) {
    access |= mode.append ? FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | SYNCHRONIZE |
                                READ_CONTROL
                          : GENERIC_WRITE;
  }
  DWORD disposition = OPEN_EXISTING;
  if (mode.create) disposition = mode.truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
  if (!mode.create && mode.truncate) disposition = TRUNCATE_EXISTING;
  FileSecurity security(
      everyoneRightsFor(FileProtectionAccess::bits(FileProtection::ownerWritesEveryoneReads())));
  // A "w" on an existing file keeps its protection (CREATE_ALWAYS then
  // ignores the descriptor); a new file gets the one above.
  HANDLE file = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            security.attributes(), disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? kNoRawFile : reinterpret_cast<RawFile>(file);
}

RawFile createRawTempFile(const std::string& base, std::string* path) {
  FileSecurity security(everyoneRightsFor(FileProtectionAccess::bits(FileProtection::ownerOnly())));
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = base;
    for (int i = 0; i < 6; ++i) {
      unsigned int random = 0;
      if (rand_s(&random) != 0) return kNoRawFile;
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
      return kNoRawFile;
    }
    *path = name;
    return reinterpret_cast<RawFile>(file);
  }
  return kNoRawFile;
}

long long readRawFile(RawFile file, char* out, std::size_t size) {
  DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(handleOf(file), out, want, &got, nullptr)) return -1;
  return static_cast<long long>(got);
}

long long writeRawFile(RawFile file, const char* data, std::size_t size) {
  DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD done = 0;
  if (!WriteFile(handleOf(file), data, want, &done, nullptr) || (done == 0 && want > 0)) return -1;
  return static_cast<long long>(done);
}

long long seekRawFile(RawFile file, long long offset, SeekFrom from) {
  DWORD method =
      from == SeekFrom::kStart ? FILE_BEGIN : (from == SeekFrom::kEnd ? FILE_END : FILE_CURRENT);
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER at;
  if (!SetFilePointerEx(handleOf(file), distance, &at, method)) return -1;
  return static_cast<long long>(at.QuadPart);
}

bool syncRawFile(RawFile file) { return FlushFileBuffers(handleOf(file)) != 0; }

bool closeRawFile(RawFile file) { return CloseHandle(handleOf(file)) != 0; }

}  // namespace backend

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
  return setDacl(path, everyoneRightsFor(FileProtectionAccess::bits(protection)));
}

// ---------------------------------------------------------------------------
// Test seams (testing.h)
// ---------------------------------------------------------------------------

bool everyoneMayChange(const char* path) {
  DWORD mask = 0;
  if (path == nullptr || !everyoneRights(path, &mask)) return false;
  return (mask & (GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC |
                  WRITE_OWNER)) != 0;
}

bool letEveryoneChange(const char* path) {
  return path != nullptr && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES &&
         setDacl(path, FILE_ALL_ACCESS);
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
