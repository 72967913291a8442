#include "core/instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/test_process.h"
#include "platform/test_temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(Instance, ANoteCountsWhenWholeAndItsWriterRuns) {
  const std::string us = std::to_string(platform::current_process_id());
  Child ended;
  const std::optional<uint64_t> ended_pid = ended_process_id(ended);
  ASSERT_TRUE(ended_pid);
  const std::string gone = std::to_string(*ended_pid);
  struct Case {
    std::string note;
    std::optional<unsigned> port;
  } cases[] = {
      {"8765 " + us + "\n", 8765},
      {"1 " + us + "\n", 1},
      {"8765 " + gone + "\n", std::nullopt},  // a killed copy's
      {"", std::nullopt},                     // a copy that is starting
      {"8765 " + us, std::nullopt},           // cut short
      {"8765", std::nullopt},
      {"8765 " + us + "\n8766 " + us + "\n", std::nullopt},
      {"8765  " + us + "\n", std::nullopt},
      {" 8765 " + us + "\n", std::nullopt},
      {"+8765 " + us + "\n", std::nullopt},
      {"0 " + us + "\n", std::nullopt},
      {"65536 " + us + "\n", std::nullopt},
      {"99999999999999999999 " + us + "\n", std::nullopt},
      {"8765 0\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(live_note_port(c.note), c.port) << c.note;
}

TEST(Instance, AFreeFolderIsTakenAndAKilledCopysNoteWiped) {
  TempDir dir;
  const std::filesystem::path file = instance_lock_path(dir.path());
  EXPECT_EQ(file.filename(), "instancia.lock");
  Child ended;
  const std::optional<uint64_t> ended_pid = ended_process_id(ended);
  ASSERT_TRUE(ended_pid);
  write_test_file(file, "8765 " + std::to_string(*ended_pid) + "\n");
  Instance instance = claim_instance(dir.path());
  EXPECT_TRUE(instance.lock.held());
  EXPECT_FALSE(instance.running_port);
  EXPECT_EQ(read_test_file(file), "");
  ASSERT_TRUE(announce_instance(instance, dir.path(), 8770).ok);
  EXPECT_EQ(read_test_file(file), "8770 " + std::to_string(platform::current_process_id()) + "\n");
}

TEST(Instance, AHolderThatNeverAnswersIsWaitedForThenLeftAlone) {
  TempDir dir;
  const std::filesystem::path file = instance_lock_path(dir.path());
  platform::FileLock holder;
  ASSERT_EQ(platform::try_lock_file(file, &holder), platform::TryLock::taken);
  const std::string us = std::to_string(platform::current_process_id());
  struct Case {
    const char* what;
    std::string note;
    InstanceWait wait;
  } cases[] = {
      // The shorter wait is the one that applies; the longer would hang the test.
      {"a holder that never writes its note", "", {.note = 300ms, .answer = 24h}},
      // Port 1 is refused: nothing serves the page there.
      {"a holder whose page is not served", "1 " + us + "\n", {.note = 24h, .answer = 300ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::rewrite_locked_file(holder, c.note, file).ok);
    const auto start = std::chrono::steady_clock::now();
    Instance instance = claim_instance(dir.path(), c.wait);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "it looked for the whole wait";
    EXPECT_FALSE(instance.lock.held());
    EXPECT_FALSE(instance.running_port);
    EXPECT_TRUE(instance.beside_holder);
    EXPECT_TRUE(announce_instance(instance, dir.path(), 8765).ok) << "a copy without the lock";
    EXPECT_EQ(read_test_file(file), c.note) << "the holder's note stays";
  }
}

TEST(Instance, TheLockOfAHolderThatEndsMeanwhileIsTaken) {
  TempDir dir;
  auto holder = std::make_unique<platform::FileLock>();
  ASSERT_EQ(platform::try_lock_file(instance_lock_path(dir.path()), holder.get()),
            platform::TryLock::taken);
  std::thread ends([&] {
    platform::sleep_ms(200);
    holder->release();
  });
  Instance instance = claim_instance(dir.path(), {.note = 24h, .answer = 24h});
  ends.join();
  EXPECT_TRUE(instance.lock.held());
  EXPECT_FALSE(instance.running_port);
  EXPECT_FALSE(instance.beside_holder);
}

TEST(Instance, ACopyBesideAHolderTakesTheFolderOnceTheHolderIsGone) {
  TempDir dir;
  const std::filesystem::path file = instance_lock_path(dir.path());
  auto holder = std::make_unique<platform::FileLock>();
  ASSERT_EQ(platform::try_lock_file(file, holder.get()), platform::TryLock::taken);
  Instance beside;
  std::thread ends([&] {
    platform::sleep_ms(200);
    holder->release();
  });
  claim_when_free(beside, dir.path(), 8770, 20ms);
  ends.join();
  EXPECT_TRUE(beside.lock.held());
  EXPECT_EQ(read_test_file(file), "8770 " + std::to_string(platform::current_process_id()) + "\n");
}

TEST(Instance, AFolderWithoutALockRunsAsBefore) {
  TempDir dir;
  // A start that kept trying would hang here.
  Instance instance = claim_instance(dir / "missing", {.note = 24h, .answer = 24h});
  EXPECT_FALSE(instance.lock.held());
  EXPECT_FALSE(instance.running_port);
  EXPECT_FALSE(instance.beside_holder);
}

}  // namespace
