// The DAAP server on a real catalogue store and real sockets, under the test clock.
#include "HttpServer/Daap/HttpDaapServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/Client/ClientContentCache.h"
#include "Core/Client/tests/HandMadeCatalogue.h"
#include "HttpKit/tests/HttpTestClient.h"
#include "Shared/KivBase/KivClientScope.h"
#include "HttpServer/Daap/DmapContentCodes.h"
#include "HttpServer/Daap/HttpDxapUtils.h"
#include "HttpServer/Daap/tests/DmapReader.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivOpt/Database.h"
#include "Xml/XPlaylist.h"
#include "Xml/XPlaylistItem.h"
#include "tests/support/KivScopedGlobal.h"
#include "tests/support/KivTestSupport.h"
#include "tests/support/KivWait.h"

namespace {

using kivhttptest::Connect;
using kivhttptest::ReadUntilClose;
using kivhttptest::SendText;
using kivtest::DmapElement;

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  DmapElement root;

  bool Has(const std::string& header) const { return head.find("\r\n" + header + "\r\n") != std::string::npos; }
  uint64_t Value(const std::string& code) const {
    const DmapElement* element = root.Find(code);
    return element == nullptr ? ~0ull : element->Number();
  }
  const DmapElement& List() const {
    static const DmapElement kNone;
    const DmapElement* list = root.Find("mlcl");
    return list == nullptr ? kNone : *list;
  }
};

XFile Song(uint32_t id, const std::string& name, uint16_t bitrate = 128) {
  XFile file = clientcachetest::TrackFile(id, "Artist", name, "Album");
  XMusic* music = file.GetMusic();
  music->bitrate = bitrate;
  music->stoptime = 1000 * id;
  music->year = 2001;
  music->genre = "Rock";
  return file;
}

XPlaylist List(uint32_t id, const std::string& name) {
  XPlaylist list;
  list.id = id;
  list.name = name;
  return list;
}

class DaapServerTest : public clientcachetest::HandMadeCatalogueTest {
 protected:
  void TearDown() override { Stop(); }

  void Stop() {
    if (_server) {
      _server->Shutdown();
      _server->WaitShutdownCompletion();
      _server.reset();
    }
  }

  // The buddy with songs 1..count and the given lists, and its server.
  void Start(int count, std::vector<XPlaylist> lists = {}, std::vector<XPlaylistItem> items = {}) {
    std::vector<XFile> files;
    for (uint32_t id = 1; id <= static_cast<uint32_t>(count); ++id) files.push_back(Song(id, "song " + std::to_string(id)));
    _peerId = Apply("bud", "den", std::move(files), std::move(lists), std::move(items));
    StartServer();
  }
  void StartServer(std::function<void(uint32_t)> listingObserver = nullptr) {
    _server = std::make_unique<HttpDaapServer>(_cache.get(), 0, Peer("bud", "den"), _peerId);
    _server->SetListingBatchObserver(std::move(listingObserver));
    ASSERT_TRUE(_server->Processor::Start());
    _port = _server->GetPort();
  }

