// Delivery profiles chosen by a player's text, from real list files in the resource folder.
#include <gtest/gtest.h>

#include <string>

#include "Core/Client/ClientCache.h"
#include "Core/Client/tests/ClientCacheTestSupport.h"

namespace {

// Checks which delivery profile ClientCache picks from a player's text and, for photos, a size
// name. A test first puts list files into _dir or sets the configuration and then calls NewCache,
// because the lists are read while the cache is created; a file written later would not reach that
// cache. The numbers in the entries, a bit rate or a side length, act as labels: the test reads
// them back from the returned profile to tell which entry or which built-in default was chosen.
class ClientCacheProfilesTest : public clientcachetest::ClientCacheTest {
 protected:
  // The entries are pasted in as they are, without escaping, so they must already be well-formed
  // XML.
  void WriteList(const char* file, const std::string& root, const std::string& entries) {
    kivtest::WriteFile(_dir.File(file), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + ">\n" + entries +
                                            "</" + root + ">\n");
  }
  static std::string Music(const std::string& name, int bitRate) {
    return "  <profiles xsi:type=\"XMusicProfile\"><profileName>" + name + "</profileName><requestedBitRate>" +
           std::to_string(bitRate) + "</requestedBitRate></profiles>\n";
  }
  // One side length fills both width and height, so a single number identifies the entry.
  static std::string Photo(const std::string& name, const char* size, int side) {
    return "  <profiles xsi:type=\"XPhotoProfile\"><profileName>" + name + "</profileName><imageSize>" + size +
           "</imageSize><maxWidth>" + std::to_string(side) + "</maxWidth><maxHeight>" + std::to_string(side) +
           "</maxHeight></profiles>\n";
  }
};

// Each text against two lists; the requested bit rate names the entry (160: the default).
TEST_F(ClientCacheProfilesTest, MusicProfileIsTheFirstPrefixMatch) {
  // "PLAYSTATION" is shorter than the entry's name and so does not match it; in the Mozilla text
  // the name stands in the middle, which is no prefix either. An empty entry name is a prefix of
  // any text, so it takes whatever the entries before it leave over, even an empty text.
  const struct {
    const char* entries;
    const char* client;
    uint32_t bitRate;
  } cases[] = {
      {"ps3", "PLAYSTATION 3 3.55", 320},
      {"ps3", "playstation 3 1.0", 320},
      {"ps3", "PLAYSTATION 3", 320},
      {"ps3", "PLAYSTATION", 160},
      {"ps3", "Mozilla/5.0 (PLAYSTATION 3; 1.00)", 160},
      {"ps3", "Xbox/2.0", 192},
      {"ps3", "", 160},
      {"ps3", nullptr, 160},
      {"empty", "Xbox", 192},
      {"empty", "anything at all", 1},
      {"empty", "", 1},
      {"empty", "After", 1},  // the entry behind the empty name is never reached
  };
  // The second round writes the same file again and needs a new cache to read it.
  for (const char* list : {"ps3", "empty"}) {
    if (std::string(list) == "ps3") {
      WriteList("MusicClients.xml", "MusicClients", Music("PLAYSTATION 3", 320) + Music("Xbox", 192));
    } else {
      WriteList("MusicClients.xml", "MusicClients", Music("Xbox", 192) + Music("", 1) + Music("After", 2));
    }
    auto cache = NewCache(false);
    for (const auto& c : cases) {
      if (std::string(c.entries) != list) continue;
      SCOPED_TRACE(c.client ? c.client : "(none)");
      const XMusicProfile* profile = cache->GetXMusicProfile(c.client);
      ASSERT_NE(profile, nullptr);
      EXPECT_EQ(profile->requestedBitRate, c.bitRate);
      EXPECT_EQ(profile == cache->GetXMusicProfile(c.client), true);  // the same object each time
    }
  }
}

TEST_F(ClientCacheProfilesTest, PhotoProfileMatchesTextAndSize) {
  WriteList("PhotoClients.xml", "PhotoClients",
            Photo("TV", "XPHOTO-SMALL-IMAGE", 100) + Photo("TV", "XPHOTO-MEDIUM-IMAGE", 500) +
                Photo("Frame", "XPHOTO-LARGE-IMAGE", 2000));
  auto cache = NewCache(false);
  // Sides 100, 500 and 2000 come from the list, 120, 600 and 1024 from the defaults. A missing or
  // unknown size counts as medium: "TV" with "hugeImage" gives 500. "LargeImage" is such an
  // unknown name, so it gives 500 and not the 1024 of the large default.
  const struct {
    const char* client;
    const char* size;
    uint32_t side;
    bool isDefault;
  } cases[] = {
      {"TV 2.1", "smallImage", 100, false},
      {"tv", "mediumImage", 500, false},
      {"TV", nullptr, 500, false},
      {"TV", "hugeImage", 500, false},
      {"TV", "largeImage", 1024, true},  // no large entry of its own
      {"TV", "LargeImage", 500, false},  // size names are exact
      {"Frame/1", "largeImage", 2000, false},
      {"Frame/1", "smallImage", 120, true},
      {nullptr, "largeImage", 1024, true},
      {nullptr, "smallImage", 120, true},
      {nullptr, "bogus", 600, true},
      {nullptr, nullptr, 600, true},
      {"Radio", "mediumImage", 600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client ? c.client : "(none)") + " " + (c.size ? c.size : "(none)"));
    const XPhotoProfile* profile = cache->GetXPhotoProfile(c.client, c.size);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->maxWidth, c.side);
    EXPECT_EQ(profile->maxHeight, c.side);
    EXPECT_EQ(profile->isDefault, c.isDefault);
  }
  const XPhotoProfile* large = cache->GetXPhotoProfile(nullptr, "largeImage");
  EXPECT_EQ(large->imageSize, XPHOTO_LARGE_IMAGE);
  EXPECT_EQ(large->profileName, "Default");
  EXPECT_EQ(large->playerName, "Default");
  EXPECT_EQ(large->fileFormatsSupported, (std::vector<XFileType>{FILETYPE_PNG, FILETYPE_JPEG}));
  EXPECT_FALSE(large->chunkingSupported);
}

