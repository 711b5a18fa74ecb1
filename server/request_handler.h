#ifndef TRAXCOMM_SERVER_REQUEST_HANDLER_H_
#define TRAXCOMM_SERVER_REQUEST_HANDLER_H_

#include <memory>
#include <string>

namespace traxcomm {
class TraxCodec;
class Transaction;
}  // namespace traxcomm

namespace voltward {

class ServerAttributes;
class UpsModel;

// What the control attribute steers: implemented by the server, which owns
// the scenario.
class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // Carries out one control command: 0, or kValueRefused for a text that is
  // no command. *state receives the state after it.
  virtual int Control(const std::string& command, std::string* state) = 0;
  // The state that a read of the control attribute gives.
  virtual std::string ControlState() const = 0;
};

// What every connection's handler shares: all pointers not owned, and they
// must outlive the handlers.
struct HandlerContext {
  UpsModel* model = nullptr;
  ServerAttributes* attributes = nullptr;
  ServerControl* control = nullptr;  // may be null: control writes are refused
  std::string link_state = "302";    // the value of attribute 207
  std::string community;             // empty: any community is served
};

// Answers TRAX requests: one handler per client connection, since the
// status conversions remember the last status each client was told.
//
//   type 0 (read): each group's text becomes the attribute's value;
//   type 8 (read with items): as 0, and each item's text becomes the value
//     of the item's code;
//   type 1 (write): each group's text is written to its code, and the reply
//     carries the value now held;
//   type 9 (write with items): as 1, and each item's text is written to the
//     item's code;
//   type 3 (server name): the header comes back; types 4 to 7: the header
//     comes back; type 2: refused with kTypeNotServed.
//
// A device attribute is read by sending the dictionary's command to the
// simulated device and converting its raw reply with the dictionary's own
// conversion. The transaction result is the first refusal met (any result
// but 0 and 6), else 6 when a status conversion raised events, else 0. A
// reply never exceeds the longest TRAX message (65,535 characters): one that
// would is answered with its header alone and result kReplyTooLong.
// Not locked: one thread per handler.
class RequestHandler final {
 public:
  explicit RequestHandler(const HandlerContext& context);
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;
  ~RequestHandler();

  // The reply to one whole request message. A request that does not decode
  // gets a type 0 reply with serial 0, result 5 and no groups.
  //
  // A type 0 request whose group 2007 reads "GetSetAlert" (with 2006, the
  // client's computer name, and 2008 "N/A") is the named-pipe link's
  // registration for alerts: it is answered with its own groups and result
  // 0, and the handler remembers it.
  std::string Answer(const std::string& request);
  // As Answer, into `reply` (whose storage is reused).
  void Answer(const std::string& request, std::string* reply);
  // As Answer, always through a decoded transaction: what the in-place
  // answer of a plain read gives too, byte for byte (tests compare them).
  void AnswerDecoded(const std::string& request, std::string* reply);
  // Answers a read (type 0) of up to kMaxPlainGroups distinct codes without
  // items, written as the codec writes one, in place: parsed where it lies
  // and the reply written straight into `reply`, with no transaction made.
  // False, with nothing read or written, for any other request (Answer then
  // takes the decoded way).
  bool AnswerPlainRead(const std::string& request, std::string* reply);
  static constexpr int kMaxPlainGroups = 32;

  // True once this client registered for alerts, and the computer name it
  // gave.
  bool alert_registration() const { return registered_; }
  const std::string& registered_computer() const { return registered_computer_; }

  // Reads one attribute: its value in *value and the result of the read.
  int Read(int code, std::string* value);
  // Writes one attribute: the result, and in *value the value held after.
  int Write(int code, const std::string& text, std::string* value);

 private:
  void AnswerGroups(traxcomm::Transaction* request, bool write);
  // True (and the registration kept) when `request` is an alert registration.
  bool TakeRegistration(traxcomm::Transaction* request);
  bool registered_ = false;
  std::string registered_computer_;
  // The reply's message; one that would be longer than a TRAX message may
  // be is answered by its header alone, with result kReplyTooLong.
  void EncodeReply(traxcomm::Transaction* reply, std::string* text);
  // A reply of `like`'s type, serial and aux with `community` and `result`
  // and no groups; false when it cannot be encoded.
  bool EncodeHeaderOnly(const traxcomm::Transaction& like, const char* community, int result,
                        std::string* text);
  std::string MalformedReply();
  int Convert(int code, const std::string& raw, std::string* value);

  HandlerContext context_;
  // A read's raw device reply, the plain read's value and its groups: their
  // storage is kept from one request to the next.
  std::string raw_;
  std::string value_;
  std::string groups_;
  std::unique_ptr<traxcomm::TraxCodec> codec_;  // owned; holds this client's dictionary
};

// Makes a text safe for a TRAX field: the separators "|", "~" and TAB,
// which the message format cannot carry, become "_".
std::string FieldSafe(const std::string& text);

}  // namespace voltward

#endif  // TRAXCOMM_SERVER_REQUEST_HANDLER_H_
