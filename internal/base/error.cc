/*
 * Builds error chains out of shared immutable nodes and searches them. The factories put text,
 * cause and detail into a new node; Is walks the causes by node identity, while the errno helpers
 * find their code through As.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cstring>

namespace dovevav::base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr}));
}

Error Error::WithCause(std::string text, Error cause) {
  return Error(
      std::make_shared<const Node>(Node{std::move(text), std::move(cause.node_), nullptr}));
}

Error Error::WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::move(cause.node_), std::move(detail)}));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

const ErrorDetail* Error::Detail() const { return node_ ? node_->detail.get() : nullptr; }

bool Is(const Error& err, const Error& target) {
  // The loop stops at nil and so could never match a nil target; only a nil error matches it.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

Error ErrnoError(int code) {
  char buf[256];
  // This is the GNU strerror_r, which may return a static string and leave buf untouched, so the
  // returned pointer is the one to read.
  std::string text = strerror_r(code, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::WithDetail(std::move(text), std::make_shared<ErrnoDetail>(code));
}

bool IsErrno(const Error& err, int code) { return ErrnoOf(err) == code; }

int ErrnoOf(const Error& err) {
  const auto* d = As<ErrnoDetail>(err);
  return d ? d->code() : 0;
}

}  // namespace dovevav::base
