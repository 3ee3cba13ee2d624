// Whose rights the session's file work runs with.
#include "agent/host_engine.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace kestro {
namespace {

// A uid that no account on this machine has.
uid_t unused_uid() {
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

TEST(SessionFileIdentity, RootAgentActsAsTheSessionUserAndRefusesAnUnknownOne) {
  auto own = session_file_identity(::geteuid());
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_FALSE(own->has_value()) << "the agent's own user needs no switch";

  if (::geteuid() != 0) {
    // An agent that is not root cannot take anyone else's rights: its own are the limit.
    auto other = session_file_identity(65534);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->has_value());
    return;
  }
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  auto user = session_file_identity(nobody->pw_uid);
  ASSERT_TRUE(user) << user.error().to_string();
  ASSERT_TRUE(user->has_value());
  EXPECT_EQ((*user)->uid, nobody->pw_uid);
  EXPECT_EQ((*user)->gid, nobody->pw_gid);
  EXPECT_EQ((*user)->home, std::filesystem::path(nobody->pw_dir));

  // Without the account the files would be handled as root: the engine must not start.
  auto unknown = session_file_identity(unused_uid());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().to_string().starts_with("the session's user: ")) << unknown.error().to_string();
}

}  // namespace
}  // namespace kestro
