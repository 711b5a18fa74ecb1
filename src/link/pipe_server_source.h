#ifndef TRAXCOMM_LINK_PIPE_SERVER_SOURCE_H_
#define TRAXCOMM_LINK_PIPE_SERVER_SOURCE_H_

#include "link/server_list.h"

namespace traxcomm {

class AddressList;

// Discovery source B: the named-pipe servers, found in the pipe directory.
// A server is listed as "NMP" when its request pipe (configuration item 43)
// is served there now: this computer's (under this computer's name, address
// "\\.\PIPE\SERVRCON") and that of each other host whose pipes are forwarded
// into "<pipe dir>/<host>/" (under the host's name, address
// "\\host\PIPE\SERVRCON"). A socket that nobody serves any more (a server
// killed without a clean stop) lists nothing.
//
// first() looks afresh, without connecting to any server. The server list
// calls it under its own lock, and nothing else touches the entries, so the
// source needs no lock of its own.
class PipeServerSource final : public ServerSource {
 public:
  PipeServerSource();
  PipeServerSource(const PipeServerSource&) = delete;
  PipeServerSource& operator=(const PipeServerSource&) = delete;
  ~PipeServerSource() override;

  // The servers found (owned by the source), or null when there are none.
  AddressList* first() override;
  // The server first() would list first under `name`: only a pipe of that
  // name is tested for being served.
  const ServerEntry* findByName(const char* name) override;

 private:
  AddressList* entries_;  // owned, of owned ServerEntries
};

}  // namespace traxcomm

#endif  // TRAXCOMM_LINK_PIPE_SERVER_SOURCE_H_
