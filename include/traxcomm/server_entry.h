#ifndef TRAXCOMM_SERVER_ENTRY_H_
#define TRAXCOMM_SERVER_ENTRY_H_

#include <traxcomm/base_object.h>

#include <ctime>

namespace traxcomm {

// One known monitoring server: its name, address, transport protocol
// ("NMP", "TCP", "SPX" or "LOCAL") and access ("Granted" or "Denied"), with
// three texts this library copies and compares but does not interpret.
// Every text is owned and may be null. The list of known servers (VwdGet of
// 7009) and the server-list events 7025 to 7027 hand such entries out.
class TRAXCOMM_API ServerEntry final : public BaseObject {
 public:
  // Copies the name; every other text null; created = now.
  explicit ServerEntry(const char* name);
  // Copies every text and the creation time.
  ServerEntry(const ServerEntry& other);
  // Makes this entry an exact copy of `other` (a text missing there is
  // missing here afterwards).
  ServerEntry& operator=(const ServerEntry& other);
  ~ServerEntry() override;

  // True when all eight texts are equal ignoring case, a missing text being
  // equal only to a missing one. False for objects that are no entry.
  int IsEqual(const BaseObject* other) const override;
  // The same comparison, on an entry.
  virtual int sameEntry(const ServerEntry* other) const;

  const char* name() const { return name_; }
  const char* secondText() const { return second_; }
  const char* address() const { return address_; }
  const char* fourthText() const { return fourth_; }
  const char* fifthText() const { return fifth_; }
  const char* sixthText() const { return sixth_; }
  const char* access() const { return access_; }
  const char* protocol() const { return protocol_; }
  std::time_t created() const { return created_; }

  // Each setter frees the old text and stores a copy of the new one (null
  // clears it).
  void setName(const char* text);
  void setSecondText(const char* text);
  void setAddress(const char* text);
  void setFourthText(const char* text);
  void setFifthText(const char* text);
  void setSixthText(const char* text);
  void setProtocol(const char* text);
  // "grant" (ignoring case) stores "Granted"; any other keyword, null
  // included, stores "Denied".
  void setAccess(const char* keyword);

  // True when access reads "Granted", ignoring case.
  bool isGranted() const;
  // True when the first three characters of the protocol equal those of
  // `prefix` ignoring case ("NMP", "TCP", "SPX", "LOC"). False without a
  // protocol.
  bool protocolIs(const char* prefix) const;

 private:
  void copyFrom(const ServerEntry& other);
  void freeTexts();

  char* name_ = nullptr;      // owned
  char* second_ = nullptr;    // owned
  char* address_ = nullptr;   // owned
  char* fourth_ = nullptr;    // owned
  char* fifth_ = nullptr;     // owned
  char* sixth_ = nullptr;     // owned
  char* access_ = nullptr;    // owned
  char* protocol_ = nullptr;  // owned
  std::time_t created_ = 0;
};

}  // namespace traxcomm

#endif  // TRAXCOMM_SERVER_ENTRY_H_
