#ifndef TRAXCOMM_TRAXCOMM_H_
#define TRAXCOMM_TRAXCOMM_H_

// Everything a program that loads libtraxcomm needs.

#include <stddef.h>
#include <traxcomm/base_object.h>
#include <traxcomm/coded_value.h>
#include <traxcomm/event_record.h>
#include <traxcomm/export.h>
#include <traxcomm/list.h>
#include <traxcomm/server_entry.h>
#include <traxcomm/transaction.h>

// The largest value text VwdGet writes, terminating NUL included: a longer
// value is cut to TRAXCOMM_MAX_VALUE - 1 characters.
#define TRAXCOMM_MAX_VALUE 1024

extern "C" {

// Creates the client session and connects to `serverName` (a host name, a
// dotted address or a listed server), trying four times 1,000 ms apart.
// 0 connected; 87 every attempt failed; 1 the session could not be created.
TRAXCOMM_API int InitClient(char* serverName);

// Reads attribute `code` into `buffer` as a NUL-terminated text of at most
// TRAXCOMM_MAX_VALUE bytes. For code 7009 `buffer` is a pointer-sized slot
// that receives the list of known servers (owned by the library, or null).
TRAXCOMM_API int VwdGet(int code, void* buffer);

// As VwdGet, writing at most `size` bytes (terminating NUL included).
TRAXCOMM_API int VwdGetBounded(int code, char* buffer, size_t size);

// Writes attribute `code` from the value text `value`.
TRAXCOMM_API int VwdSet(int code, const char* value);

// Exchanges a caller-built read or write transaction; on return its groups
// hold the server's answers.
TRAXCOMM_API int VwdGetGroup(traxcomm::Transaction* transaction);
TRAXCOMM_API int VwdSetGroup(traxcomm::Transaction* transaction);

// Registers `callback` for the events of `code`. Events arrive on library
// threads; the callback must stay alive until it has been unregistered.
TRAXCOMM_API int VwdRegisterEventCallBack(int code, traxcomm::AttributeObject* callback);

// Unregisters `callback` from `code`. Called outside a callback, it returns
// only once no delivery to `callback` is in progress on another thread.
TRAXCOMM_API int VwdUnRegisterEventCallBack(int code, traxcomm::AttributeObject* callback);

}  // extern "C"

#endif  // TRAXCOMM_TRAXCOMM_H_
