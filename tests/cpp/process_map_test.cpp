// The process's lazy map by key: a forked child starts empty and leaves the parent's entries alone;
// a new key sweeps the stale entries; the last-key shortcut never outlives its entry.
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "utils/process_map.h"

namespace qz {
namespace {

using Map = fork::ProcessMap<int, std::string, std::map<int, std::string>>;

auto never_stale = [](int, const std::string&) { return false; };

TEST(ProcessMap, ForkedChildStartsEmptyAndParentKeepsItsEntries) {
  static Map map;
  map.find_or_make(1, never_stale, [] { return std::string("parent"); });
  ASSERT_NE(map.find(1), nullptr);  // now the last key looked up

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (map.find(1) != nullptr) ::_exit(1);
    if (map.find_or_make(1, never_stale, [] { return std::string("child"); }) != "child") ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_NE(map.find(1), nullptr);
  EXPECT_EQ(*map.find(1), "parent");
}

TEST(ProcessMap, NewKeySweepsStaleEntriesAndAFailedMakeAddsNothing) {
  static Map map;  // as its users keep it: its entries are never freed
  map.find_or_make(1, never_stale, [] { return std::string("stale"); });
  map.find_or_make(2, never_stale, [] { return std::string("kept"); });
  ASSERT_NE(map.find(1), nullptr);  // the shortcut now points at 1

  int asked = 0;
  auto stale = [&](int, const std::string& v) {
    ++asked;
    return v == "stale";
  };
  EXPECT_EQ(map.find_or_make(3, stale, [] { return std::string("new"); }), "new");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(map.find(1), nullptr);
  ASSERT_NE(map.find(2), nullptr);
  // A key that is there is not a time to sweep.
  map.find_or_make(2, stale, [] { return std::string("again"); });
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(*map.find(2), "kept");

  EXPECT_THROW(map.find_or_make(4, never_stale, []() -> std::string { throw std::runtime_error("refused"); }),
               std::runtime_error);
  EXPECT_EQ(map.find(4), nullptr);

  map.erase(2);
  EXPECT_EQ(map.find(2), nullptr);
}

}  // namespace
}  // namespace qz
