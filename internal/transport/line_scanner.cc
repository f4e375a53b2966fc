/*
 * Cuts lines out of the bytes a read callback delivers, using one growable buffer. Scan searches
 * what is already buffered and calls the callback only when no line feed is left there, so one
 * read can serve several lines. The returned view points into the buffer, which the next Scan may
 * shift or replace.
 */
#include "internal/transport/line_scanner.h"

#include <algorithm>
#include <cstring>

namespace dovevav::transport {

const base::Error kErrLineTooLong = base::Error::Sentinel("token too long");

LineScanner::LineScanner(ReadFunc read, size_t initial, size_t max)
    : read_(std::move(read)),
      max_(std::max(max, size_t{1})),
      buf_(new char[std::min(std::max(initial, size_t{1}), max_)]),
      cap_(std::min(std::max(initial, size_t{1}), max_)) {}

bool LineScanner::Scan() {
  line_ = {};
  if (done_) return false;
  for (;;) {
    const char* base = buf_.get();
    const size_t from = start_ + searched_;
    if (const void* nl = std::memchr(base + from, '\n', end_ - from)) {
      const size_t pos = static_cast<const char*>(nl) - base;
      size_t len = pos - start_;
      if (len > 0 && base[start_ + len - 1] == '\r') --len;
      line_ = std::string_view(base + start_, len);
      start_ = pos + 1;
      searched_ = 0;
      return true;
    }
    // The next search resumes here: after 10 bytes without a line feed it starts at start_ + 10
    // instead of rescanning them.
    searched_ = end_ - start_;
    // Tested after the search, so complete lines read before a failure still come out; the
    // unfinished tail is then dropped.
    if (eof_ || err_) {
      done_ = true;
      if (end_ > start_ && !err_) {
        size_t len = end_ - start_;
        if (base[start_ + len - 1] == '\r') --len;
        line_ = std::string_view(base + start_, len);
        start_ = end_;
        return true;
      }
      return false;
    }
    // Make room: move the partial line to the front, or grow when it fills the buffer.
    if (start_ > 0) {
      std::memmove(buf_.get(), base + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // A full buffer must grow first: a read of 0 bytes would return 0 and pass for the end of the
    // input.
    if (end_ == cap_) {
      if (cap_ >= max_) {
        err_ = kErrLineTooLong;
        done_ = true;
        return false;
      }
      const size_t grown = std::min(cap_ * 2, max_);
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ = grown;
    }
    auto n = read_(buf_.get() + end_, cap_ - end_);
    if (!n.ok()) {
      err_ = n.error();
    } else if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace dovevav::transport