  Reply Get(const std::string& target, const std::string& headers = "") { return Receive(Send(target, headers)); }
  // The request sent, its reply not read yet.
  // from: the client's address (each one counts as a client of its own).
  int Send(const std::string& target, const std::string& headers = "", const char* from = nullptr) {
    const int fd = Connect(_port, "127.0.0.1", from);
    EXPECT_GE(fd, 0);
    SendText(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
    return fd;
  }
  // waitMs: how long the reply may pause (a test that stalls a listing on purpose waits longer).
  Reply Receive(int fd, int waitMs = 3000) {
    const std::string text = ReadUntilClose(fd, waitMs);
    close(fd);
    Reply reply;
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    reply.head = text.substr(0, end + 2);
    reply.body = text.substr(end + 4);
    reply.status = std::atoi(text.c_str() + text.find(' ') + 1);
    if (reply.status == 200) {
      kivtest::DmapReader reader;
      std::vector<DmapElement> elements;
      EXPECT_TRUE(reader.Read(reply.body, elements)) << reader.Error();
      EXPECT_EQ(elements.size(), 1u) << reply.head;
      if (elements.size() == 1) reply.root = elements[0];
    }
    return reply;
  }

  // The next revision: adds songs, deletes others.
  void Change(std::vector<XFile> added, std::vector<uint32_t> deleted) {
    auto delta = std::make_unique<XFileSetDelta>();
    delta->server = Peer("bud", "den");
    delta->databaseSignature = _cache->GetDatabaseSignatureByPeerId(_peerId);
    delta->fromRevision = static_cast<uint32_t>(_cache->GetRevisionByPeerId(_peerId));
    delta->toRevision = delta->currentRevision = delta->fromRevision + 1;
    delta->addedFiles = std::move(added);
    delta->deletedFileIds = std::move(deleted);
    const auto to = static_cast<int32_t>(delta->toRevision);
    _cache->ReceiveXFileSetDelta(Peer("bud", "den"), std::move(delta));
    ASSERT_EQ(_cache->GetRevisionByPeerId(_peerId), to);
    Seed("update PEERS set AdvertisedDatabaseRevision = DatabaseRevision where Id = " + std::to_string(_peerId) + ";");
  }

  int32_t _peerId = 0;
  std::unique_ptr<HttpDaapServer> _server;
  int _port = 0;
};

TEST_F(DaapServerTest, ServerInfoVersions) {
  Start(1);
  struct Case {
    const char* header;
    std::vector<uint8_t> mpro, apro;
  };
  const Case cases[] = {
      {"Client-DAAP-Version: 1.0\r\n", {0, 1, 0, 0}, {0, 1, 0, 0}},
      {"Client-DAAP-Version: 2.0\r\n", {0, 1, 0, 0}, {0, 2, 0, 0}},
      {"Client-DAAP-Version: 3.0\r\n", {0, 2, 0, 2}, {0, 3, 0, 2}},
      {"", {0, 2, 0, 2}, {0, 3, 0, 2}},
  };
  for (const Case& c : cases) {
    const Reply reply = Get("/server-info", c.header);
    ASSERT_EQ(reply.root.code, "msrv") << c.header;
    EXPECT_EQ(reply.root.Find("mpro")->value, c.mpro) << c.header;
    EXPECT_EQ(reply.root.Find("apro")->value, c.apro) << c.header;
    EXPECT_EQ(reply.root.Find("minm")->Text(), "bud - den");
    EXPECT_EQ(reply.root.ChildCodes(),
              (std::vector<std::string>{"mstt", "mpro", "apro", "minm", "mslr", "mstm", "msal", "msup", "msdc"}));
  }
}

TEST_F(DaapServerTest, ContentCodesAreTheSharedBytes) {
  Start(1);
  const Reply reply = Get("/content-codes");
  EXPECT_EQ(reply.body, DmapContentCodesReply());
  EXPECT_EQ(reply.body.size(), 4825u);
}

TEST_F(DaapServerTest, DatabaseList) {
  Start(3, {List(10, "a"), List(11, "b")});
  const Reply reply = Get("/databases");
  ASSERT_EQ(reply.root.code, "avdb");
  EXPECT_EQ(reply.Value("muty"), 0u);
  const DmapElement& item = reply.List().children.at(0);
  EXPECT_EQ(item.Find("minm")->Text(), "bud - den");
  EXPECT_EQ(item.Find("mimc")->Number(), 3u);
  EXPECT_EQ(item.Find("mctc")->Number(), 3u);  // two playlists and the library
}

// Each element in the fixed order, when asked for: compared with the song item table.
TEST_F(DaapServerTest, SongItemsFollowTheFieldList) {
  Start(3);
  const Reply bare = Get("/databases/1/items");
  ASSERT_EQ(bare.root.code, "adbs");
  EXPECT_EQ(bare.Value("mtco"), 3u);
  EXPECT_EQ(bare.Value("mrco"), 3u);
  for (const DmapElement& item : bare.List().children) EXPECT_TRUE(item.children.empty());
  EXPECT_EQ(bare.List().children.size(), 3u);

  const Reply three = Get("/databases/1/items?meta=dmap.itemid,dmap.itemname,daap.songtime");
  ASSERT_EQ(three.List().children.size(), 3u);
  const DmapElement& first = three.List().children[0];
  EXPECT_EQ(first.ChildCodes(), (std::vector<std::string>{"minm", "miid", "astm"}));

  std::string all;
  for (const DmapMetaName& row : DmapMetaNames()) all += std::string(all.empty() ? "" : ",") + row.name;
  const Reply full = Get("/databases/1/items?meta=" + all);
  ASSERT_EQ(full.List().children.size(), 3u);
  const DmapElement& song = full.List().children[0];
  EXPECT_EQ(song.ChildCodes(),
            (std::vector<std::string>{"mikd", "asdk", "minm", "miid", "asal", "asar", "asaa", "asbr", "asbt", "ascm",
                                      "asco", "ascp", "asda", "asdm", "asdc", "asdn", "asdb", "asfm", "asgn", "asdt",
                                      "asrv", "assr", "assz", "asst", "assp", "astm", "astc", "astn", "asur", "asyr",
                                      "asul"}));
  // Each value has the size of its type in the content codes.
  for (const DmapElement& element : song.children) {
    uint32_t code = 0;
    for (char letter : element.code) code = code << 8 | static_cast<uint8_t>(letter);
    const ContentCode* row = FindContentCodeByCode(code);
    ASSERT_NE(row, nullptr) << element.code;
    const size_t size = row->type == kDmapByte ? 1 : row->type == kDmapShort ? 2 : row->type == kDmapInt ? 4 : 0;
    if (size != 0) {
      EXPECT_EQ(element.value.size(), size) << element.code;
    }
  }
  const uint32_t id = static_cast<uint32_t>(song.Find("miid")->Number());
  EXPECT_EQ(song.Find("minm")->Text(), "song " + std::to_string(id));
  EXPECT_EQ(song.Find("astm")->Number(), 1000u * id);
  EXPECT_EQ(song.Find("asyr")->Number(), 2001u);
  EXPECT_EQ(song.Find("asgn")->Text(), "Rock");
  EXPECT_EQ(song.Find("asfm")->Text(), "mp3");
  EXPECT_EQ(song.Find("assz")->Number(), 4096u);
  EXPECT_EQ(song.Find("mikd")->Number(), 2u);
}

// A listing reads only the columns of the fields it was asked for: each field asked alone,
// and all at once, still carries the song's own value, with every field set apart.
TEST_F(DaapServerTest, EachFieldCarriesItsColumn) {
  XFile file = clientcachetest::TrackFile(7, "The Artist", "The Name", "The Album");
  file.size = 70001;
  file.dateCreated = 1600000001;
  file.dateModified = 1600000002;
  XMusic* music = file.GetMusic();
  music->albumartist = "The Album Artist";
  music->comment = "The Comment";
  music->composer = "The Composer";
  music->genre = "The Genre";
  music->bitrate = 96;  // within the profile's threshold: listed as it is
  music->bpm = 97;
  music->compilation = 1;
  music->disccount = 3;
  music->discnumber = 2;
  music->samplerate = 44101;
  music->stoptime = 123456;
  music->trackcount = 17;
  music->tracknumber = 11;
  music->year = 1999;
  _peerId = Apply("bud", "den", {file});
  StartServer();

  struct Case {
    const char* meta;
    const char* code;
    uint64_t number;
    const char* text;
  };
  const Case cases[] = {
      {"dmap.itemid", "miid", 7, nullptr},
      {"dmap.itemname", "minm", 0, "The Name"},
      {"daap.songalbum", "asal", 0, "The Album"},
      {"daap.songartist", "asar", 0, "The Artist"},
      {"daap.songalbumartist", "asaa", 0, "The Album Artist"},
      {"daap.songbitrate", "asbr", 96, nullptr},
      {"daap.songbeatsperminute", "asbt", 97, nullptr},
      {"daap.songcomment", "ascm", 0, "The Comment"},
      {"daap.songcompilation", "asco", 1, nullptr},
      {"daap.songcomposer", "ascp", 0, "The Composer"},
      {"daap.songdateadded", "asda", 1600000001, nullptr},
      {"daap.songdatemodified", "asdm", 1600000002, nullptr},
      {"daap.songdisccount", "asdc", 3, nullptr},
      {"daap.songdiscnumber", "asdn", 2, nullptr},
      {"daap.songformat", "asfm", 0, "mp3"},
      {"daap.songgenre", "asgn", 0, "The Genre"},
      {"daap.songsamplerate", "assr", 44101, nullptr},
      {"daap.songsize", "assz", 70001, nullptr},
      {"daap.songstoptime", "assp", 123456, nullptr},
      {"daap.songtime", "astm", 123456, nullptr},
      {"daap.songtrackcount", "astc", 17, nullptr},
      {"daap.songtracknumber", "astn", 11, nullptr},
      {"daap.songyear", "asyr", 1999, nullptr},
  };
  const auto expect = [](const DmapElement& song, const Case& c) {
    const DmapElement* element = song.Find(c.code);
    ASSERT_NE(element, nullptr) << c.meta;
    if (c.text != nullptr) {
      EXPECT_EQ(element->Text(), c.text) << c.meta;
    } else {
      EXPECT_EQ(element->Number(), c.number) << c.meta;
    }
  };
  std::string all;
  for (const Case& c : cases) {
    all += std::string(all.empty() ? "" : ",") + c.meta;
    const Reply alone = Get(std::string("/databases/1/items?meta=") + c.meta);
    ASSERT_EQ(alone.List().children.size(), 1u) << c.meta;
    const DmapElement& song = alone.List().children[0];
    EXPECT_EQ(song.ChildCodes(), std::vector<std::string>{c.code}) << c.meta;
    expect(song, c);
  }
  const Reply together = Get("/databases/1/items?meta=" + all);
  ASSERT_EQ(together.List().children.size(), 1u);
  for (const Case& c : cases) expect(together.List().children[0], c);
}

TEST_F(DaapServerTest, TranscodedSongHasNoSize) {
  XFile flac = Song(1, "flac");
  flac.fileType = FILETYPE_FLAC;
  flac.GetMusic()->transcodingtype = XFILE_TRANSCODING_EXPECTED;
  _peerId = Apply("bud", "den", {flac, Song(2, "mp3")});
  StartServer();
  const Reply reply = Get("/databases/1/items?meta=dmap.itemid,daap.songsize");
  ASSERT_EQ(reply.List().children.size(), 2u);
  for (const DmapElement& song : reply.List().children) {
    const bool transcoded = song.Find("miid")->Number() == 1;
    EXPECT_EQ(song.Find("assz") == nullptr, transcoded);
  }
}

// A client that omits the revision sees every song as of now, not revision 1.
TEST_F(DaapServerTest, AbsentRevisionMeansCurrent) {
  Start(2);
  Change({Song(3, "new")}, {});
  EXPECT_EQ(Get("/databases/1/items").Value("mrco"), 3u);
  EXPECT_EQ(Get("/databases/1/items?revision-number=2").Value("mrco"), 2u);
  // Past the buddy's revision, and 0: served at the buddy's and at 1.
  EXPECT_EQ(Get("/databases/1/items?revision-number=99").Value("mrco"), 3u);
  EXPECT_EQ(Get("/databases/1/items?revision-number=99999999999").Value("mrco"), 3u);
}

TEST_F(DaapServerTest, DeltaListsAddedAndRemoved) {
  Start(4);
  Change({Song(5, "five"), Song(6, "six")}, {2, 3});
  const Reply reply = Get("/databases/1/items?meta=dmap.itemid&revision-number=3&delta=2");
  ASSERT_EQ(reply.root.code, "adbs");
  EXPECT_EQ(reply.Value("muty"), 1u);
  EXPECT_EQ(reply.Value("mtco"), 4u);
  EXPECT_EQ(reply.Value("mrco"), 2u);
  std::vector<uint64_t> added, removed;
  for (const DmapElement& song : reply.List().children) added.push_back(song.Find("miid")->Number());
  EXPECT_EQ(added, (std::vector<uint64_t>{5, 6}));
  const DmapElement* mudl = reply.root.Find("mudl");
  ASSERT_NE(mudl, nullptr);
  for (const DmapElement& id : mudl->children) removed.push_back(id.Number());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<uint64_t>{2, 3}));
}

