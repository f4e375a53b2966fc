// Splits a byte stream into lines. A line ends at "\n"; one "\r" directly before it is
// dropped; a last line without "\n" at the end of the input is delivered too. The buffer
// starts small and doubles up to a maximum, so memory follows the longest line seen, never
// the length of the stream; a line that does not fit (with its line feed) fails the scan.
//
// Not thread-safe: one reader.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/result.h"

namespace dovevav::transport {

// Scan's failure for a line longer than the buffer may grow.
extern const base::Error kErrLineTooLong;  // "token too long"

class LineScanner {
 public:
  // Reads up to n bytes into buf: 0 at the end of the input.
  using ReadFunc = std::function<base::Result<size_t>(char* buf, size_t n)>;

  static constexpr size_t kInitialBuffer = size_t{64} * 1024;
  static constexpr size_t kMaxBuffer = size_t{4} * 1024 * 1024;

  explicit LineScanner(ReadFunc read, size_t initial = kInitialBuffer, size_t max = kMaxBuffer);

  // Advances to the next line; false at the end of the input or after a failure (see Err).
  bool Scan();
  // The current line without its terminator; valid until the next Scan.
  std::string_view Line() const { return line_; }
  // The failure that stopped scanning; nil after a clean end. Sticky.
  base::Error Err() const { return err_; }
  // Bytes currently allocated for the buffer.
  size_t BufferCapacity() const { return cap_; }

 private:
  ReadFunc read_;
  const size_t max_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t start_ = 0;     // first unconsumed byte
  size_t end_ = 0;       // one past the last byte read
  size_t searched_ = 0;  // bytes after start_ already known to hold no "\n"
  bool eof_ = false;
  bool done_ = false;
  base::Error err_;
  std::string_view line_;
};

}  // namespace dovevav::transport
