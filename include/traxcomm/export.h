#ifndef TRAXCOMM_EXPORT_H_
#define TRAXCOMM_EXPORT_H_

// Everything in libtraxcomm.so is hidden unless marked with TRAXCOMM_API.
#define TRAXCOMM_API __attribute__((visibility("default")))

#endif  // TRAXCOMM_EXPORT_H_