// A long listing goes out while the catalogue is read: byte for byte the listing written
// whole, for several field lists, a delta with removed songs and one without changes.
TEST_F(DaapServerTest, StreamedListingIsTheWholeOneByteForByte) {
  Start(600);  // three batches and a part
  Change({Song(601, "new & \xC3\xA9"), Song(5, "renamed")}, {7, 9});
  const std::string now = std::to_string(_cache->GetRevisionByPeerId(_peerId));
  const std::string before = std::to_string(_cache->GetRevisionByPeerId(_peerId) - 1);
  std::string all;
  for (const DmapMetaName& row : DmapMetaNames()) all += std::string(all.empty() ? "" : ",") + row.name;
  const std::string targets[] = {
      "/databases/1/items",
      "/databases/1/items?meta=dmap.itemid",
      "/databases/1/items?meta=dmap.itemid,dmap.itemname,daap.songtime",
      "/databases/1/items?meta=" + all,
      "/databases/1/items?meta=dmap.itemid,dmap.itemname&revision-number=" + now + "&delta=" + before,
      "/databases/1/items?meta=dmap.itemid&revision-number=" + now + "&delta=" + now,
  };
  const auto withoutDate = [](std::string head) {
    const size_t at = head.find("\r\nDate: ");
    if (at != std::string::npos) head.erase(at, head.find("\r\n", at + 2) - at);
    return head;
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    _server->SetStreamedListingMinSongs(SIZE_MAX);
    const Reply whole = Get(target);
    ASSERT_EQ(whole.status, 200);
    _server->SetStreamedListingMinSongs(1);
    kivtest::LogCapture log;
    const Reply streamed = Get(target);
    EXPECT_EQ(withoutDate(streamed.head), withoutDate(whole.head));
    EXPECT_TRUE(streamed.body == whole.body) << "streamed " << streamed.body.size() << " bytes, whole "
                                             << whole.body.size();
    // The streamed way ends with its own line, after the songs are sent; a listing of no
    // songs is written whole.
    EXPECT_EQ(log.Contains("songs sent in"), &target != &targets[std::size(targets) - 1]);
  }
}

// A streamed listing asked again in the same catalogue is read once: its measure was kept,
// so it costs the statements of the same listing written whole (one pass), and its bytes
// are the same. Another field list is measured by a pass of its own.
TEST_F(DaapServerTest, RepeatedStreamedListingIsReadOnce) {
  KivScopedTestClock clock;  // no last-use stamp between the counted listings
  Start(600);                // three batches and a part
  Database& database = *_cache->GetDatabase();
  database.CountStatements();
  const auto statementsOf = [&](const std::string& target, Reply& reply) {
    const uint64_t before = database.GetStatementCount();
    reply = Get(target);
    return database.GetStatementCount() - before;
  };
  const std::string target = "/databases/1/items?meta=dmap.itemid,dmap.itemname";
  Reply first, whole, again, other;
  statementsOf(target, first);
  _server->SetStreamedListingMinSongs(SIZE_MAX);
  const uint64_t once = statementsOf(target, whole);
  _server->SetStreamedListingMinSongs(1);
  const uint64_t repeated = statementsOf(target, again);
  const uint64_t measured = statementsOf("/databases/1/items?meta=dmap.itemid", other);
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(again.body == first.body);
  EXPECT_TRUE(again.body == whole.body);
  EXPECT_EQ(other.Value("mrco"), 600u);
  EXPECT_EQ(repeated, once);
  EXPECT_GE(measured, once + 3);  // the measuring pass's batches, at least
  EXPECT_EQ(_server->GetListingMeasures().Hits(), 1u);
  EXPECT_EQ(_server->GetListingMeasures().Size(), 2u);
}

// A write to the catalogue between two listings starts a new generation: the second is
// measured afresh and comes out whole, even where its revisions are those of the first (a
// replaced catalogue at the revision the old one had).
TEST_F(DaapServerTest, ListingAfterAWriteIsMeasuredAfresh) {
  const std::string target = "/databases/1/items?meta=dmap.itemid,dmap.itemname";
  const auto wholeAndStreamed = [&](Reply& whole, Reply& streamed) {
    _server->SetStreamedListingMinSongs(SIZE_MAX);
    whole = Get(target);
    _server->SetStreamedListingMinSongs(1);
    streamed = Get(target);
  };
  Start(600);
  _server->SetStreamedListingMinSongs(1);
  ASSERT_EQ(Get(target).Value("mrco"), 600u);  // measured and kept

  std::vector<XFile> other;
  for (uint32_t id = 1; id <= 700; ++id) other.push_back(Song(id, "other song " + std::to_string(id)));
  ReplaceAtSameRevision("bud", "den", std::move(other));
  Reply whole, streamed;
  wholeAndStreamed(whole, streamed);
  EXPECT_EQ(streamed.Value("mrco"), 700u);
  EXPECT_TRUE(streamed.body == whole.body);

  Change({Song(701, "seven hundred and one")}, {3});
  wholeAndStreamed(whole, streamed);
  EXPECT_EQ(streamed.Value("mrco"), 700u);
  EXPECT_TRUE(streamed.body == whole.body);
  EXPECT_EQ(_server->GetListingMeasures().Hits(), 0u);
}

