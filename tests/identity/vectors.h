// The independent reference values of tests/testdata/crypto-vectors.json.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "tests/testutil/testutil.h"

namespace dovevav::identity::fixtures {

// The file is read and parsed on the first call only, and callers share the one constant object.
// If it does not parse, the process aborts, so no test runs without its reference values.
inline const base::Json& Vectors() {
  static const base::Json v = [] {
    auto parsed =
        base::ParseJson(testutil::ReadFileOrEmpty(testutil::TestData("crypto-vectors.json")));
    if (!parsed.ok()) std::abort();
    return *parsed;
  }();
  return v;
}

// Calls value() unchecked, so the text must be valid hex.
inline std::string Unhex(const std::string& hex) { return base::DecodeHex(hex).value(); }
inline std::string Unbase64(const std::string& text, base::Base64 v = base::Base64::kStd) {
  return base::DecodeBase64(text, v).value();
}

}  // namespace dovevav::identity::fixtures
