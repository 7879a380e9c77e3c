// Several threads connect over one shared TLS context and exchange messages at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivConnection/ClientConnection.h"
#include "Shared/KivConnection/TlsClientContext.h"
#include "Shared/KivConnection/tests/TlsTestPeers.h"
#include "Shared/KivOpt/tests/SocketTestUtil.h"

namespace {

// The threads count full round trips and assert nothing themselves; a failed connection or
// exchange shows up as a shortfall from 4 * 3 * 3 = 36.
TEST(ClientConnectionThreadTest, ThreadsShareOneContext) {
  kivtest::Daemon echo("socat");
  ASSERT_TRUE(tlstest::StartTlsEcho(echo));
  const TlsClientContextPtr context = CreateTlsClientContext(tlstest::CaFile().c_str());
  ASSERT_NE(context, nullptr);
  constexpr int kThreads = 4;
  constexpr int kConnections = 3;
  std::atomic<int> exchanged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SSL_SESSION* session = nullptr;
      for (int c = 0; c < kConnections; ++c) {
        ClientConnection connection(tlstest::NewSocket(), sockettest::Loopback(echo.Port()),
                                    session, true, "cs.test", context.get(), true);
        // The connection owns the session now. Without this line, a failed Connect would leave a
        // dangling pointer for the next connection or for the free at the end.
        session = nullptr;
        if (!connection.Connect(nullptr, 20000)) continue;
        for (int m = 0; m < 3; ++m) {
          // Each message has a length of its own, such as 211 for t = 2, c = 1, m = 0, so one
          // delivered to the wrong connection fails the comparison.
          const std::string message = sockettest::Payload(static_cast<size_t>(100 * t + 10 * c + m + 1));
          std::string echoed;
          if (connection.WriteStringBlocking(message.data(), static_cast<uint32_t>(message.size()),
                                             20000, nullptr) == TcpStringIO::kDone &&
              connection.ReadStringBlocking(echoed, 20000, nullptr) == TcpStringIO::kDone &&
              echoed == message) {
            ++exchanged;
          }
          connection.Reset();
        }
        // Each thread resumes its previous session on its next connection.
        session = connection.GetSession();
      }
      // The last session was passed to no connection, so the thread frees it; null is allowed.
      SSL_SESSION_free(session);
    });
  }
  // The threads use locals of this test by reference, so they must end before it reads the total
  // and returns.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(exchanged.load(), kThreads * kConnections * 3);
}

}  // namespace
