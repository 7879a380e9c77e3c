#include "Config/ConfigManager.h"

#include <gtest/gtest.h>

#include <memory>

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
  EXPECT_EQ(ThePeerConfig, nullptr);
  EXPECT_FALSE(KivIsVideoSupported());
  // Deleting another configuration leaves the current one in place.
  VideoConfig current(true);
  ThePeerConfig = &current;
  delete new ConfigManager();
  EXPECT_EQ(ThePeerConfig, &current);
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
