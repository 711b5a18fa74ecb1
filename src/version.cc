// The shared library's own translation unit: everything else comes whole from
// the layer archives. The ident string lets `strings libtraxcomm.so` tell the
// build apart; nothing calls it.
extern "C" {
extern const char traxcomm_ident[];
__attribute__((used)) const char traxcomm_ident[] = "traxcomm library 1.0.0";
}