TEST_F(ClientCacheProfilesTest, DefaultMusicProfileFollowsDlnaTesting) {
  for (bool dlna : {false, true}) {
    SCOPED_TRACE(dlna);
    // Set before the cache is created, with a new cache for both values of the flag.
    _config._xmlDefaults.ClientConfig.DLNATesting = dlna;
    auto cache = NewCache(false);
    const XMusicProfile* profile = cache->GetXMusicProfile(nullptr);
    EXPECT_TRUE(profile->isDefault);
    EXPECT_EQ(profile->profileName, "Default");
    EXPECT_EQ(profile->playerName, dlna ? "DLNA Tester" : "Default");
    EXPECT_EQ(profile->fileFormatsSupported, dlna ? (std::vector<XFileType>{FILETYPE_MP3, FILETYPE_WMA})
                                                  : (std::vector<XFileType>{FILETYPE_MP3}));
    EXPECT_EQ(profile->bitRateThreshold, dlna ? 880u : 160u);
    EXPECT_EQ(profile->requestedBitRate, dlna ? 880u : 160u);
    EXPECT_FALSE(profile->vbrSupported || profile->albumArtOnly || profile->twoByteHack);
    EXPECT_EQ(profile->maxAlbumArtSize, 0u);
  }
}

// A list that a user broke by hand gives the loader's log line; the defaults serve.
TEST_F(ClientCacheProfilesTest, BrokenOrMissingListsLeaveTheDefaults) {
  // The rate "fast" is no number, which makes the load fail with -2. No photo list is written at
  // all, and that is reported with 0.
  kivtest::WriteFile(_dir.File("MusicClients.xml"),
                     "<MusicClients><profiles><profileName>X</profileName><requestedBitRate>fast"
                     "</requestedBitRate></profiles></MusicClients>");
  // The capture has to start before NewCache, since the loader logs during creation.
  kivtest::LogCapture log;
  auto cache = NewCache(false);
  EXPECT_TRUE(log.Contains("Error loading musicclients with error -2"));
  EXPECT_TRUE(log.Contains("Error loading photoclients with error 0"));
  // The text equals the broken entry's name, so a default here shows that nothing of the failed
  // list was kept.
  EXPECT_TRUE(cache->GetXMusicProfile("X")->isDefault);
  EXPECT_EQ(cache->GetXPhotoProfile("X", "smallImage")->maxWidth, 120u);
}

// The lists that ship with the program read, and name the players they document.
TEST_F(ClientCacheProfilesTest, ShippedListsAreRead) {
  for (const char* name : {"MusicClients.xml", "PhotoClients.xml"}) {
    const std::string text = kivtest::ReadFile(std::string(KIV_CLIENT_RESOURCES) + "/" + name);
    // Stops when a resource file cannot be read; otherwise the checks below would fail with less
    // telling messages.
    ASSERT_FALSE(text.empty()) << name;
    kivtest::WriteFile(_dir.File(name), text);
  }
  kivtest::LogCapture log;
  auto cache = NewCache(false);
  EXPECT_FALSE(log.Contains("Error loading"));
  const XMusicProfile* ps3 = cache->GetXMusicProfile("PLAYSTATION 3 4.90");
  EXPECT_FALSE(ps3->isDefault);
  EXPECT_EQ(ps3->profileName, "PLAYSTATION 3");
  EXPECT_EQ(ps3->fileFormatsSupported.front(), FILETYPE_MP3);
  EXPECT_EQ(cache->GetXMusicProfile("Xbox/2.0 (UPnP)")->profileName, "Xbox");
  EXPECT_TRUE(cache->GetXMusicProfile("VLC/3.0")->isDefault);
  EXPECT_EQ(cache->GetXPhotoProfile("PLAYSTATION 3", "largeImage")->maxWidth, 1920u);
  // The shipped list has a large entry for this player but no medium one, so the medium default
  // answers.
  EXPECT_TRUE(cache->GetXPhotoProfile("PLAYSTATION 3", "mediumImage")->isDefault);
  EXPECT_EQ(cache->GetXPhotoProfile("Xbox", "mediumImage")->maxWidth, 640u);
}

}  // namespace
