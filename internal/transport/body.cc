/*
 * Serves bodies held in memory, looks up headers by a scan that ignores case, and drains or
 * collects any Body in bounded chunks, taking a read of zero bytes as its end.
 */
#include "internal/transport/body.h"

#include <algorithm>
#include <cstring>

#include "internal/base/strings.h"

namespace dovevav::transport {

const base::Error kErrEOF = base::Error::Sentinel("EOF");
const base::Error kErrBodyClosed = base::Error::Sentinel("read on closed response body");

base::Result<size_t> StringBody::Read(char* buf, size_t n) {
  base::MutexLock lock(mu_);
  if (closed_) return kErrBodyClosed;
  // pos_ never exceeds the size, so the subtraction can't wrap. Once everything is read, k is 0,
  // which tells the caller the body has ended.
  const size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

base::Error StringBody::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  return base::Error();
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return true;
  }
  return false;
}

void Discard(Body& body, size_t limit) {
  char buf[16384];
  while (limit > 0) {
    auto n = body.Read(buf, std::min(limit, sizeof buf));
    if (!n.ok() || *n == 0) return;
    limit -= *n;
  }
}

// Stopping at limit looks the same as reaching the end, and a failed read drops the bytes gathered
// so far.
base::Result<std::string> ReadUpTo(Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = body.Read(buf, std::min(limit - out.size(), sizeof buf));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace dovevav::transport
