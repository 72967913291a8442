/*
 * Checks upload progress through its public functions, with a new Progress for each case. A table
 * drives begin, update and end in turn and compares what progress_view then shows. Further tests
 * cover a late update, the scan's count, and one writer running against two readers.
 */
#include "core/progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct Started {
  const char* fichero;
  Origin origen;
  uint64_t total;
  uint64_t enviados;
  bool ended;
};

TEST(Progress, ViewShowsTheNewestManualUploadElseTheNewestAutomatic) {
  struct Case {
    const char* what;
    std::vector<Started> uploads;  // in the order they started
    const char* shown;             // nullptr: none
    uint64_t enviados;
  } cases[] = {
      {"nothing in flight", {}, nullptr, 0},
      {"one manual", {{"a.csv", Origin::manual, 300, 114, false}}, "a.csv", 114},
      {"one automatic", {{"b.edi", Origin::automatic, 10, 3, false}}, "b.edi", 3},
      {"manual before a newer automatic",
       {{"a.csv", Origin::manual, 300, 5, false}, {"b.edi", Origin::automatic, 10, 3, false}},
       "a.csv",
       5},
      {"the newer of two manual",
       {{"a.csv", Origin::manual, 300, 5, false}, {"c.xml", Origin::manual, 50, 7, false}},
       "c.xml",
       7},
      {"the older manual once the newer ended",
       {{"a.csv", Origin::manual, 300, 5, false}, {"c.xml", Origin::manual, 50, 7, true}},
       "a.csv",
       5},
      {"an ended upload is gone", {{"a.csv", Origin::manual, 300, 300, true}}, nullptr, 0},
      {"sent bytes never pass the size",
       {{"a.csv", Origin::manual, 300, 999, false}},
       "a.csv",
       300},
  };
  for (const Case& c : cases) {
    Progress p;
    for (const Started& s : c.uploads) {
      // Each upload is updated, and ended if so marked, before the next one begins, so the view
      // finds only those left in flight, in starting order.
      uint64_t id = progress_begin(p, s.fichero, s.origen, s.total);
      progress_update(p, id, s.enviados);
      if (s.ended) progress_end(p, id);
    }
    ProgressView view = progress_view(p);
    if (!c.shown) {
      EXPECT_FALSE(view.sending) << c.what;
      continue;
    }
    ASSERT_TRUE(view.sending) << c.what;
    EXPECT_EQ(view.sending->fichero, c.shown) << c.what;
    EXPECT_EQ(view.sending->enviados, c.enviados) << c.what;
  }
}

TEST(Progress, AnUpdateAfterTheEndChangesNothing) {
  Progress p;
  uint64_t first = progress_begin(p, "a.csv", Origin::manual, 100);
  progress_end(p, first);
  uint64_t second = progress_begin(p, "b.csv", Origin::manual, 100);
  // Ids are not reused after an end; otherwise the late update below would land on the second
  // upload.
  EXPECT_NE(first, second);
  progress_update(p, first, 60);
  // The 60 went to the ended id, so the one entry left still holds its starting 0.
  EXPECT_EQ(progress_view(p).sending->enviados, 0u);
}

TEST(Progress, ScanCountLastsUntilCleared) {
  Progress p;
  EXPECT_FALSE(progress_view(p).scan);
  progress_scan(p, ScanCount{3, 40});
  ProgressView view = progress_view(p);
  ASSERT_TRUE(view.scan);
  EXPECT_EQ(view.scan->actual, 3u);
  EXPECT_EQ(view.scan->total, 40u);
  EXPECT_FALSE(view.sending) << "between two files of a scan nothing travels";
  progress_scan(p, std::nullopt);
  EXPECT_FALSE(progress_view(p).scan);
}

// One thread writes as the HTTP client does while others read as the
// server's connection threads do; the readers see the count only grow.
TEST(Progress, ReadersSeeTheCountGrowWhileItIsWritten) {
  Progress p;
  const uint64_t id = progress_begin(p, "grande.xml", Origin::automatic, 100000);
  std::thread writer([&] {
    for (uint64_t n = 1; n <= 100000; ++n) progress_update(p, id, n);
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      // A reader stops only once it has seen 100000. The upload is never ended here, so the final
      // count stays in place for a slow reader and `sending` has a value at every look.
      while (last < 100000) {
        uint64_t now = progress_view(p).sending->enviados;
        // Equal is allowed: a reader may look twice between two updates.
        EXPECT_GE(now, last);
        last = now;
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
}

}  // namespace
