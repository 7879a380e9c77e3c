// The peer interface's music event signal carries whole events to its slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/PeerInterface.h"
#include "Xml/XMusic.h"

namespace {

struct MusicEventSink : PeerClientMusicEventSlot {
  void Receive(const PeerClientMusicEvent& event) override { received.push_back(event); }
  std::vector<PeerClientMusicEvent> received;
};

TEST(PeerClientMusicEventSignalTest, EmittedEventCarriesAFullCopyOfTheSong) {
  PeerClientMusicEventSignal signal;
  MusicEventSink sink;
  signal.Connect(&sink);
  XMusic music;
  music.name = "Blue in Green";
  // The explicit length keeps the two trailing zero bytes: 8 signature bytes plus 2 make 10. Built
  // from the bare literal, the string would end at the first zero and the test would not cover
  // embedded nulls.
  const std::string art("\x89PNG\r\n\x1A\n\0\0", 10);
  music.SetAlbumArt(art);
  {
    // The inner scope destroys the event before the checks run, so they read only what the sink
    // copied in Receive.
    PeerClientMusicEvent event("alice", music);
    signal.Emit(event);
  }
  ASSERT_EQ(1u, sink.received.size());
  EXPECT_EQ("alice", sink.received[0].peerName);
  EXPECT_EQ("Blue in Green", sink.received[0].music.name);
  EXPECT_EQ(art, sink.received[0].music.GetAlbumArt());
  EXPECT_STREQ("PeerClientMusicEvent", sink.received[0].GetXmlMessageName());
  // After this the second Emit must not reach the sink, so the count stays 1.
  PeerClientMusicEventSignal::Disconnect(&sink);
  signal.Emit(PeerClientMusicEvent());
  EXPECT_EQ(1u, sink.received.size());
}

}  // namespace
