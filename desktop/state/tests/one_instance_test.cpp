// One program per data folder: the second claim asks the first to show its window; one
// that holds the folder but does not answer is waited for, then given up on; a freed folder
// is taken.
#include "desktop/state/one_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "state_test_support.hpp"

namespace kestro::desktop {
namespace {

using namespace std::chrono_literals;

TEST(OneInstance, ASecondClaimHandsOverToTheFirst) {
  testing::TempDir dir;
  auto first = claim_instance(dir.path(), 0ms);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, InstanceClaim::Kind::First);
  ASSERT_TRUE(first->first);

  // Holding the folder, not answering yet (still starting): the second start waits, then
  // gives up without running.
  auto early = claim_instance(dir.path(), 300ms);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->kind, InstanceClaim::Kind::NoAnswer);

  std::atomic<int> shown{0};
  ASSERT_TRUE(first->first->answer([&] { ++shown; }));
  auto second = claim_instance(dir.path(), 10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, InstanceClaim::Kind::HandedOver);
  EXPECT_FALSE(second->first);
  EXPECT_EQ(shown.load(), 1);

  // Ending for a restart: no more answers, and once the folder is free the next one runs.
  first->first->stop_answering();
  EXPECT_EQ(claim_instance(dir.path(), 200ms)->kind, InstanceClaim::Kind::NoAnswer);
  first->first.reset();
  auto next = claim_instance(dir.path(), 0ms);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, InstanceClaim::Kind::First);
  EXPECT_EQ(shown.load(), 1);
}

TEST(OneInstance, EachFolderIsItsOwnProgram) {
  testing::TempDir a;
  testing::TempDir b;
  EXPECT_NE(instance_socket_name(a.path()), instance_socket_name(b.path()));
  EXPECT_EQ(instance_socket_name(a.path()), instance_socket_name(a.path() / "."));
  auto first = claim_instance(a.path(), 0ms);
  auto other = claim_instance(b.path(), 0ms);
  ASSERT_TRUE(first && other);
  EXPECT_EQ(first->kind, InstanceClaim::Kind::First);
  EXPECT_EQ(other->kind, InstanceClaim::Kind::First);
  ASSERT_TRUE(first->first->answer([] {}));
  ASSERT_TRUE(other->first->answer([] {}));
}

}  // namespace
}  // namespace kestro::desktop
