#include "link/local_bindery_source.h"

#include <vector>

#include "transport/address_list.h"

namespace traxcomm {

LocalBinderySource::LocalBinderySource(std::string path)
    : bindery_(std::move(path)), entries_(new AddressList()) {}

LocalBinderySource::~LocalBinderySource() {
  clearEntries();
  delete entries_;
  entries_ = nullptr;
}

void LocalBinderySource::clearEntries() { entries_->clearAndDestroy(); }

AddressList* LocalBinderySource::first() {
  std::vector<BinderyRecord> records;
  bindery_.ReadAlive(&records);  // an unreadable file lists no server
  clearEntries();
  for (const BinderyRecord& record : records) entries_->append(LocalBindery::MakeEntry(record));
  return entries_->count() > 0 ? entries_ : nullptr;
}

}  // namespace traxcomm
