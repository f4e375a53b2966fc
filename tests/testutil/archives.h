// Tar archives for tests, written and read in memory with libarchive (gzip with zlib): build
// contexts, source tarballs, root file systems, and the odd hand-made header block for the
// cases a writer refuses to produce.
//
// Writers abort on a libarchive failure (a test fixture cannot go on without its archive).
// Thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dovevav::testutil::tar {

struct Entry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo, kCharDev, kGlobalHeader };
  Kind kind = kFile;
  std::string name;
  std::string body;  // file content, or the link target
  int mode = 0644;
};

Entry File(std::string name, std::string body, int mode = 0644);
Entry Dir(std::string name, int mode = 0755);
Entry Symlink(std::string name, std::string target);
Entry Special(Entry::Kind kind, std::string name = "");
Entry Hardlink(std::string name, std::string target);

// A 512-byte ustar header block with a valid checksum.
std::string RawHeader(const std::string& name, char type, uint64_t size, int mode = 0644);
// Zero padding of a tar entry of `size` bytes up to the next block.
std::string Pad(uint64_t size);

// A tar stream of the entries (pax where a name needs it, ustar otherwise). A global
// extended header, when asked for, is written raw since libarchive's writer cannot.
std::string Tar(const std::vector<Entry>& entries, bool ustar = false);
// Regular files (path -> content, mode 0644), in path order.
std::string TarOfFiles(const std::map<std::string, std::string>& files);
// One gzip member.
std::string Gzip(const std::string& data, int level = 6);
std::string TarGz(const std::vector<Entry>& entries, bool ustar = false);
std::string TarGzOfFiles(const std::map<std::string, std::string>& files);

// The entries of a tar stream, plain or compressed (any filter libarchive reads): files with
// their content, directories, links with their targets, fifos and character devices; other
// kinds are skipped. Directory names lose a trailing "/". Nothing when the bytes are not a
// readable archive.
std::optional<std::vector<Entry>> Read(const std::string& archive);

}  // namespace dovevav::testutil::tar
