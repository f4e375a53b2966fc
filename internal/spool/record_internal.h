// The segment reader with its window size as a parameter, so that the package's tests and
// the fuzz target can make records cross window boundaries with small inputs. The spool
// uses ForEachRecordIn.
//
// Thread-safe (pure function).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "internal/spool/record.h"

namespace dovevav::spool::internal {

// The bytes ForEachRecordIn reads at a time (more for a record that does not fit).
inline constexpr size_t kReadWindow = size_t{1} << 20;

// ForEachRecordIn, reading `window` bytes at a time (at least 1).
ReadResult ForEachRecordIn(fsutil::RandomAccessFile& file, const std::string& path,
                           const std::function<void(const RecordInfo&)>& fn, size_t window);

}  // namespace dovevav::spool::internal
