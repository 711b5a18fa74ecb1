#ifndef TRAXCOMM_TRANSPORT_LOCAL_BINDERY_H_
#define TRAXCOMM_TRANSPORT_LOCAL_BINDERY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "traxcomm/codes.h"

namespace traxcomm {

class Configuration;
class ServerEntry;

// One line of the local bindery file: a server on this computer (or one
// added by hand) and the transport it is reached over.
struct BinderyRecord {
  std::string name;      // 1 to kMaxName characters
  std::string protocol;  // "LOCAL", "NMP", "TCP" or "SPX" (upper case)
  std::string address;   // how the transport reaches it; may be empty
  std::string access;    // "Granted" or "Denied"
  // The process that entered itself, with its identity (see
  // platform/process_identity.h); 0 and "" for an entry added by hand,
  // which stays until it is removed.
  long pid = 0;
  std::string identity;

  bool operator==(const BinderyRecord& other) const;
};

// The local bindery file (configuration item 45, by default BINDERY.DAT in
// the installation directory): the servers of this computer, one per line
//
//   NAME|PROTOCOL|ADDRESS|ACCESS|PID|IDENTITY
//
// after a first line "VOLTWARD BINDERY 1". Lines that start with "#" are
// comments; a line that breaks the format is skipped when read and is not
// written back. docs/discovery.md describes the file.
//
// Every change rewrites the whole file atomically (a new file in the same
// directory, synced, then renamed over the old one) under a lock on
// "<file>.lock", so a process killed at any moment leaves the old or the new
// file, and two writers lose nothing of each other's.
class LocalBindery {
 public:
  static constexpr std::size_t kMaxName = 63;
  static constexpr std::size_t kMaxAddress = 127;
  static constexpr std::size_t kMaxIdentity = 80;
  // A longer file is read no further: the bindery lists a computer's
  // servers, a few lines.
  static constexpr std::size_t kMaxFileBytes = 256 * 1024;
  static constexpr std::size_t kMaxLine = 512;

  // Result codes (docs/result-codes.md).
  static constexpr int kInvalidRecord = codes::kBadBinderyRecord;
  static constexpr int kNotListed = codes::kNotInBindery;

  explicit LocalBindery(std::string path);

  // The file configuration item 45 names. Its built-in default is a Windows
  // path, and any value that is no absolute path here (a drive letter or a
  // "\" in it, or a relative path) keeps only its file name, in the
  // installation directory. `configuration` may be null (the defaults).
  static std::string ConfiguredPath(const Configuration* configuration);

  const std::string& path() const { return path_; }

  // The records of the file (none when it is missing): 0, or 7 when it
  // exists and cannot be read.
  int Read(std::vector<BinderyRecord>* records) const;
  // The records that are offered: those added by hand and those whose
  // process still runs (a server killed without tidying up is left out).
  int ReadAlive(std::vector<BinderyRecord>* records) const;
  // Adds `records`, each replacing a record of the same name and protocol
  // (ignoring case). Records whose process has ended are dropped on the way.
  // 0, kInvalidRecord for a record that breaks the format (nothing
  // written), or a failure of the rewrite (7: the lock or the new file could
  // not be created or written; 38: it could not be renamed into place; the
  // old file is then unchanged).
  int Add(const std::vector<BinderyRecord>& records);
  // Removes the records of `name` (ignoring case) over `protocol` (every
  // protocol when empty): 0, 2 when there was none, or a rewrite failure.
  int Remove(const std::string& name, const std::string& protocol);
  // Removes every record of the process `pid` (a server's clean stop).
  int RemoveProcess(long pid);

  // True when a record is offered: added by hand, or its process runs.
  static bool IsAlive(const BinderyRecord& record);
  // True when a record can be written: name, protocol, address, access and
  // identity within their limits and free of "|", control characters and
  // (name) blanks.
  static bool IsValid(const BinderyRecord& record);
  // The file's text for `records`, and the records of a text.
  static std::string Format(const std::vector<BinderyRecord>& records);
  static std::vector<BinderyRecord> Parse(const std::string& text);
  // The protocol in its written form ("tcp" gives "TCP"), or "" for one
  // that is none of the four.
  static std::string CanonicalProtocol(const std::string& protocol);

  // The server entry of a record (name, address, protocol, access).
  static ServerEntry* MakeEntry(const BinderyRecord& record);

 private:
  // Reads, lets `change` edit the records, and rewrites the file when
  // `change` returns 0; under the file lock.
  template <typename Change>
  int Modify(Change change);
  int Rewrite(const std::vector<BinderyRecord>& records) const;

  std::string path_;
};

// A TCP server's address as the discovery sources write it:
// "HOST[:REQUEST PORT:ALERT PORT]". Without ports the client's configured
// ones are used (items 216 and 217).
struct TcpEndpoint {
  std::string host;
  std::uint16_t requestPort = 0;  // 0: the configured port
  std::uint16_t alertPort = 0;
};
// False for an empty host or a port part that is not two ports of 1 to
// 65535.
bool parseTcpEndpoint(const char* address, TcpEndpoint* endpoint);
std::string formatTcpEndpoint(const TcpEndpoint& endpoint);

}  // namespace traxcomm

#endif  // TRAXCOMM_TRANSPORT_LOCAL_BINDERY_H_
