// The host's primary IPv4 and IPv6 addresses, as reported in the host facts at enrollment.
// Interface enumeration sits behind InterfaceLister so the choice rules can be exercised on
// fixed interface lists; SystemInterfaces() is the real one (getifaddrs).
//
// Thread-safe: everything here is stateless.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace dovevav::telemetry {

// One interface address: 4 bytes for IPv4, 16 for IPv6.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  int size = 0;  // 4 or 16

  static IPAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddress V6(const std::array<uint8_t, 16>& bytes);
  // The address in text form, for tests and logs; false when it does not parse.
  static bool Parse(const std::string& text, IPAddress* out);
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // False when the interface's addresses could not be read; it is then passed over.
  bool addresses_readable = true;
  std::vector<IPAddress> addresses;  // interface (prefix-carrying) addresses, in order
};

// Lists the host's interfaces in the order the kernel gives them.
using InterfaceLister = std::function<base::Result<std::vector<NetInterface>>()>;
base::Result<std::vector<NetInterface>> SystemInterfaces();

struct PrimaryAddresses {
  std::string ipv4;  // dotted decimal, or empty
  std::string ipv6;  // compressed text form, or empty
};

// The first usable IPv4 and IPv6 address over the up, non-loopback interfaces. Loopback and
// link-local addresses are passed over; an IPv4-mapped IPv6 address counts as IPv4.
PrimaryAddresses ChoosePrimaryAddresses(const std::vector<NetInterface>& interfaces);
// Both empty when the lister fails.
PrimaryAddresses ChoosePrimaryAddresses(const InterfaceLister& lister);

// Text forms: dotted decimal for IPv4 (and IPv4-mapped IPv6), RFC 5952 for IPv6.
std::string FormatIP(const IPAddress& ip);

}  // namespace dovevav::telemetry
