// Documents written and read on many threads at once, each with its own context; the
// tables are built on first use from whichever thread comes first.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Xml/XRequestFile.h"
#include "Xml/XmlMessageBuffer.h"
#include "Xml/tests/KivXmlTestClasses.h"

namespace {

TEST(KivXmlThreadTest, ConcurrentWritesAndReadsAgree) {
  // Shared by all eight threads, hence atomic; the lambdas may hold it by reference because the
  // joins below come before it goes out of scope.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 100; ++i) {
        TestSet set;
        TestEntry entry;
        // i stays below 100, so ids don't repeat across threads: thread 3 in round 7 uses 3007.
        // Data leaking from another thread's document would show up as a wrong id.
        entry.id = static_cast<uint32_t>(t * 1000 + i);
        entry.displayName = "thread " + std::to_string(t);
        entry.part.emplace();
        set.entries = std::vector<TestEntry>{entry};
        XmlMessageBuffer buffer((i % 2) == 0);
        SerializeXmlMessage(set, buffer);
        std::unique_ptr<TestSet> read;
        // The order of the tests counts: read is dereferenced only after the parse has succeeded.
        if (!ParseXmlMessage(buffer.data, buffer.length, &read) ||
            (*read->entries)[0].id != entry.id || (*read->entries)[0].displayName != entry.displayName) {
          ++failures;
        }
        XmlMessageBuffer request;
        SerializeXmlMessage(XRequestFile(entry.id, 2, XREQUEST_TYPE_RAW), request);
        std::unique_ptr<XRequestFile> parsed;
        if (!ParseXmlMessage(request.data, request.length, &parsed) || parsed->requestId != entry.id) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
