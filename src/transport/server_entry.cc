/*
 * Keeps a server's description as eight separately owned texts and a creation time. Copying and
 * assignment share copyFrom, which overwrites the pointers without freeing them, so assignment
 * must call freeTexts first. The setters replace one text each. Comparison ignores case and leaves
 * the creation time out.
 */
#include "transport/server_entry.h"

#include <cctype>
#include <initializer_list>

#include "core/text.h"

namespace traxcomm {
namespace {

// The cast matters where char is signed: std::tolower is undefined for negative values other than
// EOF.
int lowerChar(char c) { return std::tolower(static_cast<unsigned char>(c)); }

}  // namespace

ServerEntry::ServerEntry(const char* name) : name_(copyText(name)), created_(std::time(nullptr)) {}

ServerEntry::ServerEntry(const ServerEntry& other) : BaseObject(other) { copyFrom(other); }

ServerEntry& ServerEntry::operator=(const ServerEntry& other) {
  // Without this test, self-assignment would free the very texts that copyFrom then reads.
  if (this != &other) {
    freeTexts();
    copyFrom(other);
  }
  return *this;
}

ServerEntry::~ServerEntry() { freeTexts(); }

void ServerEntry::copyFrom(const ServerEntry& other) {
  name_ = copyText(other.name_);
  second_ = copyText(other.second_);
  address_ = copyText(other.address_);
  fourth_ = copyText(other.fourth_);
  fifth_ = copyText(other.fifth_);
  sixth_ = copyText(other.sixth_);
  access_ = copyText(other.access_);
  protocol_ = copyText(other.protocol_);
  // A copy carries the source's creation time, not the moment of copying.
  created_ = other.created_;
}

void ServerEntry::freeTexts() {
  for (char** text :
       {&name_, &second_, &address_, &fourth_, &fifth_, &sixth_, &access_, &protocol_}) {
    // delete[] accepts null, so texts that were not set need no test. Nulling the pointer
    // afterwards keeps a second pass from freeing it twice.
    delete[] * text;
    *text = nullptr;
  }
}

// An object of another class, or null, makes the cast give null, which sameEntry answers with 0.
int ServerEntry::IsEqual(const BaseObject* other) const {
  return sameEntry(dynamic_cast<const ServerEntry*>(other));
}

int ServerEntry::sameEntry(const ServerEntry* other) const {
  if (other == nullptr) return 0;
  return sameIgnoringCase(name_, other->name_) && sameIgnoringCase(second_, other->second_) &&
                 sameIgnoringCase(address_, other->address_) &&
                 sameIgnoringCase(fourth_, other->fourth_) &&
                 sameIgnoringCase(fifth_, other->fifth_) &&
                 sameIgnoringCase(sixth_, other->sixth_) &&
                 sameIgnoringCase(access_, other->access_) &&
                 sameIgnoringCase(protocol_, other->protocol_)
             ? 1
             : 0;
}

void ServerEntry::setName(const char* text) { replaceText(name_, text); }
void ServerEntry::setSecondText(const char* text) { replaceText(second_, text); }
void ServerEntry::setAddress(const char* text) { replaceText(address_, text); }
void ServerEntry::setFourthText(const char* text) { replaceText(fourth_, text); }
void ServerEntry::setFifthText(const char* text) { replaceText(fifth_, text); }
void ServerEntry::setSixthText(const char* text) { replaceText(sixth_, text); }
void ServerEntry::setProtocol(const char* text) { replaceText(protocol_, text); }

void ServerEntry::setAccess(const char* keyword) {
  // A keyword that does not match "grant" stores "Denied". isGranted compares with the word
  // written here, so the two literals must change together.
  replaceText(access_, sameIgnoringCase(keyword, "grant") ? "Granted" : "Denied");
}

bool ServerEntry::isGranted() const { return sameIgnoringCase(access_, "Granted"); }

bool ServerEntry::protocolIs(const char* prefix) const {
  if (protocol_ == nullptr || prefix == nullptr) return false;
  // At most three characters decide: "TCPX" matches "tcp", while "tc" fails at the third, where
  // its terminator meets the "p". The loop leaves at the first difference or common end, so
  // neither text is read past its terminator.
  for (int i = 0; i < 3; ++i) {
    if (lowerChar(protocol_[i]) != lowerChar(prefix[i])) return false;
    if (protocol_[i] == '\0') return true;  // both end together
  }
  return true;
}

}  // namespace traxcomm