// A listing that differs from a measured one in any input its bytes depend on is not
// served that measure: each second listing comes out as its whole form.
TEST_F(DaapServerTest, ListingIsNotServedAnotherListingsMeasure) {
  Start(600);
  Change({Song(601, "new")}, {2});
  const std::string now = std::to_string(_cache->GetRevisionByPeerId(_peerId));
  const std::string before = std::to_string(_cache->GetRevisionByPeerId(_peerId) - 1);
  const std::string fields = "/databases/1/items?meta=dmap.itemid,daap.songformat,daap.songsize";
  struct Case {
    const char* what;
    std::string first, second;
  } cases[] = {
      {"fields", "/databases/1/items?meta=dmap.itemid,dmap.itemname", "/databases/1/items?meta=dmap.itemid"},
      {"revision", fields + "&revision-number=" + now, fields + "&revision-number=" + before},
      {"delta", fields + "&revision-number=" + now + "&delta=1", fields + "&revision-number=" + now + "&delta=" + before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _server->SetStreamedListingMinSongs(SIZE_MAX);
    const Reply firstWhole = Get(c.first);
    const Reply whole = Get(c.second);
    ASSERT_EQ(whole.status, 200);
    // A measure taken for the other would not fit.
    ASSERT_NE(firstWhole.body.size(), whole.body.size());
    _server->SetStreamedListingMinSongs(1);
    EXPECT_EQ(Get(c.first).body.size(), firstWhole.body.size());
    const uint64_t hits = _server->GetListingMeasures().Hits();
    const Reply streamed = Get(c.second);
    EXPECT_TRUE(streamed.body == whole.body) << "streamed " << streamed.body.size() << " bytes, whole "
                                             << whole.body.size();
    EXPECT_EQ(_server->GetListingMeasures().Hits(), hits);
  }
}

// A client that leaves in the middle of a streamed listing: the rest is not read, the
// listing's slot is free again and the server answers the next client.
TEST_F(DaapServerTest, ClientLeavingAStreamedListingFreesItsSlot) {
  std::vector<XFile> files;
  for (uint32_t id = 1; id <= 600; ++id) files.push_back(Song(id, "song " + std::to_string(id)));
  _peerId = Apply("bud", "den", std::move(files));
  std::atomic<bool> left{false};
  // Stopped before this test's locals go: the observer runs on the server's workers.
  const kivtest::OnScopeExit stopFirst([&] { Stop(); });
  StartServer([&](uint32_t written) {
    if (written == 256) {
      EXPECT_TRUE(kivtest::WaitUntil([&] { return left.load(); }, 10000));
    }
  });
  kivtest::LogCapture log;
  const int fd = Send("/databases/1/items?meta=dmap.itemid,dmap.itemname");
  // The head and the listing's beginning arrive; the first batch waits for the client to go.
  char buffer[64];
  pollfd entry{fd, POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 10000), 1);
  ASSERT_GT(recv(fd, buffer, sizeof buffer, 0), 0);
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  left = true;
  EXPECT_TRUE(kivtest::WaitUntil([&] { return _server->GetListingsInUse() == 0; }, 10000));
  EXPECT_TRUE(kivtest::WaitUntil([&] { return log.Contains("DAAP song listing: the reader left after"); }, 10000));
  EXPECT_FALSE(log.Contains("songs sent in"));
  EXPECT_EQ(Get("/databases/1/items?meta=dmap.itemid").Value("mrco"), 600u);
}

