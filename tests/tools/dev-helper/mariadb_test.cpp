// The statements of the stand-in's MariaDB backend: names cannot leave their quotes, and a
// grant's database has its wildcards escaped.
#include "dev_helper/mariadb.hpp"
#include "helper_client/refusal.hpp"

#include <gtest/gtest.h>

namespace {

namespace hc = helper_client;
namespace m = dev_helper::mariadb;

TEST(MariadbStatements, NamesAndTextsStayQuoted) {
  EXPECT_EQ(m::identifier("shop"), "`shop`");
  EXPECT_EQ(m::identifier("a`; DROP DATABASE x; --"), "`a``; DROP DATABASE x; --`");
  EXPECT_EQ(m::literal("it's"), "'it\\'s'");
  EXPECT_EQ(m::literal("a\\' OR 1=1 -- "), "'a\\\\\\' OR 1=1 -- '");
  EXPECT_EQ(m::grant_database("a_b%c\\d"), "`a\\_b\\%c\\\\d`");
  EXPECT_EQ(m::account("u'x", "10.0.0.1"), "'u\\'x'@'10.0.0.1'");
}

TEST(MariadbStatements, EachVerbIsItsStatement) {
  struct Case {
    hc::Request request;
    std::string sql;
  };
  const Case cases[] = {
      {hc::req::MariadbCreateUser{"app", "localhost", std::string("*AB")},
       "CREATE USER 'app'@'localhost' IDENTIFIED BY PASSWORD '*AB';\n"},
      {hc::req::MariadbSetPassword{"app", "192.0.2.1", std::string("*CD")},
       "ALTER USER 'app'@'192.0.2.1' IDENTIFIED BY PASSWORD '*CD';\n"},
      {hc::req::MariadbDropUser{"app", "localhost"}, "DROP USER IF EXISTS 'app'@'localhost';\n"},
      {hc::req::MariadbGrant{"app", "localhost", "shop_1",
                             {hc::MariadbPrivilege::Select, hc::MariadbPrivilege::CreateTmpTables}},
       "GRANT SELECT, CREATE TEMPORARY TABLES ON `shop\\_1`.* TO 'app'@'localhost';\n"},
      {hc::req::Ping{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(m::statement(c.request), c.sql);
  }
  // A name is created only while it carries no privilege, and dropped with every privilege on
  // it, under either form a grant may have stored it in.
  const auto create = m::statement(hc::req::MariadbCreateDb{"shop_1"});
  EXPECT_TRUE(create.ends_with("CREATE DATABASE `shop_1`;\n")) << create;
  EXPECT_NE(create.find("EXISTS (SELECT 1 FROM mysql.db WHERE Db IN ('shop\\\\_1', 'shop_1'))"), std::string::npos)
      << create;
  EXPECT_NE(create.find("SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'database shop_1 still carries privileges'"),
            std::string::npos)
      << create;
  const auto drop = m::statement(hc::req::MariadbDeleteDb{"shop_1"});
  for (const std::string table : {"mysql.db", "mysql.tables_priv", "mysql.columns_priv", "mysql.procs_priv"}) {
    EXPECT_NE(drop.find("DELETE FROM " + table + " WHERE Db IN ('shop\\\\_1', 'shop_1');\n"), std::string::npos)
        << drop;
  }
  EXPECT_TRUE(drop.ends_with("FLUSH PRIVILEGES;\nDROP DATABASE IF EXISTS `shop_1`;\n")) << drop;
  const auto revoke = m::statement(hc::req::MariadbRevoke{"app", "localhost", "shop_1"});
  EXPECT_NE(revoke.find("REVOKE ALL PRIVILEGES ON `shop\\_1`.* FROM 'app'@'localhost'"), std::string::npos) << revoke;
}

// A network is the server's address/netmask form, with its host bits gone; an IPv6 network has
// no form there and is refused before any statement runs.
TEST(MariadbStatements, ClientHostsInTheServersForm) {
  struct Case {
    std::string host;
    std::optional<std::string> server;
  };
  const Case cases[] = {
      {"localhost", "localhost"},
      {"203.0.113.7", "203.0.113.7"},
      {"198.51.100.0/24", "198.51.100.0/255.255.255.0"},
      {"198.51.100.7/24", "198.51.100.0/255.255.255.0"},
      {"10.1.2.3/8", "10.0.0.0/255.0.0.0"},
      {"192.0.2.9/32", "192.0.2.9/255.255.255.255"},
      {"192.0.2.9/31", "192.0.2.8/255.255.255.254"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:db8::1/128", "2001:db8::1"},
      {"2001:db8::/48", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(m::server_host(c.host), c.server);
  }
  EXPECT_EQ(m::account("app", "198.51.100.7/24"), "'app'@'198.51.100.0/255.255.255.0'");
  EXPECT_EQ(m::refused(hc::req::MariadbCreateUser{"app", "2001:db8::/48", std::string("*AB")}),
            "the server has no form for the client host 2001:db8::/48");
  EXPECT_EQ(m::refused(hc::req::MariadbGrant{"app", "198.51.100.0/24", "shop", {}}), "");
  EXPECT_EQ(m::refused(hc::req::MariadbCreateDb{"shop"}), "");
}

// What the client's error number in a failure says, as the helper's refusal code: something that
// exists already, a server it could not reach, or the code it would give anyway.
TEST(MariadbStatements, FailuresTellTheirCodeByTheErrorNumber) {
  const struct {
    const char* failure;
    std::int32_t code;
  } cases[] = {
      {"ERROR 1007 (HY000) at line 1: Can't create database 'shop'; database exists", hc::refusal::entry_exists},
      {"ERROR 1396 (HY000) at line 1: Operation CREATE USER failed for 'app'@'localhost'", hc::refusal::entry_exists},
      {"ERROR 2002 (HY000): Can't connect to local server through socket '/run/x.sock' (2)",
       hc::refusal::service_unreachable},
      {"ERROR 2013 (HY000) at line 1: Lost connection to server during query", hc::refusal::service_unreachable},
      {"ERROR 1044 (42000) at line 1: Access denied for user", -32000},
      {"mariadb: No such file or directory", -32000},
      {"ERROR x", -32000},
  };
  for (const auto& c : cases) EXPECT_EQ(m::failure_code(c.failure, -32000), c.code) << c.failure;
}

}  // namespace
