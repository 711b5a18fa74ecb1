#ifndef TRAXCOMM_API_FOREIGN_CALLBACK_H_
#define TRAXCOMM_API_FOREIGN_CALLBACK_H_

// Callback objects laid out by another compiler (32-bit Windows).
//
// A program built with MSVC against the original header hands the DLL a
// callback object whose virtual table is MSVC's: one destructor slot, then
// ClassId, IsEqual, Update, Register, Unregister, Set, Get, each __thiscall.
// GCC's table has two destructor slots, so a call of Update through GCC's
// layout would land on Register. The exports therefore register such an
// object through an adapter of the library's own layout that calls the
// caller's Update through slot 3 of its table.
//
// An object is taken as the library's own layout (built by GCC against
// include/traxcomm) when one of its inherited slots (ClassId, IsEqual,
// Register, Unregister, Set) is the library's own function: an MSVC-built
// object can hold none of them. Elsewhere every object is the library's own
// layout and the functions pass the object through.

#include <traxcomm/base_object.h>

namespace traxcomm {

// The object to register for `callback`: the callback itself, or its
// adapter (made on first use, counted). Null when no adapter can be made.
AttributeObject* adoptCallback(AttributeObject* callback);
// The object registered for `callback`, or `callback` when it has none.
AttributeObject* registeredFor(AttributeObject* callback);
// Counts one registration given up (or refused): the adapter goes with the
// last, once no delivery to it can be under way.
void releaseCallback(AttributeObject* callback);

}  // namespace traxcomm

#endif  // TRAXCOMM_API_FOREIGN_CALLBACK_H_
