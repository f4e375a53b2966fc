/*
 * Pins the names given to containers, images and volumes, and the checks on names, hosts, paths
 * and URLs that come from outside. Builders such as AppContainerName are tested against literal
 * text, and their output is then fed to ContainerRole and ApplicationIDFromContainer, so building
 * and recognising must stay in step. The limits are tested on both sides, with the longest
 * accepted value next to one a single character longer.
 */
#include "internal/protocol/names.h"

#include <gtest/gtest.h>

#include <string>

namespace dovevav::protocol {
namespace {

// Objects at namespace scope in one source file are initialised from top to bottom, so this one
// must stay above the two that are built from it.
const std::string kBody = "01HZX3K7Q8M9N0P1R2S3T4V5W6";  // 26 Crockford characters
const std::string kApp = "app_" + kBody;
const std::string kDb = "db_" + kBody;

TEST(NamesTest, NamingScheme) {
  EXPECT_EQ(AppContainerName(kApp, kColorB, 2), "app-" + kApp + "-b-2");
  EXPECT_EQ(ComposeProjectName(kApp, kColorA), "app-" + kApp + "-a");
  EXPECT_EQ(PostgresContainerName(kDb), "postgres-" + kDb);
  // The id is lower-cased because Docker does not accept capitals in a repository name. The tag
  // may contain them and keeps its case, as dep_X shows.
  EXPECT_EQ(ImageRef(kApp, "dep_X"), "hx-local/app_01hzx3k7q8m9n0p1r2s3t4v5w6:dep_X");
  EXPECT_EQ(AppVolumePath("/var/lib/do-vevav/data", kApp, "uploads"),
            "/var/lib/do-vevav/data/volumes/" + kApp + "/uploads");
}

TEST(NamesTest, ContainerRoleAndValidName) {
  struct Case {
    std::string name;
    std::string_view role;
  };
  // An application name needs the id, a colour of a or b and a closing number, with further
  // segments allowed in between. Bare words such as caddy and minio are accepted, and so are
  // numbered ones, but caddy-x is not.
  const Case cases[] = {
      {AppContainerName(kApp, kColorA, 1), kRoleApplication},
      {"app-" + kApp + "-b-web_1-12", kRoleApplication},           // extra segment
      {"app-" + kApp + "-c-1", kRoleUnknown},                      // no such colour
      {"app-" + kApp + "-a", kRoleUnknown},                        // no index
      {"app-app_" + std::string(26, 'a') + "-a-1", kRoleUnknown},  // lower-case body
      {"app-" + kApp + "-a-1\n", kRoleUnknown},
      {PostgresContainerName(kDb), kRolePostgres},
      {PostgresContainerName(kDb) + "-3", kRolePostgres},
      {"postgres-db_", kRoleUnknown},
      {"minio", kRoleStorage},
      {"storage-files-1", kRoleStorage},
      {"minio-2", kRoleStorage},
      {"caddy", kRoleProxy},
      {"caddy-2", kRoleProxy},
      {"caddy-x", kRoleUnknown},
      {"web-1", kRoleUnknown},
      {"", kRoleUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainerRole(c.name), c.role) << c.name;
    // For the names in this table, being valid and having a known role amount to the same thing.
    // That stops holding for very long names, which are tested separately below.
    EXPECT_EQ(ValidContainerName(c.name), c.role != kRoleUnknown) << c.name;
  }
  // A storage name with a long segment passes the pattern only up to 31 characters.
  EXPECT_TRUE(ValidContainerName("storage-" + std::string(31, 'x')));
  EXPECT_FALSE(ValidContainerName("storage-" + std::string(32, 'x')));
  // Over 128 bytes is refused even when a pattern matches.
  EXPECT_EQ(ContainerRole("caddy-" + std::string(130, '1')), kRoleProxy);
  // The name has 136 bytes. ContainerRole goes by the pattern alone, so a known role does not mean
  // that the name is valid.
  EXPECT_FALSE(ValidContainerName("caddy-" + std::string(130, '1')));
}

TEST(NamesTest, ApplicationIDFromContainer) {
  EXPECT_EQ(ApplicationIDFromContainer(AppContainerName(kApp, kColorB, 3)), kApp);
  EXPECT_EQ(ApplicationIDFromContainer("app-" + kApp + "-a-seg-1"), kApp);
  EXPECT_EQ(ApplicationIDFromContainer("caddy"), "");
  EXPECT_EQ(ApplicationIDFromContainer(PostgresContainerName(kDb)), "");
  // The id alone is not enough: without colour and number the name does not count as an
  // application container, and the result is empty.
  EXPECT_EQ(ApplicationIDFromContainer("app-" + kApp), "");
}

TEST(NamesTest, ValidHostname) {
  // At least one dot is needed, letters may be of either case, and labels made of digits are
  // accepted.
  for (const char* ok : {"example.com", "Example.COM", "a.b.c", "x-1.example.io", "1.2"}) {
    EXPECT_TRUE(ValidHostname(ok)) << ok;
  }
  // Besides bad labels, the list has things that often surround a host in other settings: a port,
  // a user, a path, a wildcard, a final dot and braces.
  for (const char* bad :
       {"", "localhost", "*.example.com", "example.com.", ".example.com", "-a.example.com",
        "a-.example.com", "a..b", "example.com:443", "user@example.com", "example.com/x",
        "{host}.example.com", "exa mple.com", "ex_ample.com", "exa\"mple.com"}) {
    EXPECT_FALSE(ValidHostname(bad)) << bad;
  }
  EXPECT_TRUE(ValidHostname(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(ValidHostname(std::string(64, 'a') + ".com"));
  std::string long_name;
  while (long_name.size() < 250) long_name += "abcdefghi.";
  // The loop adds ten characters at a time and ends at exactly 250. The labels are short, so the
  // total length alone decides here.
  EXPECT_TRUE(ValidHostname(long_name + "com"));    // 253 bytes
  EXPECT_FALSE(ValidHostname(long_name + "comx"));  // 254 bytes
}

TEST(NamesTest, ValidEnvKey) {
  for (const char* ok : {"A", "_", "DATABASE_URL", "X1", "LD_PRELOADX"}) {
    EXPECT_TRUE(ValidEnvKey(ok)) << ok;
  }
  // PATH and the names after it have a valid form but are reserved. The reserved names are
  // compared whole, which is why LD_PRELOADX passes above.
  for (const char* bad : {"", "1A", "lower", "A-B", "A B", "PATH", "LD_PRELOAD", "LD_LIBRARY_PATH",
                          "DOCKER_HOST", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"}) {
    EXPECT_FALSE(ValidEnvKey(bad)) << bad;
  }
  EXPECT_TRUE(ValidEnvKey(std::string(128, 'A')));
  EXPECT_FALSE(ValidEnvKey(std::string(129, 'A')));
}

TEST(NamesTest, ValidMountPath) {
  for (const char* ok :
       {"/data", "/data/app", "/var/lib/harbrix", "/var/lib/harbrix/x/y", "/data/./x"}) {
    EXPECT_TRUE(ValidMountPath(ok)) << ok;
  }
  // The allowed roots match on whole path segments, so /database and /var/lib/harbrixx are
  // refused. A .. segment is refused even at the end, while a single dot is accepted. Colons and
  // commas separate fields in Docker's mount options and may not appear.
  for (const char* bad : {"", "data", "/", "/database", "/data/../etc", "/data/..", "/var/lib",
                          "/var/lib/harbrixx", "/etc", "/data:rshared", "/data/x:Z", "/data/a,b"}) {
    EXPECT_FALSE(ValidMountPath(bad)) << bad;
  }
  EXPECT_TRUE(ValidMountPath("/data/" + std::string(250, 'x')));   // 256 bytes
  EXPECT_FALSE(ValidMountPath("/data/" + std::string(251, 'x')));  // 257 bytes
}

TEST(NamesTest, ValidVolumeName) {
  // The first character must be a lower-case letter or a digit; underscore and hyphen may follow
  // it, but a dot or slash may not.
  for (const char* ok : {"a", "0", "uploads", "my_vol-2"}) EXPECT_TRUE(ValidVolumeName(ok)) << ok;
  for (const char* bad : {"", "_a", "-a", "Upper", "a/b", "a.b"}) {
    EXPECT_FALSE(ValidVolumeName(bad)) << bad;
  }
  EXPECT_TRUE(ValidVolumeName(std::string(63, 'v')));
  EXPECT_FALSE(ValidVolumeName(std::string(64, 'v')));
}

// The test build pins the allow-list to api.github.com, codeload.github.com and
// releases.harbrix.dev (tests/protocol/CMakeLists.txt).
TEST(NamesTest, ValidFetchURL) {
  // The host is compared without regard to case and ends at a port, query or fragment as well as
  // at a slash. Port 443 may be written out.
  for (const char* ok :
       {"https://codeload.github.com/o/r/tar.gz/abc", "https://API.GITHUB.COM/repos/x",
        "https://api.github.com:443/repos/x", "https://releases.harbrix.dev?x=1",
        "https://api.github.com#frag", "https://api.github.com"}) {
    EXPECT_TRUE(ValidFetchURL(ok)) << ok;
  }
  // The scheme must be lower-case https. The host has to equal an allowed name as a whole: a
  // listed name in the path, before an @ or as the start of a longer host does not count.
  for (const char* bad : {"", "https://", "http://api.github.com/x", "HTTPS://api.github.com/x",
                          "https://user:pw@api.github.com/x", "https://api.github.com@evil.test/x",
                          "https://evil.test/api.github.com", "https://api.github.com.evil.test/",
                          "https://:443/x", "ftp://api.github.com"}) {
    EXPECT_FALSE(ValidFetchURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace dovevav::protocol
