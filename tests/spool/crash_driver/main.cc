// Appends to a lane until it is killed. The crash test starts this program, kills it with
// SIGKILL at a random moment and then checks the lane on disk.
//
//   spool_crash_driver <lane dir> <seed> [big]
//
// With "big", every record is 1 to 3 MiB, so that segments fill up and roll within one run.
// After each Append that returned success, the exact record bytes are reported on file
// descriptor 3 as a 4-byte big-endian length and the bytes. A report cut short by the kill
// is the one append whose outcome the test cannot know.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "internal/protocol/envelope.h"
#include "internal/protocol/ids.h"
#include "internal/spool/envelope_codec.h"
#include "internal/spool/record.h"
#include "internal/spool/spool.h"

namespace {

using dovevav::spool::Spool;

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: spool_crash_driver <lane dir> <seed> [big]\n");
    return 2;
  }
  dovevav::spool::Policy policy;
  policy.lane = "control";
  policy.dir = argv[1];
  auto spool = Spool::Open(policy, nullptr);
  if (!spool.ok()) {
    std::fprintf(stderr, "%s\n", spool.error().Message().c_str());
    return 1;
  }
  std::mt19937_64 rng(std::strtoull(argv[2], nullptr, 10));
  const bool big = argc == 4 && std::string(argv[3]) == "big";
  const std::string agent = dovevav::protocol::NewID(dovevav::protocol::kPrefixAgent);
  for (uint64_t seq = 0;; ++seq) {
    // Mostly small messages, now and then a large one, so that kills land inside long
    // writes and segments fill up and roll.
    size_t pad = rng() % 2000;
    if (rng() % 16 == 0) pad = 100000 + rng() % 400000;
    if (big) pad = (1 << 20) + rng() % (2 << 20);
    std::string payload = "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"";
    payload.append(pad, static_cast<char>('a' + seq % 26));
    payload += "\"}";
    const auto env =
        dovevav::protocol::NewEnvelopeRaw("agent.event", agent, "", std::move(payload));
    if (auto err = (*spool)->Append(env)) {
      std::fprintf(stderr, "append: %s\n", err.Message().c_str());
      return 1;
    }
    const std::string body = dovevav::spool::EncodeEnvelope(env);
    if (!WriteAll(3, dovevav::spool::RecordHeader(static_cast<uint32_t>(body.size())) + body)) {
      return 1;
    }
  }
}
