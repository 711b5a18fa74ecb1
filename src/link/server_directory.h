#ifndef TRAXCOMM_LINK_SERVER_DIRECTORY_H_
#define TRAXCOMM_LINK_SERVER_DIRECTORY_H_

namespace traxcomm {

class ServerEntry;

// What a server connection needs of the servers the client knows: the
// entry listed under a name. Implemented by the server list.
class ServerDirectory {
 public:
  virtual ~ServerDirectory() = default;
  // The entry listed as `name`, or null. Valid until the list next changes.
  virtual const ServerEntry* findServer(const char* name) = 0;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_SERVER_DIRECTORY_H_