// Four players reading long listings slowly (each held after its first batch) take no
// listing slot while they read: a fifth request is answered at once, and they still finish.
// Each player has its address (one address holds only a share of the catalogue's cursors).
TEST_F(DaapServerTest, SlowReadersOfStreamedListingsLeaveAFifthRequestAnswered) {
  std::vector<XFile> files;
  for (uint32_t id = 1; id <= 600; ++id) files.push_back(Song(id, "song " + std::to_string(id)));
  _peerId = Apply("bud", "den", std::move(files));
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  // Stopped before this test's locals go: the observer runs on the server's workers.
  const kivtest::OnScopeExit stopFirst([&] { Stop(); });
  StartServer([&](uint32_t written) {
    if (written == 256 && holding.fetch_add(1) < 4) {
      EXPECT_TRUE(kivtest::WaitUntil([&] { return release.load(); }, 20000));
    }
  });
  std::vector<int> slow;
  const char* const players[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (const char* player : players) {
    slow.push_back(Send("/databases/1/items?meta=dmap.itemid,dmap.itemname", "", player));
  }
  ASSERT_TRUE(kivtest::WaitUntil([&] { return holding.load() >= 4; }, 10000));
  std::atomic<bool> answered{false};
  Reply fifth;
  std::thread other([&] {
    fifth = Get("/databases/1/items?meta=dmap.itemid");
    answered = true;
  });
  const bool inTime = kivtest::WaitUntil([&] { return answered.load(); }, 10000);
  release = true;
  other.join();
  EXPECT_TRUE(inTime) << "the fifth request waited for a slot";
  EXPECT_EQ(fifth.status, 200);
  EXPECT_EQ(fifth.Value("mrco"), 600u);
  for (const int fd : slow) {
    const Reply reply = Receive(fd);
    EXPECT_EQ(reply.Value("mrco"), 600u);
    EXPECT_EQ(reply.Value("mtco"), 600u);
    EXPECT_EQ(reply.List().children.size(), 600u);
  }
  EXPECT_EQ(_cache->GetCatalogueCursors().GetOpenCount(), 0u);
}

// A request that finds every slot taken waits a bounded time, then is told to come back.
TEST_F(DaapServerTest, RequestFindingEverySlotTakenGets503AfterTheBoundedWait) {
  Start(3);
  for (int i = 0; i < kDaapMaxListings; ++i) ASSERT_TRUE(_server->AcquireListing());
  std::atomic<bool> answered{false};
  Reply reply;
  std::thread waiter([&] {
    reply = Get("/databases/1/items?meta=dmap.itemid");
    answered = true;
  });
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  _clock.Advance(kDaapListingWaitMs - 1);
  EXPECT_FALSE(answered.load());
  _clock.Advance(1);
  waiter.join();
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(reply.Has("Retry-After: 2")) << reply.head;
  for (int i = 0; i < kDaapMaxListings; ++i) _server->ReleaseListing();
  EXPECT_EQ(Get("/databases/1/items?meta=dmap.itemid").Value("mrco"), 3u);
}

// One address holds one listing slot at most: its next listing waits for its own slot,
// then is told to come back, while another address is answered at once.
TEST_F(DaapServerTest, OneAddressHoldsOneListingSlotWhileOthersAreAnswered) {
  Start(3);
  {
    const KivClientScope attacker("127.0.0.2");
    ASSERT_TRUE(_server->AcquireListing());
  }
  std::atomic<bool> answered{false};
  Reply refused;
  std::thread waiter([&] {
    refused = Receive(Send("/databases/1/items?meta=dmap.itemid", "", "127.0.0.2"));
    answered = true;
  });
  ASSERT_TRUE(_clock.WaitForWaiters(1));
  EXPECT_EQ(Receive(Send("/databases/1/items?meta=dmap.itemid", "", "127.0.0.3")).Value("mrco"), 3u);
  EXPECT_FALSE(answered.load());
  _clock.Advance(kDaapListingWaitMs);
  waiter.join();
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(refused.Has("Retry-After: 2")) << refused.head;
  _server->ReleaseListing("127.0.0.2");
  EXPECT_EQ(_server->GetListingsInUse(), 0);
  EXPECT_EQ(Receive(Send("/databases/1/items?meta=dmap.itemid", "", "127.0.0.2")).Value("mrco"), 3u);
}

// A player that reads a long listing slower than the minimum rate is cut at the deadline
// its length gives: the reply ends short and the listing's cursor is gone.
TEST_F(DaapServerTest, ListingReadBelowTheMinimumRateIsCutAtItsDeadline) {
  std::vector<XFile> files;
  for (uint32_t id = 1; id <= 600; ++id) files.push_back(Song(id, "song " + std::to_string(id)));
  _peerId = Apply("bud", "den", std::move(files));
  std::atomic<bool> held{false}, release{false};
  // Stopped before this test's locals go: the observer runs on the server's workers.
  const kivtest::OnScopeExit stopFirst([&] { Stop(); });
  StartServer([&](uint32_t written) {
    if (written == 256) {
      held = true;
      EXPECT_TRUE(kivtest::WaitUntil([&] { return release.load(); }, 20000));
    }
  });
  kivtest::LogCapture log;
  const int fd = Send("/databases/1/items?meta=dmap.itemid,dmap.itemname");
  ASSERT_TRUE(kivtest::WaitUntil([&] { return held.load(); }, 10000));
  EXPECT_EQ(_cache->GetCatalogueCursors().GetOpenCount(), 1u);
  // Far less than the listing's bytes at 16 KiB/s after the minute's grace is long past.
  _clock.Advance(120000);
  _cache->ReleaseIdleReaders();
  EXPECT_EQ(_cache->GetCatalogueCursors().GetOpenCount(), 0u);
  release = true;
  const std::string text = ReadUntilClose(fd);
  close(fd);
  const size_t end = text.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const size_t length = std::stoul(text.substr(text.find("Content-Length: ") + 16));
  EXPECT_LT(text.size() - end - 4, length);
  EXPECT_TRUE(log.Contains("DAAP songs of buddy"));
  EXPECT_EQ(_cache->GetCatalogueCursors().GetExpiredCount(), 1u);
}

// The buddy's catalogue rewritten at the same revision (other songs, another count) as the
// k-th read transaction a listing begins starts, for every k the listing has: wherever
// it lands, "mtco" is the size of the catalogue whose songs the reply lists, and a whole
// listing lists that many; written whole or streamed, the library or a delta.
TEST_F(DaapServerTest, CountAgreesWithTheListedSongsWhereverARewriteLands) {
  struct Catalogue {
    std::string prefix;
    uint32_t songs;
  };
  const Catalogue catalogues[] = {{"song ", 300}, {"other song ", 340}};
  std::atomic<int> shown{0};  // the catalogue the buddy has now
  std::atomic<int32_t> signature{7};
  Start(static_cast<int>(catalogues[0].songs));
  Database& database = *_cache->GetDatabase();
  std::atomic<int> wanted{0}, begun{0};
  std::atomic<bool> rewriting{false}, landed{false};
  // The rewrite runs on the thread about to begin its read: it lands before that read's
  // snapshot, after every earlier one.
  const auto rewrite = [&] {
    const int next = 1 - shown.load();
    std::vector<XFile> files;
    for (uint32_t id = 1; id <= catalogues[next].songs; ++id) {
      files.push_back(Song(id, catalogues[next].prefix + std::to_string(id)));
    }
    auto delta = std::make_unique<XFileSetDelta>();
    delta->server = Peer("bud", "den");
    delta->databaseSignature = ++signature;
    delta->fromRevision = 0;
    delta->toRevision = delta->currentRevision =
        static_cast<uint32_t>(_cache->GetRevisionByPeerId(_peerId));
    delta->addedFiles = std::move(files);
    _cache->ReceiveXFileSetDelta(Peer("bud", "den"), std::move(delta));
    shown = next;
  };
  struct Unobserve {
    Database& database;
    ~Unobserve() { database.ObserveStatements(nullptr); }
  } unobserve{database};
  database.ObserveStatements([&](const char* sql) {
    if (rewriting.load() || std::string(sql).rfind("select count(*) from SCHEMA", 0) != 0) return;
    if (wanted.load() == 0 || begun.fetch_add(1) + 1 != wanted.load()) return;
    rewriting = true;
    // On a thread of its own, waited for here: called from inside SQLite's statement trace, the
    // reading connection's own lock is held, and the rewrite takes the pool's lock, which the
    // pool holds while it sets up connections: the wrong order for ThreadSanitizer.
    std::thread(rewrite).join();
    rewriting = false;
    landed = true;
  });
  struct Case {
    const char* what;
    bool streamed;
    bool delta;
  };
  const Case cases[] = {
      {"whole library", false, false},
      {"streamed library", true, false},
      {"whole delta", false, true},
      {"streamed delta", true, true},
  };
  for (const Case& c : cases) {
    _server->SetStreamedListingMinSongs(c.streamed ? 1 : SIZE_MAX);
    bool rewritten = true;
    for (int k = 1; rewritten && k < 20; ++k) {
      SCOPED_TRACE(std::string(c.what) + ", rewritten at read " + std::to_string(k));
      const int32_t now = _server->CurrentRevision().current;
      std::string target = "/databases/1/items?meta=dmap.itemid,dmap.itemname&revision-number=" +
                           std::to_string(now);
      if (c.delta) target += "&delta=" + std::to_string(now - 1);
      begun = 0;
      landed = false;
      wanted = k;
      const Reply reply = Get(target);
      wanted = 0;
      rewritten = landed.load();
      ASSERT_EQ(reply.status, 200) << reply.head;
      const DmapElement& list = reply.List();
      ASSERT_FALSE(list.children.empty());
      const std::string first = list.children[0].Find("minm")->Text();
      const Catalogue& listed = catalogues[first.rfind(catalogues[1].prefix, 0) == 0 ? 1 : 0];
      for (const DmapElement& song : list.children) {
        ASSERT_EQ(song.Find("minm")->Text().rfind(listed.prefix, 0), 0u)
            << "songs of two catalogues in one reply";
      }
      EXPECT_EQ(reply.Value("mtco"), listed.songs) << "the count is of the other catalogue";
      if (reply.Value("muty") == 0) EXPECT_EQ(list.children.size(), listed.songs);
      EXPECT_EQ(reply.Value("mrco"), list.children.size());
    }
    EXPECT_FALSE(rewritten) << "the listing begins more reads than tried";
  }
}

// The buddy replaces its whole catalogue (a new signature) and its revisions start again
// from 0. Clients keep the revision they were shown: the held update is answered with a
// higher one, and a delta from the old catalogue gets the new one whole.
TEST_F(DaapServerTest, ReplacedCatalogueKeepsShownRevisionsRising) {
  Start(3);
  Change({Song(4, "four")}, {});  // revision 3
  EXPECT_EQ(Get("/databases/1/items?revision-number=3").Value("mrco"), 4u);
  const std::string session = std::to_string(Get("/login").root.Find("mlid")->Number());
  const int held = Send("/update?session-id=" + session + "&revision-number=3");
  ASSERT_TRUE(kivtest::WaitUntil([&] { return _server->GetHeldRequestCount() == 1; }));

  auto replaced = std::make_unique<XFileSetDelta>();
  replaced->server = Peer("bud", "den");
  replaced->databaseSignature = 8;
  replaced->fromRevision = 0;
  replaced->toRevision = replaced->currentRevision = 1;
  replaced->addedFiles = {Song(10, "ten"), Song(11, "eleven")};
  _cache->ReceiveXFileSetDelta(Peer("bud", "den"), std::move(replaced));
  ASSERT_EQ(_cache->GetRevisionByPeerId(_peerId), 1);

  // The new catalogue starts above the 3 shown: its revision 1 is shown as 5.
  const Reply update = Receive(held);
  EXPECT_EQ(update.status, 200) << update.head;
  EXPECT_EQ(update.root.Find("musr")->Number(), 5u);
  const Reply whole = Get("/databases/1/items?meta=dmap.itemid&revision-number=5&delta=3");
  ASSERT_EQ(whole.root.code, "adbs");
  EXPECT_EQ(whole.Value("muty"), 0u);
  EXPECT_EQ(whole.Value("mtco"), 2u);
  std::vector<uint64_t> listed;
  for (const DmapElement& song : whole.List().children) listed.push_back(song.Find("miid")->Number());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(whole.root.Find("mudl"), nullptr);
  // An old revision alone is served as the catalogue now; the next change is a delta again.
  EXPECT_EQ(Get("/databases/1/items?revision-number=3").Value("mrco"), 2u);
  Change({Song(12, "twelve")}, {10});  // revision 2: shown 6
  const Reply delta = Get("/databases/1/items?meta=dmap.itemid&revision-number=6&delta=5");
  EXPECT_EQ(delta.Value("muty"), 1u);
  ASSERT_EQ(delta.List().children.size(), 1u);
  EXPECT_EQ(delta.List().children[0].Find("miid")->Number(), 12u);
  ASSERT_NE(delta.root.Find("mudl"), nullptr);
  EXPECT_EQ(delta.root.Find("mudl")->children.at(0).Number(), 10u);
  // Level with the buddy: held again.
  const int level = Send("/update?session-id=" + session + "&revision-number=6");
  EXPECT_TRUE(kivtest::WaitUntil([&] { return _server->GetHeldRequestCount() == 1; }));
  close(level);
}

// A listing of several batches gives every song once, in the order of the catalogue's own
// whole read, and lets another server's catalogue calls and the next delta in while it is
// written: the listing waits after its first batch until they are done, and still lists
// the revision it began with.
TEST_F(DaapServerTest, BigListingLetsOtherCatalogueCallsIn) {
  constexpr uint32_t kSongs = 1000;  // three whole batches and a part
  std::vector<XFile> files;
  for (uint32_t i = 0; i < kSongs; ++i) {
    const uint32_t id = i * 389 % kSongs + 1;  // stored out of id order
    files.push_back(Song(id, "song " + std::to_string(id)));
  }
  _peerId = Apply("bud", "den", std::move(files));
  std::vector<XFile> listed;
  _cache->GetXFilesNoFilter(CatalogueMedia::kMusic, _peerId, -1, _cache->GetRevisionByPeerId(_peerId), listed,
                            *_cache->GetXMusicProfile(nullptr), nullptr);
  std::atomic<bool> inListing{false}, otherDone{false}, sawOther{false};
  std::atomic<int> batches{0};
  // Stopped before this test's locals go: the observer runs on the server's workers.
  const kivtest::OnScopeExit stopFirst([&] { Stop(); });
  StartServer([&](uint32_t written) {
    ++batches;
    if (written != 256) return;
    inListing = true;
    sawOther = kivtest::WaitUntil([&] { return otherDone.load(); }, 10000);
  });

  Reply reply;
  // The listing pauses after its first batch for as long as the calls below take (seconds
  // under a sanitizer on a loaded machine): the client waits out the observer's own bound.
  std::thread client([&] { reply = Receive(Send("/databases/1/items?meta=dmap.itemid,dmap.itemname"), 30000); });
  const bool listing = kivtest::WaitUntil([&] { return inListing.load(); }, 20000);
  Peer peer;
  bool named = false;
  int32_t counted = -1;
  int32_t revisionAfter = 0;
  if (listing) {
    named = _cache->GetPeerServerNameById(_peerId, peer);
    counted = _cache->GetXFilesCountNoFilter(CatalogueMedia::kMusic, _peerId, -1, _cache->GetRevisionByPeerId(_peerId),
                                             *_cache->GetXMusicProfile(nullptr));
    // The next revision renames the songs of the last batches.
    auto delta = std::make_unique<XFileSetDelta>();
    delta->server = Peer("bud", "den");
    delta->databaseSignature = 7;
    delta->fromRevision = clientcachetest::kCatalogueRevision;
    delta->toRevision = delta->currentRevision = clientcachetest::kCatalogueRevision + 1;
    delta->addedFiles.emplace();
    for (size_t i = 600; i < listed.size(); ++i) {
      XFile renamed = listed[i];
      renamed.music->name = "renamed " + renamed.music->name;
      delta->addedFiles->push_back(std::move(renamed));
    }
    _cache->ReceiveXFileSetDelta(Peer("bud", "den"), std::move(delta));
    revisionAfter = _cache->GetRevisionByPeerId(_peerId);
  }
  otherDone = true;
  client.join();
  ASSERT_TRUE(listing) << "the listing never wrote its first batch";
  EXPECT_TRUE(sawOther) << "the other catalogue calls waited for the whole listing";
  EXPECT_TRUE(named);
  EXPECT_EQ(counted, static_cast<int32_t>(kSongs));
  EXPECT_EQ(revisionAfter, static_cast<int32_t>(clientcachetest::kCatalogueRevision) + 1)
      << "the delta waited for the listing";
  EXPECT_EQ(batches.load(), 4);

  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Value("mrco"), kSongs);
  std::vector<std::string> expected, written;
  for (const XFile& file : listed) expected.push_back(std::to_string(file.id) + " " + file.music->name);
  for (const DmapElement& song : reply.List().children) {
    written.push_back(std::to_string(song.Find("miid")->Number()) + " " + song.Find("minm")->Text());
  }
  EXPECT_EQ(written.size(), kSongs);
  EXPECT_TRUE(written == expected) << "the listing is not the catalogue's order";
}

