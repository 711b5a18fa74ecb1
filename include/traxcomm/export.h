#ifndef TRAXCOMM_EXPORT_H_
#define TRAXCOMM_EXPORT_H_

// Everything in the shared library is hidden unless marked with TRAXCOMM_API.
// On Windows the library's own build exports what it marks (its sources are
// compiled with TRAXCOMM_BUILDING) and every user imports it; elsewhere the
// mark is the default visibility of GCC and Clang.
#if defined(_WIN32)
#if defined(TRAXCOMM_BUILDING)
#define TRAXCOMM_API __declspec(dllexport)
#else
#define TRAXCOMM_API __declspec(dllimport)
#endif
#else
#define TRAXCOMM_API __attribute__((visibility("default")))
#endif

#endif  // TRAXCOMM_EXPORT_H_
