/*
 * Takes a URL apart from the outside in. ParseURL cuts off the fragment, then Parse removes the
 * query, the scheme and the authority and leaves the path. The parts are separated on the raw text
 * and unescaped afterwards, so an escaped delimiter cannot move a boundary. Inner functions return
 * bare error texts, and ParseURL puts the quoted input in front of them.
 */
#include "internal/base/url.h"

#include "internal/base/strings.h"

namespace dovevav::base {

namespace {

enum class Mode { kHost, kPath, kUserPassword, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 3986's unreserved characters and sub-delimiters, which a host and a userinfo both hold
// unescaped.
bool UnreservedOrSubDelim(char c) {
  return IsAlnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Characters a host may hold unescaped (the registered-name and IP-literal sets, plus the
// few that net/url tolerates there).
bool HostChar(char c) {
  return UnreservedOrSubDelim(c) || std::string_view(":[]<>\"").find(c) != std::string_view::npos;
}

// The mode changes the outcome for a host alone; the other modes decode every well-formed escape
// and copy the rest.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // The bound keeps both digits inside s. A cut-off escape such as "%4" fails here, and substr
      // quotes just what is left of it.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Error::New("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // A host may not hide control bytes behind escapes; "%25" (the zone marker) may stay.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // A first digit below 8 means a byte below 0x80, so "%41" is refused in a host too, while
        // "%C3" is decoded.
        return Error::New("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // For "%2F" this is 2 << 4 | 15, or 47, the slash.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 3;
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) {
      return Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    out += c;
    ++i;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  // The port comes with its colon. No port, a bare ":" and ":8080" pass; ":80a" does not.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (UnreservedOrSubDelim(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    // The text is still escaped here, hence '%'. An '@' can occur because ParseAuthority splits at
    // the last one.
    if (c != ':' && c != '%' && c != '@') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address: in "[::1]:80" just ":80" is checked as a
    // port.
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return Error::New("invalid port " + Quote(port) + " after host");
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return Error::New("invalid port " + Quote(port) + " after host");
    }
  }
  // The whole text is unescaped, so brackets and port stay in the result.
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL& u) {
  // "a@b@c" has the userinfo "a@b" and the host "c". The host is parsed first, so its error wins
  // over one in the userinfo.
  const auto at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return Error();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  auto user = Unescape(userinfo, Mode::kUserPassword);
  if (!user.ok()) return user.error();
  u.has_user = true;
  u.user = std::move(*user);
  return Error();
}

// Splits "scheme:rest"; a string whose first colon is not preceded by a valid scheme has
// no scheme at all (it is a relative reference).
Error GetScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter; "1a:b" therefore counts as having none, and Parse later
      // refuses it for its colon.
      if (i == 0) return Error();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    // Any other character before the first colon, as in "/a:b", means there is no scheme.
    return Error();
  }
  return Error();
}

Result<URL> Parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::New("net/url: invalid control character in URL");
    }
  }
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view scheme, rest;
  if (Error err = GetScheme(raw, scheme, rest)) return err;
  u.scheme = ToLower(scheme);

  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // "mailto:x" ends here with opaque "x", not unescaped, and with host and path empty.
      u.opaque = std::string(rest);
      return u;
    }
    // Without this, "1a:b" would pass as a relative path; "a/b:c" is accepted, since its colon
    // comes after a slash.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if (base::HasPrefix(rest, "//") && (!u.scheme.empty() || !base::HasPrefix(rest, "///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, u)) return err;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path.ok()) return path.error();
  u.path = std::move(*path);
  return u;
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  const auto hash = raw.find('#');
  // Without a '#', hash is npos and substr returns the whole input.
  const std::string_view without_fragment = raw.substr(0, hash);
  auto u = Parse(without_fragment);
  if (!u.ok()) {
    return Error::WithCause("parse " + Quote(without_fragment) + ": " + u.error().Message(),
                            u.error());
  }
  if (hash != std::string_view::npos) {
    auto frag = Unescape(raw.substr(hash + 1), Mode::kFragment);
    if (!frag.ok()) {
      return Error::WithCause("parse " + Quote(raw) + ": " + frag.error().Message(), frag.error());
    }
    u->fragment = std::move(*frag);
  }
  return u;
}

std::string WithoutQuery(std::string_view raw) {
  const size_t q = raw.find('?');
  if (q == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, q)) + "?\xE2\x80\xA6";
}

}  // namespace dovevav::base
