#ifndef TRAXCOMM_TRANSPORT_SERVER_ENTRY_H_
#define TRAXCOMM_TRANSPORT_SERVER_ENTRY_H_

// ServerEntry crosses the API (the list of known servers), so it is public.
#include <traxcomm/server_entry.h>

#endif  // TRAXCOMM_TRANSPORT_SERVER_ENTRY_H_
