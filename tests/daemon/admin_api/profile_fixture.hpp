#pragma once
// The profile routes on both listeners: the admin fixture with the passkey service (built as
// start-up builds it, its challenges in the test Redis), a master key for the sealed TOTP
// secrets, and requests to either tree.
#include "../../libs/auth/soft_authenticator.hpp"
#include "admin_fixture.hpp"

#include <boost/json/object.hpp>

#include <string>

namespace admintest {

enum class Tree { User, Admin };
inline const char* tree_name(Tree t) { return t == Tree::User ? "user tree" : "admin tree"; }

inline constexpr std::string_view kRpId = "panel.example.test";
inline constexpr std::string_view kOrigin = "https://panel.example.test";

class ProfileFixture : public AdminFixture {
 protected:
  void SetUp() override;

  // A session of `user` on the listener of `tree`.
  As session_on(Tree tree, const uuid& user) { return tree == Tree::User ? user_session(user) : admin_session(user); }

  // `target` below the tree's prefix (/api/user/v1 or /api/admin/v1), on its listener.
  Reply on(Tree tree, const As& who, http::Method method, const std::string& target, std::string body = {},
           std::optional<std::string> content_type = std::string("application/json"));
  Call request_on(Tree tree, const As& who, http::Method method, const std::string& target, std::string body = {},
                  std::optional<std::string> content_type = std::string("application/json"));

  // Stores an Argon2 hash of `password` as the user's password.
  void set_password(const uuid& user, const std::string& password);

  // Registers the authenticator's passkey through the routes; the finish answer.
  Reply register_passkey(Tree tree, const As& who, hv::test::SoftAuthenticator& authn, const std::string& name);
  // The browser's view of a start answer.
  static hv::test::Ceremony ceremony(const boost::json::value& start_answer);
  static std::string finish_body(const boost::json::value& challenge_id, boost::json::value credential,
                                 const std::string& name);
  static std::string json_text(boost::json::object o);
};

}  // namespace admintest
