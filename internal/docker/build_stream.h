// The reader of an image build's progress stream: one JSON record per line, fed in whatever
// pieces the connection delivers. It keeps the end of the build log (the "stream" texts: the
// last 64 KiB once the stream has finished), the last image id announced in "aux" and the last
// error the engine reported. Lines that are not build records are skipped; a line longer than the
// line limit ends the read with kErrLineTooLong, so a broken engine cannot make the agent buffer
// without bound.
//
// Not thread-safe: one reader per build.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/docker/records.h"

namespace dovevav::docker {

// A stream line longer than BuildStreamReader::kMaxLine ("token too long").
extern const base::Error kErrLineTooLong;

class BuildStreamReader {
 public:
  // A line and its line feed fit in this many bytes.
  static constexpr size_t kMaxLine = 1 << 20;
  // After Finish the log holds at most its last this many bytes (while the stream is read,
  // at most twice this plus one line).
  static constexpr size_t kLogCap = size_t{64} * 1024;

  // Consumes the next bytes of the stream. Fails (and keeps failing) once a line is too long.
  base::Error Feed(std::string_view data);
  // The stream ended: a last line without a line feed is taken too, and the log is cut to
  // its last kLogCap bytes.
  base::Error Finish();

  const BuildResult& Result() const { return result_; }
  // The engine's last reported error ("" when the build succeeded).
  const std::string& BuildError() const { return build_error_; }

 private:
  void Line(std::string_view line);
  void TrimLog();

  std::string pending_;  // bytes of a line not yet terminated
  base::Error err_;
  BuildResult result_;
  std::string build_error_;
};

}  // namespace dovevav::docker
