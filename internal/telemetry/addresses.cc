/*
 * Turns interface addresses into text and picks one IPv4 and one IPv6 address for the host.
 * SystemInterfaces groups the getifaddrs entries by interface; ChoosePrimaryAddresses takes such a
 * list, directly or through a lister, filters it and hands each winner to FormatIP. Filtering and
 * formatting both go through AsV4, so an IPv4-mapped IPv6 address is judged by the IPv4 rules and
 * printed as IPv4. Bytes are held in network order throughout, which lets prefixes be compared
 * byte by byte.
 */
#include "internal/telemetry/addresses.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace dovevav::telemetry {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The IPv4 bytes of a 4-byte address or of an IPv4-mapped IPv6 address.
bool AsV4(const IPAddress& ip, std::array<uint8_t, 4>* v4) {
  if (ip.size == 4) {
    std::memcpy(v4->data(), ip.bytes.data(), 4);
    return true;
  }
  if (ip.size == 16 && std::memcmp(ip.bytes.data(), kV4InV6Prefix.data(), 12) == 0) {
    std::memcpy(v4->data(), ip.bytes.data() + 12, 4);
    return true;
  }
  return false;
}

bool IsLoopback(const IPAddress& ip) {
  std::array<uint8_t, 4> v4;
  if (AsV4(ip, &v4)) return v4[0] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return ip.size == 16 && ip.bytes == kV6Loopback;
}

bool IsLinkLocalUnicast(const IPAddress& ip) {
  std::array<uint8_t, 4> v4;
  if (AsV4(ip, &v4)) return v4[0] == 169 && v4[1] == 254;
  // fe80::/10 fixes only the top two bits of the second byte, hence the mask: fe9a:: matches (0x9a
  // & 0xc0 is 0x80), fec0:: does not.
  return ip.size == 16 && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

}  // namespace

IPAddress IPAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddress ip;
  ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
  ip.size = 4;
  return ip;
}

IPAddress IPAddress::V6(const std::array<uint8_t, 16>& bytes) {
  IPAddress ip;
  ip.bytes = bytes;
  ip.size = 16;
  return ip;
}

bool IPAddress::Parse(const std::string& text, IPAddress* out) {
  IPAddress ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
  } else if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.size = 16;
  } else {
    return false;
  }
  *out = ip;
  return true;
}

std::string FormatIP(const IPAddress& ip) {
  std::array<uint8_t, 4> v4;
  if (AsV4(ip, &v4)) return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  if (ip.size != 16) return "";
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
  // The longest run of at least two zero groups (the first of equal runs) becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // best_len starts at 1 and the comparison is strict, so a lone zero group is never shortened
    // and a later run of equal length does not win. 2001:db8:0:0:1:0:0:1 gives best = 2, best_len
    // = 2 and prints as 2001:db8::1:0:0:1.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // One less than the run, because the loop's ++i supplies the last step.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

PrimaryAddresses ChoosePrimaryAddresses(const std::vector<NetInterface>& interfaces) {
  PrimaryAddresses p;
  for (const auto& itf : interfaces) {
    if (!itf.up || itf.loopback || !itf.addresses_readable) continue;
    for (const auto& ip : itf.addresses) {
      // FormatIP returns an empty string for other sizes, and an empty slot means "not found yet"
      // below.
      if (ip.size != 4 && ip.size != 16) continue;
      if (IsLoopback(ip) || IsLinkLocalUnicast(ip)) continue;
      std::array<uint8_t, 4> v4;
      std::string& slot = AsV4(ip, &v4) ? p.ipv4 : p.ipv6;
      // The first match wins, so the order of interfaces and of their addresses decides the
      // result.
      if (slot.empty()) slot = FormatIP(ip);
    }
  }
  return p;
}

PrimaryAddresses ChoosePrimaryAddresses(const InterfaceLister& lister) {
  // Calling an empty std::function would throw.
  if (!lister) return {};
  auto list = lister();
  if (!list.ok()) return {};
  return ChoosePrimaryAddresses(*list);
}

base::Result<std::vector<NetInterface>> SystemInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    return base::Wrap(base::ErrnoError(errno), "getifaddrs");
  }
  // getifaddrs gives one entry per address (and one link entry per interface, first, in
  // index order); gather them per interface in the order interfaces first appear.
  std::vector<NetInterface> out;
  std::map<std::string, size_t> index;
  for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // out.size() is the position the push_back below will fill. The map holds positions, not
    // pointers, because growing the vector moves its elements.
    auto [it, added] = index.emplace(a->ifa_name, out.size());
    if (added) {
      NetInterface itf;
      itf.name = a->ifa_name;
      itf.up = (a->ifa_flags & IFF_UP) != 0;
      itf.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(itf));
    }
    NetInterface& itf = out[it->second];
    // An entry without an address still registers its interface, which may end up listed with no
    // addresses.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      IPAddress ip;
      ip.size = 4;
      std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
      itf.addresses.push_back(ip);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      IPAddress ip;
      ip.size = 16;
      std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
      itf.addresses.push_back(ip);
    }
  }
  ::freeifaddrs(head);
  return out;
}

}  // namespace dovevav::telemetry
