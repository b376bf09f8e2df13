#pragma once
// A hosting user with an account and a session on the user listener; sites without
// application settings; what a development helper received of one verb.
#include "user_fixture.hpp"

#include <string>
#include <vector>

namespace usertest {

class OneAccount : public UserFixture {
 protected:
  uuid me{}, account{};
  As session;

  void SetUp() override {
    UserFixture::SetUp();
    if (HasFatalFailure()) return;
    serve();
    me = add_user();
    account = make_account(me);
    session = user_session(me);
  }
  uuid site(const uuid& owner, const std::string& app_type = "php") {
    const uuid id = random_id();
    exec("INSERT INTO sites (id, account_id, slug, app_type, document_root, status, app_status) VALUES ('" + text(id) +
         "', '" + text(owner) + "', 's" + text(id).substr(0, 8) + "', '" + app_type +
         "', '/home/u/s', 'active', 'stopped')");
    return id;
  }
  template <class T>
  static std::vector<T> received(const dev_helper::DevHelper& h) {
    std::vector<T> out;
    for (const auto& r : h.received())
      if (const auto* v = r.request.get_if<T>()) out.push_back(*v);
    return out;
  }
};

}  // namespace usertest