// The library's own container item is counted: it is listed.
TEST_F(DaapServerTest, ContainersCountWhatIsListed) {
  Start(2);
  const Reply none = Get("/databases/1/containers");
  ASSERT_EQ(none.root.code, "aply");
  EXPECT_EQ(none.Value("mtco"), 1u);
  EXPECT_EQ(none.Value("mrco"), 1u);
  ASSERT_EQ(none.List().children.size(), 1u);
  EXPECT_EQ(none.List().children[0].Find("mimc")->Number(), 2u);
  EXPECT_EQ(none.List().children[0].ChildCodes(), (std::vector<std::string>{"miid", "minm", "mpco", "mimc"}));
}

TEST_F(DaapServerTest, PlaylistsAndTheirSongs) {
  Start(3, {List(10, "b list"), List(11, "a list")},
        {XPlaylistItem(100, 10, 1), XPlaylistItem(101, 10, 3), XPlaylistItem(102, 11, 2)});
  const Reply lists = Get("/databases/1/containers");
  EXPECT_EQ(lists.Value("mtco"), 3u);
  EXPECT_EQ(lists.Value("mrco"), 3u);
  ASSERT_EQ(lists.List().children.size(), 3u);
  std::vector<std::string> names;
  for (const DmapElement& list : lists.List().children) names.push_back(list.Find("minm")->Text());
  EXPECT_EQ(names[1], "a list");
  EXPECT_EQ(names[2], "b list");
  const uint64_t bId = lists.List().children[2].Find("miid")->Number();
  EXPECT_EQ(lists.List().children[2].Find("mimc")->Number(), 2u);

  const Reply songs = Get("/databases/1/containers/" + std::to_string(bId) + "/items");
  ASSERT_EQ(songs.root.code, "apso");
  EXPECT_EQ(songs.Value("mtco"), 2u);
  EXPECT_EQ(songs.Value("mrco"), 2u);
  std::vector<uint64_t> ids;
  for (const DmapElement& entry : songs.List().children) {
    EXPECT_EQ(entry.ChildCodes(), (std::vector<std::string>{"mikd", "miid", "mcti"}));
    ids.push_back(entry.Find("miid")->Number());
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3}));
}

