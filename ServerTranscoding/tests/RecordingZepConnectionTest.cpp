// The recording connection double itself: other tests trust what it reports.
#include "ServerTranscoding/tests/RecordingZepConnection.h"

#include <gtest/gtest.h>

#include <thread>

#include "Shared/KivBase/KivPort.h"
#include "Shared/ZepProtocol/Zep.h"

namespace {

using kivtest::RecordingZepConnection;

// Walks one connection through its refusals in turn: closed stream, scripted failure, lost
// connection. The counts must not move with any of them.
TEST(RecordingZepConnection, KeepsSendsAndClosesAndRefusesWhatARealConnectionWould) {
  RecordingZepConnection connection;
  int first = -1;
  int second = -1;
  ASSERT_EQ(Zep::E_OK, connection.OpenStream(&first));
  ASSERT_EQ(Zep::E_OK, connection.OpenStream(&second));
  EXPECT_EQ(1, first);
  EXPECT_EQ(2, second);
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(Zep::E_OK, connection.Send(first, bytes, 3));
  EXPECT_EQ(Zep::E_OK, connection.Send(second, bytes, 2));
  EXPECT_EQ(Zep::E_OK, connection.CloseStream(first, true));
  EXPECT_EQ(Zep::E_INVALID_STREAM, connection.Send(first, bytes, 1));
  // The refused second close must still be recorded, which the two entries with different abort
  // flags below confirm.
  EXPECT_EQ(Zep::E_INVALID_STREAM, connection.CloseStream(first, false));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), connection.SentBytes(first));
  EXPECT_EQ((std::vector<size_t>{3, 2}), connection.SendSizes());
  EXPECT_EQ(5u, connection.SentByteCount());
  ASSERT_EQ(2u, connection.Closes().size());
  EXPECT_TRUE(connection.Closes()[0].abort);
  EXPECT_FALSE(connection.Closes()[1].abort);

  // Three sends were counted so far, including the one on the closed stream, so index 3 is the
  // next call.
  connection.FailSendsFrom(connection.SendCallCount(), Zep::E_TIMEOUT);
  EXPECT_EQ(Zep::E_TIMEOUT, connection.Send(second, bytes, 1));
  connection.SetState(Zep::DEAD);
  // The scripted E_TIMEOUT is still active, but the state check comes first.
  EXPECT_EQ(Zep::E_NOT_CONNECTED, connection.Send(second, bytes, 1));
  EXPECT_EQ(Zep::E_NOT_CONNECTED, connection.OpenStream(&first));
  // Still the 3 + 2 bytes of the two successful sends.
  EXPECT_EQ(5u, connection.SentByteCount());
}

// The outcome must not depend on which thread runs first: Recv either waits for the feed or finds
// the bytes there.
TEST(RecordingZepConnection, RecvWaitsForFedBytesAndSeesTheirEnd) {
  RecordingZepConnection connection;
  std::thread feeder([&] {
    connection.Feed(4, "hello");
    connection.EndFeed(4);
  });
  uint8_t buffer[3];
  int32_t got = 0;
  std::string received;
  int32_t result;
  // The 3-byte buffer forces a partial read, so "hello" arrives as "hel" and "lo" before the end
  // is reported.
  while ((result = connection.Recv(4, buffer, sizeof buffer, &got, -1)) == Zep::E_OK) {
    EXPECT_LE(got, 3);
    received.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(got));
  }
  feeder.join();
  EXPECT_EQ(Zep::E_END_OF_STREAM, result);
  EXPECT_EQ("hello", received);
}

TEST(RecordingZepConnection, RecvTimesOutOnTheProcessClockAndEndsOnClose) {
  RecordingZepConnection connection;
  uint8_t buffer[8];
  int32_t got = 0;
  EXPECT_EQ(Zep::E_TIMEOUT, connection.Recv(1, buffer, sizeof buffer, &got, 0));
  {
    KivScopedTestClock clock;
    int32_t result = -1;
    std::thread reader([&] { result = connection.Recv(1, buffer, sizeof buffer, &got, 500); });
    // The reader must be waiting before time moves. If the clock advanced first, the reader would
    // take its start time afterwards and wait for another 500 ms that never pass.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(500);
    reader.join();
    EXPECT_EQ(Zep::E_TIMEOUT, result);
  }
  int32_t result = -1;
  // With no time limit and nothing fed, only the state change can end this Recv.
  std::thread reader([&] { result = connection.Recv(1, buffer, sizeof buffer, &got, -1); });
  // The reader may not wait yet: a state change first must end it too.
  connection.SetStateAndWake(Zep::DEAD);
  reader.join();
  EXPECT_EQ(Zep::E_NOT_CONNECTED, result);
  // Closing works from DEAD as well, since CloseConnection does not look at the old state.
  EXPECT_EQ(Zep::E_OK, connection.CloseConnection(false));
  EXPECT_EQ(Zep::CLOSED, connection.GetState());
}

}  // namespace
