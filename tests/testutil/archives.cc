/*
 * Builds tar streams in memory from a list of entries, compresses them, and reads such bytes back
 * into the same entry type. Tar passes the entries one by one through a libarchive writer whose
 * callback appends to a string, and splices raw header blocks into that string where the writer
 * has no support. The gzip variants only wrap Tar's result, and Read is the inverse, giving all
 * entries or none. Calls share no state.
 */
#include "tests/testutil/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dovevav::testutil::tar {

Entry File(std::string name, std::string body, int mode) {
  return {Entry::kFile, std::move(name), std::move(body), mode};
}
Entry Dir(std::string name, int mode) { return {Entry::kDir, std::move(name), "", mode}; }
Entry Symlink(std::string name, std::string target) {
  return {Entry::kSymlink, std::move(name), std::move(target), 0777};
}
Entry Special(Entry::Kind kind, std::string name) { return {kind, std::move(name), "", 0644}; }
Entry Hardlink(std::string name, std::string target) {
  return {Entry::kHardlink, std::move(name), std::move(target), 0644};
}

std::string RawHeader(const std::string& name, char type, uint64_t size, int mode) {
  std::string h(512, '\0');
  // A name over 100 bytes is cut to the width of the field. One of exactly 100 bytes fills it with
  // no terminating NUL, which the format allows.
  std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  // Seven octal digits and the NUL from snprintf fill the 8-byte field: 0644 becomes "0000644".
  std::snprintf(&h[100], 8, "%07o", mode);
  std::snprintf(&h[108], 8, "%07o", 0);
  std::snprintf(&h[116], 8, "%07o", 0);
  std::snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(&h[136], 12, "%011o", 0);
  h[156] = type;
  // Six bytes, because the magic includes the literal's NUL. The version after it is two digits
  // without one.
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  // The checksum is defined with its own field read as eight spaces, so this comes after the other
  // fields are set and before the sum.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // The sum is at most 512 * 255 = 130560, octal 377000, so six digits are enough.
  std::snprintf(&h[148], 8, "%06o", sum);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

// The outer modulo turns a full block into no padding: size 52 gives 460 bytes, sizes 0 and 512
// give none.
std::string Pad(uint64_t size) { return std::string((512 - size % 512) % 512, '\0'); }

std::string Tar(const std::vector<Entry>& entries, bool ustar) {
  std::string out;
  archive* a = archive_write_new();
  if (ustar) {
    archive_write_set_format_ustar(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  // Zero turns off output blocking. The global header below is appended to `out` directly and
  // would otherwise overtake entries still held in the writer's buffer.
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  archive_entry* e = archive_entry_new();
  for (const auto& en : entries) {
    if (en.kind == Entry::kGlobalHeader) {
      // A pax record starts with its own total length: "52 " is 3 bytes, "comment=" 8, the value
      // 40 and the newline 1.
      const std::string body = "52 comment=0123456789abcdef0123456789abcdef01234567\n";
      out += RawHeader("pax_global_header", 'g', body.size()) + body + Pad(body.size());
      continue;
    }
    // One entry object serves the whole loop. Without the clear, a link target or size would carry
    // over to the next entry.
    archive_entry_clear(e);
    archive_entry_copy_pathname(e, en.name.c_str());
    archive_entry_set_perm(e, en.mode);
    switch (en.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size is stored in the header, which goes out before the data, so it must be known
        // here.
        archive_entry_set_size(e, static_cast<la_int64_t>(en.body.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_copy_symlink(e, en.body.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_copy_hardlink(e, en.body.c_str());
        break;
      case Entry::kFifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
      case Entry::kCharDev:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdevmajor(e, 1);
        archive_entry_set_rdevminor(e, 3);
        break;
      default:
        break;
    }
    // ARCHIVE_WARN is negative and real failures lie below it, so a warning still counts as
    // written.
    if (archive_write_header(a, e) < ARCHIVE_WARN) std::abort();
    if (en.kind == Entry::kFile && !en.body.empty()) {
      archive_write_data(a, en.body.data(), en.body.size());
    }
  }
  archive_entry_free(e);
  // Closing writes the end-of-archive blocks through the callback, so `out` is complete only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string TarOfFiles(const std::map<std::string, std::string>& files) {
  std::vector<Entry> entries;
  for (const auto& [path, content] : files) entries.push_back(File(path, content));
  return Tar(entries);
}

std::string Gzip(const std::string& data, int level) {
  z_stream zs{};
  // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one.
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // All input and a buffer of at least deflateBound bytes are supplied at once, so a single call
  // has to finish the stream.
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string TarGz(const std::vector<Entry>& entries, bool ustar) {
  return Gzip(Tar(entries, ustar));
}

std::string TarGzOfFiles(const std::map<std::string, std::string>& files) {
  return Gzip(TarOfFiles(files));
}

std::optional<std::vector<Entry>> Read(const std::string& bytes) {
  archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_tar(a);
  std::optional<std::vector<Entry>> out;
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    out.emplace();
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
      Entry en;
      en.name = archive_entry_pathname(e);
      en.mode = static_cast<int>(archive_entry_perm(e));
      // A hard link is told by its target, not by a type of its own, so this test precedes the
      // type tests.
      if (archive_entry_hardlink(e) != nullptr) {
        en.kind = Entry::kHardlink;
        en.body = archive_entry_hardlink(e);
      } else if (archive_entry_filetype(e) == AE_IFREG) {
        char buf[16 * 1024];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
          en.body.append(buf, static_cast<size_t>(n));
        }
        // Leaves `rc` at ARCHIVE_OK, which is not ARCHIVE_EOF, so the check after the loop
        // discards the result.
        if (n < 0) break;
      } else if (archive_entry_filetype(e) == AE_IFDIR) {
        en.kind = Entry::kDir;
        if (!en.name.empty() && en.name.back() == '/') en.name.pop_back();
      } else if (archive_entry_filetype(e) == AE_IFLNK) {
        en.kind = Entry::kSymlink;
        en.body = archive_entry_symlink(e);
      } else if (archive_entry_filetype(e) == AE_IFIFO) {
        en.kind = Entry::kFifo;
      } else if (archive_entry_filetype(e) == AE_IFCHR) {
        en.kind = Entry::kCharDev;
      } else {
        continue;
      }
      out->push_back(std::move(en));
    }
    // Any end other than a clean end of archive, even a warning, drops the entries read so far.
    if (rc != ARCHIVE_EOF) out.reset();
  }
  archive_read_free(a);
  return out;
}

}  // namespace dovevav::testutil::tar
