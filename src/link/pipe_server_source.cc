#include "link/pipe_server_source.h"

#include <string>
#include <vector>

#include "core/text.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "transport/address_list.h"
#include "transport/net_address.h"
#include "transport/server_entry.h"

namespace traxcomm {

namespace {

// An entry for the server `name` (this computer's name for "\\." paths)
// whose request pipe is `path`.
ServerEntry* pipeEntry(const std::string& name, const std::string& path) {
  auto* entry = new ServerEntry(name.c_str());
  entry->setAddress(path.c_str());
  entry->setProtocol("NMP");
  // Only the local administrator places pipes in the pipe directory: the
  // entry is as trusted as the directory. Connecting still goes through the
  // server's community.
  entry->setAccess("grant");
  return entry;
}

}  // namespace

PipeServerSource::PipeServerSource() : entries_(new AddressList()) {}

PipeServerSource::~PipeServerSource() {
  entries_->clearAndDestroy();
  delete entries_;
  entries_ = nullptr;
}

AddressList* PipeServerSource::first() {
  entries_->clearAndDestroy();
  std::string computer;
  platform::computerName(&computer);
  std::string path;
  if (!computer.empty() &&
      PipeAddress::pathFor(nullptr, PipeAddress::kRequestPipeItem, &path) == 0 &&
      platform::pipeServed(path.c_str())) {
    entries_->append(pipeEntry(computer, path));
  }
  for (const std::string& host : platform::pipeHosts()) {
    // A directory named as this computer holds no forwarded pipes.
    if (host == computer ||
        PipeAddress::pathFor(host.c_str(), PipeAddress::kRequestPipeItem, &path) != 0) {
      continue;
    }
    if (platform::pipeServed(path.c_str())) entries_->append(pipeEntry(host, path));
  }
  return entries_->count() > 0 ? entries_ : nullptr;
}

const ServerEntry* PipeServerSource::findByName(const char* name) {
  entries_->clearAndDestroy();
  if (name == nullptr) return nullptr;
  std::string computer;
  platform::computerName(&computer);
  std::string path;
  if (!computer.empty() && equalIgnoringCase(computer.c_str(), name) &&
      PipeAddress::pathFor(nullptr, PipeAddress::kRequestPipeItem, &path) == 0 &&
      platform::pipeServed(path.c_str())) {
    ServerEntry* entry = pipeEntry(computer, path);
    entries_->append(entry);
    return entry;
  }
  for (const std::string& host : platform::pipeHosts()) {
    if (host == computer || !equalIgnoringCase(host.c_str(), name) ||
        PipeAddress::pathFor(host.c_str(), PipeAddress::kRequestPipeItem, &path) != 0) {
      continue;
    }
    if (platform::pipeServed(path.c_str())) {
      ServerEntry* entry = pipeEntry(host, path);
      entries_->append(entry);
      return entry;
    }
  }
  return nullptr;
}

}  // namespace traxcomm