// Debian's DAAP clients, libdmapsharing and Net::DAAP::DMAP (over HTTP::Tiny), log in and
// list every song, names as stored (markup, quotes, control bytes, non-ASCII), the playlists
// and each one's entries, and log out.
TEST_F(DaapServerTest, DebianClientsListSongsAndPlaylists) {
  const std::vector<std::string> odd = {"<b>&amp;", "\"q\" 'a'", "tab\there", "caf\xC3\xA9",
                                        "\xE6\x97\xA5\xE6\x9C\xAC", "Night/Day", "%20?#"};
  std::vector<std::string> names;
  std::vector<XFile> files;
  for (uint32_t id = 1; id <= 30; ++id) {
    names.push_back(id <= odd.size() ? odd[id - 1] : "song " + std::to_string(id));
    files.push_back(Song(id, names.back()));
  }
  _peerId = Apply("bud", "den", std::move(files), {List(10, "mix"), List(11, "<odd> & \"list\"")},
                  {XPlaylistItem(100, 10, 1), XPlaylistItem(101, 10, 3), XPlaylistItem(102, 11, 2)});
  StartServer();

  // Both clients list the songs written whole, then as they are streamed.
  for (size_t streamedFrom : {SIZE_MAX, size_t{1}}) {
    SCOPED_TRACE(streamedFrom == 1 ? "streamed" : "whole");
    _server->SetStreamedListingMinSongs(streamedFrom);
    kivtest::TempDir dir;
    std::string output;
    ASSERT_EQ(kivtest::RunCommand("/usr/bin/python3 " + kivtest::SourceDir() + "/HttpServer/Daap/tests/daap_client.py 127.0.0.1 " +
                                      std::to_string(_port) + " 20 " + dir.File("titles") + " 2>&1",
                                  &output),
              0)
        << output;
    EXPECT_NE(output.find("connected 1"), std::string::npos) << output;
    EXPECT_NE(output.find("songs 30\n"), std::string::npos) << output;
    // The library is a list too: 30 entries, then 2 and 1.
    EXPECT_NE(output.find("playlists 3 items 33\n"), std::string::npos) << output;
    EXPECT_NE(output.find("disconnected 1"), std::string::npos) << output;
    std::vector<std::string> titles;
    std::istringstream lines(kivtest::ReadFile(dir.File("titles")));
    for (std::string line; std::getline(lines, line);) titles.push_back(line);
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, expected);

    std::string perl;
    ASSERT_EQ(kivtest::RunCommand("perl " + kivtest::SourceDir() + "/HttpServer/Daap/tests/daap_perl_client.pl 127.0.0.1 " +
                                      std::to_string(_port) + " 2>&1",
                                  &perl),
              0)
        << perl;
    EXPECT_EQ(perl.substr(0, perl.find(" seconds")), "songs 30 playlists 3 items 33");
    EXPECT_EQ(_server->GetSessions().Size(), 0u);  // both logged out
  }
}

