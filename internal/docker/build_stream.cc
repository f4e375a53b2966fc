#include "internal/docker/build_stream.h"

#include <cstring>

namespace dovevav::docker {

const base::Error kErrLineTooLong = base::Error::Sentinel("token too long");

base::Error BuildStreamReader::Feed(std::string_view data) {
  if (err_) return err_;
  while (!data.empty()) {
    const void* nl = std::memchr(data.data(), '\n', data.size());
    if (nl == nullptr) {
      if (pending_.size() + data.size() >= kMaxLine) {
        pending_.clear();
        return err_ = kErrLineTooLong;
      }
      pending_.append(data);
      return base::Error();
    }
    const size_t n = static_cast<const char*>(nl) - data.data();
    if (pending_.size() + n + 1 > kMaxLine) {
      pending_.clear();
      return err_ = kErrLineTooLong;
    }
    if (pending_.empty()) {
      Line(data.substr(0, n));
    } else {
      pending_.append(data.substr(0, n));
      Line(pending_);
      pending_.clear();
    }
    data.remove_prefix(n + 1);
  }
  return base::Error();
}

void BuildStreamReader::TrimLog() {
  if (result_.Log.size() > kLogCap) result_.Log.erase(0, result_.Log.size() - kLogCap);
}

base::Error BuildStreamReader::Finish() {
  if (err_) {
    TrimLog();
    return err_;
  }
  if (!pending_.empty()) {
    Line(pending_);
    pending_.clear();
  }
  TrimLog();
  return base::Error();
}

void BuildStreamReader::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  auto parsed = base::ParseJson(line);
  if (!parsed.ok()) return;
  BuildStreamLine rec;
  if (auto err = FromJson(*parsed, rec)) return;
  // The end of a log says why a build failed, so the log keeps its last bytes; it is cut
  // back only once it has doubled, so that each byte is moved a bounded number of times.
  result_.Log += rec.stream;
  if (result_.Log.size() > 2 * kLogCap) TrimLog();
  if (rec.aux_id && !rec.aux_id->empty()) result_.ImageID = *rec.aux_id;
  if (!rec.error.empty()) {
    build_error_ = rec.error;
  } else if (rec.error_detail_message && !rec.error_detail_message->empty()) {
    build_error_ = *rec.error_detail_message;
  }
}

}  // namespace dovevav::docker
