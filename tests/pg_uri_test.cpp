// What the board reads from a PostgreSQL URI, in process: the servers it
// tries itself, the settings it passes on, the kind of server it asks for,
// and what of a URI the log may show.
#include "pg_uri.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvel::board {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

TEST(PostgresUri, EachHostIsAServerWithItsOwnPortOrTheOneForAll) {
  const struct {
    const char* uri;
    std::vector<Server> servers;
  } cases[] = {
      {"postgresql://board@db1,db2:5433,db3/quorvel",
       {{"db1", "", ""}, {"db2", "", "5433"}, {"db3", "", ""}}},
      {"postgresql:///quorvel?host=/run/a,/run/b&port=5432",
       {{"/run/a", "", "5432"}, {"/run/b", "", "5432"}}},
      {"postgresql:///quorvel?host=127.0.0.1,/run/b&port=6000,5432",
       {{"127.0.0.1", "", "6000"}, {"/run/b", "", "5432"}}},
      {"postgresql:///quorvel?hostaddr=192.0.2.11,192.0.2.12",
       {{"", "192.0.2.11", ""}, {"", "192.0.2.12", ""}}},
      {"postgresql:///quorvel", {{"", "", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parts_of(c.uri).servers, c.servers) << c.uri;
  }
}

TEST(PostgresUri, SettingsBesidesTheServersArePassedOn) {
  const UriParts parts =
      parts_of("postgresql://board@db1,db2/quorvel?target_session_attrs=any&application_name=mine");
  EXPECT_THAT(parts.settings, Contains(Pair("dbname", "quorvel")));
  EXPECT_THAT(parts.settings, Contains(Pair("user", "board")));
  EXPECT_THAT(parts.settings, Contains(Pair("application_name", "mine")));
  for (const char* own : {"host", "hostaddr", "port", "target_session_attrs"}) {
    EXPECT_THAT(parts.settings, Not(Contains(Pair(own, ::testing::_)))) << own;
  }
  EXPECT_EQ(parts.session_attributes, "any");
}

TEST(PostgresUri, TargetSessionAttrsNameTheServerWanted) {
  const struct {
    const char* attributes;
    Wanted wanted;
  } cases[] = {
      {"read-write", Wanted::primary},
      {"primary", Wanted::primary},
      {"read-only", Wanted::standby},
      {"standby", Wanted::standby},
      {"prefer-standby", Wanted::prefer_standby},
      {"any", Wanted::any},
      {"", Wanted::prefer_standby},
      {"sideways", Wanted::prefer_standby},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wanted_by(c.attributes, Wanted::prefer_standby), c.wanted) << c.attributes;
  }
}

TEST(PostgresUri, AMalformedUriIsRefusedWithoutQuotingIt) {
  const std::string secret = "hunter2-secret";
  const std::string uri = "postgresql://board:" + secret + "%ZZ@db1/quorvel";
  try {
    parts_of(uri);
    ADD_FAILURE() << "parsed " << uri;
  } catch (const std::runtime_error& refused) {
    EXPECT_THAT(refused.what(), Not(HasSubstr(secret)));
  }
  try {
    describe(uri);
    ADD_FAILURE() << "described " << uri;
  } catch (const std::runtime_error& refused) {
    EXPECT_THAT(refused.what(), HasSubstr("postgresql://board:***@db1/quorvel"));
    EXPECT_THAT(refused.what(), Not(HasSubstr(secret)));
  }
}

TEST(PostgresUri, TheLogNamesEveryHostAndNoPassword) {
  EXPECT_EQ(describe("postgresql://board:pw@db1,db2:5433/quorvel"),
            "PostgreSQL database quorvel on db1, db2 port 5433");
  EXPECT_EQ(describe("postgresql:///quorvel?host=/run/a&port=5432"),
            "PostgreSQL database quorvel on /run/a port 5432");
  EXPECT_EQ(describe("postgresql://"), "PostgreSQL database (default) on the local socket");
  EXPECT_EQ(masked("postgresql://board@db1/quorvel?password=pw&port=5"),
            "postgresql://board@db1/quorvel?password=***&port=5");
  EXPECT_EQ(Server({"", "192.0.2.11", "5432"}).name(), "192.0.2.11 port 5432");
  EXPECT_EQ(Server({"", "", ""}).name(), "the local socket");
}

}  // namespace
}  // namespace quorvel::board
