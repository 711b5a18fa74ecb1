#ifndef TRAXCOMM_TESTS_SUPPORT_CASE_NAME_H_
#define TRAXCOMM_TESTS_SUPPORT_CASE_NAME_H_

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace traxtest {

// Names a parameterised case after its `name` text, keeping the letters and
// digits GoogleTest allows ("port refused at connect" -> "portrefusedatconnect").
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    std::string name;
    for (const char* c = info.param.name; *c != '\0'; ++c) {
      if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    }
    return name;
  }
};

}  // namespace traxtest

#endif  // TRAXCOMM_TESTS_SUPPORT_CASE_NAME_H_
