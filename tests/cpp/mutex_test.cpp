// A log record goes to Python's logging, which takes the interpreter lock, and a thread holding that
// lock may wait for one of the module's mutexes: a test build stops at a record made under one.
#include <gtest/gtest.h>

#include <mutex>

#include "utils/log.h"
#include "utils/mutex.h"

namespace qz {
namespace {

TEST(LockCheckDeathTest, ARecordMadeUnderAMutexStopsTheProcessNamingIt) {
#ifndef QZ_LOCK_CHECK
  GTEST_SKIP() << "built without QZ_LOCK_CHECK";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Mutex m;
        std::unique_lock lk(m);
        lk.unlock();
        QZ_WARN("qz_device_sdk::test", "after the lock");  // written
        lk.lock();
        QZ_WARN("qz_device_sdk::test", "under the lock");
      },
      "a log record made while 1 of the module's mutexes are held, at \\S+mutex_test\\.cpp:[0-9]+ "
      "\\[qz_device_sdk::test\\] under the lock");
#endif
}

}  // namespace
}  // namespace qz
