#ifndef TRAXCOMM_FUZZ_FUZZ_CODEC_H_
#define TRAXCOMM_FUZZ_FUZZ_CODEC_H_

// The codec every fuzz target decodes with: one for the whole run, quiet (a
// hostile input would fill the error log) and with the default community.

#include "protocol/trax_codec.h"

namespace fuzzing {

inline int ignoreError(const char*, const char*, int, int) { return 0; }

inline traxcomm::TraxCodec* codec() {
  static traxcomm::TraxCodec* instance = [] {
    auto* c = new traxcomm::TraxCodec();  // lives for the whole run
    c->SetErrorReporter(&ignoreError);
    c->SetDefaultCommunity("anyone");
    return c;
  }();
  return instance;
}

}  // namespace fuzzing

#endif  // TRAXCOMM_FUZZ_FUZZ_CODEC_H_
