#include "Config/ConfigManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Shared/KivEncoding/KivFilePath.h"
#include "Shared/KivOpt/KivFileType.h"
#include "Shared/NetworkProxy/NetworkProxySettings.h"

namespace {

// A configuration whose flag a test can turn on (nothing in the system does).
class VideoConfig : public ConfigManager {
 public:
  explicit VideoConfig(bool video) { _videoSupported = video; }
};

class ConfigManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ThePeerConfig = nullptr;
    KivSetVideoSupportQuery(nullptr);
  }
};

TEST_F(ConfigManagerTest, VideoIsNotSupported) {
  ConfigManager config;
  EXPECT_FALSE(config.IsVideoSupported());
  ThePeerConfig = &config;
  EXPECT_FALSE(KivIsVideoSupported());
  KivFilePath path{KivUtf8String("/videos/clip.mp4")};
  EXPECT_EQ(GetFileTypeFromPath(path, KIV_MEDIA_KIND_VIDEO, true), 0);
}

// The file-type table follows the current configuration, and answers false while there
// is none (before start-up completes or after exit).
TEST_F(ConfigManagerTest, FileTypeTableAsksThePeerConfig) {
  EXPECT_FALSE(KivIsVideoSupported());
  VideoConfig on(true);
  EXPECT_FALSE(KivIsVideoSupported());
  ThePeerConfig = &on;
  EXPECT_TRUE(KivIsVideoSupported());
  VideoConfig off(false);
  ThePeerConfig = &off;
  EXPECT_FALSE(KivIsVideoSupported());
  ThePeerConfig = nullptr;
  EXPECT_FALSE(KivIsVideoSupported());
}

TEST_F(ConfigManagerTest, DeletedConfigurationIsNoLongerAsked) {
  VideoConfig* config = new VideoConfig(true);
  ThePeerConfig = config;
  EXPECT_TRUE(KivIsVideoSupported());
  delete config;
  EXPECT_EQ(ThePeerConfig.Get(), nullptr);
  EXPECT_FALSE(KivIsVideoSupported());
  // Deleting another configuration leaves the current one in place.
  VideoConfig current(true);
  ThePeerConfig = &current;
  delete new ConfigManager();
  EXPECT_EQ(ThePeerConfig.Get(), &current);
}

// Other threads ask through the installed queries while configurations are published,
// replaced and destroyed: none ever reads a freed configuration.
TEST_F(ConfigManagerTest, QueriesOnOtherThreadsNeverReadAFreedConfiguration) {
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        KivIsVideoSupported();
        KivGetNetworkProxySettings();
        ++answers;
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    auto first = std::make_unique<VideoConfig>(true);
    ThePeerConfig = first.get();
    auto second = std::make_unique<VideoConfig>(round % 2 == 0);
    ThePeerConfig = second.get();  // replaced while read
    first.reset();
    const int seen = answers;
    while (answers < seen + 3) std::this_thread::yield();
    second.reset();  // destroyed while current and read
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(ThePeerConfig.Get(), nullptr);
}

// A reader holds its configuration: the destructor waits until it lets go.
TEST_F(ConfigManagerTest, DestructionWaitsForAHeldConfiguration) {
  auto config = std::make_unique<VideoConfig>(true);
  ThePeerConfig = config.get();
  std::shared_ptr<ConfigManager> held = ThePeerConfig.Acquire();
  std::atomic<bool> destroyed{false};
  std::thread owner([&] {
    config.reset();
    destroyed = true;
  });
  // The owner withdraws it first: no new reader gets it.
  while (ThePeerConfig.Get() != nullptr) std::this_thread::yield();
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(held->IsVideoSupported());
  held.reset();
  owner.join();
  EXPECT_TRUE(destroyed);
}

bool OtherVideoQuery() { return true; }

// The queries a configuration installs go with the last configuration, so a lower library
// never calls into a configuration layer that is gone; another owner's query stays.
TEST_F(ConfigManagerTest, InstalledQueriesGoWithTheLastConfiguration) {
  auto first = std::make_unique<VideoConfig>(true);
  ThePeerConfig = first.get();
  ASSERT_NE(KivGetVideoSupportQuery(), nullptr);
  ASSERT_NE(KivGetNetworkProxySettingsQuery(), nullptr);
  { ConfigManager second; }
  EXPECT_TRUE(KivIsVideoSupported());
  first.reset();
  EXPECT_EQ(KivGetVideoSupportQuery(), nullptr);
  EXPECT_EQ(KivGetNetworkProxySettingsQuery(), nullptr);
  EXPECT_FALSE(KivIsVideoSupported());
  EXPECT_FALSE(KivGetNetworkProxySettings()._enabled);

  {
    VideoConfig config(false);
    KivSetVideoSupportQuery(&OtherVideoQuery);
  }
  EXPECT_EQ(KivGetVideoSupportQuery(), &OtherVideoQuery);
}

}  // namespace
