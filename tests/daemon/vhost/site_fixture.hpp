#pragma once
// A fresh database with a hosting account, a pool on it, and helpers to add sites and rows.
#include "daemon/ids.hpp"
#include "pg/pool.hpp"
#include "support/run_co.hpp"
#include "support/services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace vhosttest {

namespace asio = boost::asio;

class SiteDb : public testing::Test {
 protected:
  void SetUp() override {
    conninfo_ = hv::test::fresh_database();
    pool_ = hv::test::run_co(ioc_, [](asio::io_context& ioc, std::string ci) -> asio::awaitable<pg::Pool> {
      auto p = co_await pg::Pool::open(ioc, ci);
      if (!p) throw std::runtime_error(pg::to_string(p.error()));
      co_return std::move(*p);
    }(ioc_, conninfo_));
    account_ = new_id();
  }

  static std::string new_id() { return halvenord::ids::to_string(boost::uuids::random_generator()()); }

  // Runs SQL; the test fails on a server error.
  void sql(const std::string& text) {
    const auto err = hv::test::exec_sql(conninfo_, text);
    ASSERT_EQ(err, "") << text;
  }

  void add_account(const std::string& home, const std::string& os_username = "acct1") {
    // User names and uids are unique: a test with several accounts names them apart.
    sql(fmt::format("INSERT INTO hosting_accounts (id, os_username, os_uid, home_dir) VALUES ('{}', '{}', "
                    "(SELECT COALESCE(MAX(os_uid), 10000) + 1 FROM hosting_accounts), '{}')",
                    account_, os_username, home));
  }

  // A site of the account; returns its id.
  std::string add_site(const std::string& slug, const std::string& app_type, const std::string& php_version_sql = "NULL",
                       const std::string& app_port_sql = "NULL") {
    const auto id = new_id();
    sql(fmt::format("INSERT INTO sites (id, account_id, slug, app_type, php_version, document_root, status, app_port) "
                    "VALUES ('{}', '{}', '{}', '{}', {}, '/home/acct1/sites/{}/public', 'active', {})",
                    id, account_, slug, app_type, php_version_sql, slug, app_port_sql));
    return id;
  }

  template <class T>
  T run(asio::awaitable<T> aw, unsigned threads = 1) {
    return hv::test::run_co(ioc_, std::move(aw), std::chrono::seconds(60), threads);
  }

  asio::io_context ioc_;
  std::string conninfo_;
  pg::Pool pool_;
  std::string account_;
};

}  // namespace vhosttest
