/* A caller as MSVC builds it against the original header, written in C: its
 * callback object is laid out by hand the way MSVC lays out a class derived
 * from AttributeObject (one virtual-table pointer, then BaseObject's
 * status), and its table has MSVC's slots: the scalar deleting destructor,
 * ClassId, IsEqual, Update, Register, Unregister, Set, Get, each __thiscall.
 * It loads traxcomm.dll with LoadLibraryA, registers the object for the
 * polled value 6 and checks that the DLL calls Update (slot 3) with the
 * events, and no other slot.
 *   msvc_callback SERVER EXPECTED_6 SECONDS */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define THISCALL __attribute__((thiscall))

typedef struct Callback Callback;

typedef struct {
  void*(THISCALL* destroy)(Callback* self, unsigned flags);
  int(THISCALL* classId)(const Callback* self);
  int(THISCALL* isEqual)(const Callback* self, const void* other);
  int(THISCALL* update)(Callback* self, const void* event);
  int(THISCALL* registerObserver)(Callback* self, int code, void* observer);
  int(THISCALL* unregisterObserver)(Callback* self, int code, void* observer);
  int(THISCALL* set)(Callback* self, int code, const void* value);
  int(THISCALL* get)(Callback* self, int code, void* buffer);
} CallbackTable;

struct Callback {
  const CallbackTable* table;
  int status;
  void* registry; /* AttributeObject's registry pointer */
  volatile LONG updates;
  volatile LONG wrongSlots;
  char lastValue[64];
};

/* The event as the DLL lays it out: EventRecord = BaseObject (table,
 * status), serial, then its primary CodedValue (table, status, code, text). */
typedef struct {
  const void* table;
  int status;
  int serial;
  const void* primaryTable;
  int primaryStatus;
  int code;
  const char* text;
} EventView;

static void* THISCALL destroy(Callback* self, unsigned flags) {
  (void)flags;
  InterlockedIncrement(&self->wrongSlots);
  return self;
}
static int THISCALL classId(const Callback* self) {
  (void)self;
  return 1;
}
static int THISCALL isEqual(const Callback* self, const void* other) {
  return (const void*)self == other;
}
static int THISCALL update(Callback* self, const void* event) {
  const EventView* view = (const EventView*)event;
  if (view->code == 6 && view->text != NULL) {
    strncpy(self->lastValue, view->text, sizeof self->lastValue - 1);
    printf("Update (slot 3): code %d value %s\n", view->code, view->text);
    fflush(stdout);
    InterlockedIncrement(&self->updates);
  }
  return 0;
}
static int THISCALL wrongRegister(Callback* self, int code, void* observer) {
  (void)code;
  (void)observer;
  InterlockedIncrement(&self->wrongSlots);
  return 0;
}
static int THISCALL wrongSet(Callback* self, int code, const void* value) {
  (void)code;
  (void)value;
  InterlockedIncrement(&self->wrongSlots);
  return 0;
}
static int THISCALL wrongGet(Callback* self, int code, void* buffer) {
  (void)code;
  (void)buffer;
  InterlockedIncrement(&self->wrongSlots);
  return 0;
}

static const CallbackTable kTable = {destroy,       classId,       isEqual,  update,
                                     wrongRegister, wrongRegister, wrongSet, wrongGet};

typedef int (*InitClientFn)(char*);
typedef int (*RegisterFn)(int, void*);

int main(int argc, char** argv) {
  if (argc != 4) {
    printf("usage: msvc_callback SERVER EXPECTED_6 SECONDS\n");
    return 2;
  }
  HMODULE dll = LoadLibraryA("traxcomm.dll");
  if (dll == NULL) {
    printf("FAIL: LoadLibraryA(traxcomm.dll): %lu\n", GetLastError());
    return 1;
  }
  InitClientFn initClient = (InitClientFn)(void*)GetProcAddress(dll, "InitClient");
  RegisterFn registerCallBack = (RegisterFn)(void*)GetProcAddress(dll, "VwdRegisterEventCallBack");
  RegisterFn unregisterCallBack =
      (RegisterFn)(void*)GetProcAddress(dll, "VwdUnRegisterEventCallBack");
  if (initClient == NULL || registerCallBack == NULL || unregisterCallBack == NULL) {
    printf("FAIL: GetProcAddress\n");
    return 1;
  }
  int r = initClient(argv[1]);
  printf("InitClient = %d\n", r);
  if (r != 0) return 1;
  Callback callback;
  memset(&callback, 0, sizeof callback);
  callback.table = &kTable;
  r = registerCallBack(6, &callback);
  printf("VwdRegisterEventCallBack(6) = %d\n", r);
  if (r != 0) return 1;
  DWORD deadline = GetTickCount() + (DWORD)atoi(argv[3]) * 1000;
  while (callback.updates < 2 && (LONG)(deadline - GetTickCount()) > 0) Sleep(50);
  r = unregisterCallBack(6, &callback);
  printf("VwdUnRegisterEventCallBack(6) = %d; %ld updates, %ld calls of other slots\n", r,
         (long)callback.updates, (long)callback.wrongSlots);
  if (r != 0 || callback.updates < 2 || callback.wrongSlots != 0 ||
      strcmp(callback.lastValue, argv[2]) != 0) {
    printf("FAIL\n");
    return 1;
  }
  printf("PASS\n");
  return 0;
}