// libdmapsharing follows a change and plays a song. Its "/update" at the listed revision is
// held until the share changes, then it reads the delta (the added song in, the removed one
// out) and fetches a song at the location the library gave it: the file's bytes, which
// ffprobe decodes. Songs are listed out of id order. A share of 2,000 songs: the library's
// own parser appends each listed song to a linked list, which costs minutes on 50,000
// (bench/dmap_bench.sh runs that).
TEST_F(DaapServerTest, LibdmapsharingFollowsAChangeAndPlaysASong) {
  constexpr uint32_t kShare = 2000, kPlayed = 7, kRemoved = 5, kAdded = kShare + 1;
  kivtest::TempDir dir;
  const std::string wav = dir.File("tone.wav"), mp3 = dir.File("tone.mp3");
  ASSERT_EQ(kivtest::RunCommand("sox -q -n -r 44100 -c 2 " + wav + " synth 2 sine 440 && lame --quiet -b 128 " +
                                wav + " " + mp3),
            0);
  const std::string bytes = kivtest::ReadFile(mp3);
  ASSERT_GT(bytes.size(), 10000u);
  // Stored (so listed) from the last id down: the library's records are in listing order,
  // while the delta and the played song name the share's ids.
  std::vector<XFile> files;
  for (uint32_t id = kShare; id >= 1; --id) files.push_back(Song(id, "song " + std::to_string(id)));
  files[kShare - kPlayed].size = static_cast<uint32_t>(bytes.size());
  _peerId = Apply("bud", "den", std::move(files));
  // The played song whole in the content cache.
  Seed("insert into SEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, FileSize, Offset, Size, Data) values (" +
           std::to_string(_peerId) + ", " + std::to_string(kPlayed) + ", " + std::to_string(clientcachetest::kNow) +
           ", " + std::to_string(clientcachetest::kNow) + ", " + std::to_string(bytes.size()) + ", 0, " +
           std::to_string(bytes.size()) + ", readfile('" + mp3 + "'));",
       ClientContentCache::DATABASE_NAME);
  ClientContentCache* content = _cache->GetClientContentCache();
  ASSERT_TRUE(content->Start());
  const kivtest::OnScopeExit stopContent([&] {
    Stop();
    content->Shutdown();
    EXPECT_TRUE(content->WaitShutdownCompletion());
  });
  StartServer();

  std::string output;
  int status = -1;
  std::atomic<bool> ended{false};
  std::thread client([&] {
    status = kivtest::RunCommand("/usr/bin/python3 " + kivtest::SourceDir() +
                                     "/HttpServer/Daap/tests/daap_client.py 127.0.0.1 " + std::to_string(_port) + " 60 " +
                                     dir.File("titles") + " --follow --play " + std::to_string(kPlayed) + " " +
                                     dir.File("played") + " 2>&1",
                                 &output);
    ended = true;
  });
  // The change comes once the client's update is held, so it cannot be listed with the rest.
  const bool held = kivtest::WaitUntil([&] { return ended || _server->GetHeldRequestCount() == 1; }, 60000) &&
                    !ended;
  if (held) Change({Song(kAdded, "added song")}, {kRemoved});
  client.join();
  ASSERT_TRUE(held) << "the client's update was never held\n" << output;
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("songs 2000\n"), std::string::npos) << output;
  EXPECT_NE(output.find("following 2\n"), std::string::npos) << output;
  EXPECT_NE(output.find("update 200 3 "), std::string::npos) << output;
  EXPECT_NE(output.find("delta 200 muty 1 added 1 removed 1 songs 2000 "), std::string::npos) << output;
  EXPECT_NE(output.find("added 2001 added song\n"), std::string::npos) << output;
  EXPECT_NE(output.find("removed 5\n"), std::string::npos) << output;
  const std::string titles = kivtest::ReadFile(dir.File("titles"));
  EXPECT_NE(titles.find("\nadded song\n"), std::string::npos);
  EXPECT_EQ(titles.find("\nsong 5\n"), std::string::npos);
  EXPECT_NE(titles.find("\nsong 6\n"), std::string::npos);

  EXPECT_NE(output.find("played 200 " + std::to_string(bytes.size()) + " audio/mpeg\n"), std::string::npos)
      << output;
  EXPECT_TRUE(kivtest::ReadFile(dir.File("played")) == bytes);
  std::string probe, decoded;
  EXPECT_EQ(kivtest::RunCommand("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name "
                                "-of default=nw=1:nk=1 " + dir.File("played"),
                                &probe),
            0);
  EXPECT_EQ(probe, "mp3\n");
  EXPECT_EQ(kivtest::RunCommand("ffmpeg -nostdin -v error -i " + dir.File("played") + " -f null - 2>&1", &decoded), 0);
  EXPECT_EQ(decoded, "");
  EXPECT_NE(output.find("disconnected 1"), std::string::npos) << output;
  EXPECT_EQ(_server->GetSessions().Size(), 0u);
}

// Refusals are statuses, never empty 200s; ids past 32 bits never wrap onto a real one.
TEST_F(DaapServerTest, RefusalStatuses) {
  Start(2);
  struct Case {
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"/databases/2/items", 404},
      {"/databases/4294967297/items", 404},
      {"/databases/x/items", 404},
      {"/databases/1", 404},
      {"/databases/1/other", 404},
      {"/databases/1/items/99", 404},
      {"/databases/1/items/4294967297", 404},
      {"/databases/1/items/4294967297.mp3", 404},
      {"/databases/1/items/1/more", 404},
      {"/databases/1/containers/4294967297/items", 404},
      {"/databases/1/containers/77/items", 404},
      {"/databases/1/containers/1/other", 404},
      {"/databasesx", 404},
      {"/databases/1/items", 200},
      {"/databases/1/containers/1/items", 200},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(c.target).status, c.status) << c.target;
}

TEST_F(DaapServerTest, UnknownBuddyIsUnavailable) {
  Start(1);
  Stop();
  _peerId = 12345;
  StartServer();
  EXPECT_EQ(Get("/databases").status, 503);
  EXPECT_EQ(Get("/databases/1/items").status, 503);
  EXPECT_EQ(Get("/server-info").status, 503);
}

// Answered at once: the test clock never moves, so a wait on it would never end.
TEST_F(DaapServerTest, OfflineBuddysSongIsRefusedAtOnce) {
  Start(2);
  Seed("update PEERS set XmppPresence = 0 where Id = " + std::to_string(_peerId) + ";");
  ASSERT_FALSE(_cache->IsPeerServerOnline(_peerId));
  const Reply reply = Get("/databases/1/items/1.mp3");
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(reply.Has("Retry-After: 5")) << reply.head;
}

TEST_F(DaapServerTest, ListingSlotsAreBoundedAndStopEndsTheWait) {
  Start(1);
  for (int i = 0; i < kDaapMaxListings; ++i) ASSERT_TRUE(_server->AcquireListing());
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = _server->AcquireListing() ? 1 : 0; });
  // The fifth waits until a slot frees.
  _server->ReleaseListing();
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(_server->GetListingsInUse(), kDaapMaxListings);
  std::thread stopped([&] { result = _server->AcquireListing() ? 1 : 0; });
  _server->Shutdown();
  stopped.join();
  EXPECT_EQ(result, 0);
}

// The pure form answers as the catalogue form did.
TEST_F(DaapServerTest, FileTypeForProfileWithoutCatalogueRead) {
  _peerId = Apply("bud", "den", {Song(1, "x")});
  const int32_t self = Apply("me", "desk", {Song(2, "y")});
  XMusicProfile profile;
  profile.fileFormatsSupported = {FILETYPE_MP3};
  profile.requestedBitRate = 160;
  struct Case {
    const char* what;
    XFileType type;
    uint16_t bitrate;
    bool rawOnly;
    bool local;
  };
  const Case cases[] = {
      {"under", FILETYPE_MP3, 128, false, false}, {"over", FILETYPE_MP3, 320, false, false},
      {"over, local", FILETYPE_MP3, 320, false, true}, {"unlisted", FILETYPE_FLAC, 128, false, false},
      {"raw only", FILETYPE_FLAC, 900, true, false},
  };
  for (const Case& c : cases) {
    XFile file = Song(1, "x", c.bitrate);
    file.fileType = c.type;
    if (c.rawOnly) file.GetMusic()->transcodingtype = XFILE_RAW_FORMAT_ONLY;
    bool oldTranscode = false, isThisPeer = false, newTranscode = true;
    const XFileType old = _cache->GetFileTypeForProfile(file, c.local ? self : _peerId, profile, oldTranscode, isThisPeer);
    const XFileType pure = ClientCache::GetFileTypeForProfile(file, profile, c.local, newTranscode);
    EXPECT_EQ(pure, old) << c.what;
    EXPECT_EQ(newTranscode, oldTranscode) << c.what;
  }
}

}  // namespace
