// A URL parser that accepts and rejects what Go's net/url.Parse does, for the checks the
// configuration makes on the control-plane address: the scheme (lower-cased) and the host.
// Error texts follow Go's so that the operator sees the familiar wording:
//   parse "https://a b": invalid character " " in host name
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace dovevav::base {

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // the part after "scheme:" when it does not begin with "/"
  bool has_user = false;
  std::string user;  // unescaped user information (name, or "name:password")
  std::string host;  // unescaped host, with ":port" when present
  std::string path;  // unescaped path
  std::string raw_query;
  std::string fragment;  // unescaped fragment
};

base::Result<URL> ParseURL(std::string_view raw);

// The URL as it may be logged: a query (a pre-signed URL's signature is a credential) and
// anything after it are replaced by "?\u2026"; a URL without a query is returned as it is.
std::string WithoutQuery(std::string_view raw);

}  // namespace dovevav::base
