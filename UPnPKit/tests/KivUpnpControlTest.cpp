// SOAP control over real HTTP: curl posts to a media server whose content operations are
// fixed, and the replies are compared byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HttpKit/KivHttpServer.h"
#include "UPnPKit/KivSoapEnvelope.h"
#include "UPnPKit/KivUpnpMediaServerDevice.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::RunCommand;

// The service types stand in three places that must agree: the SOAPACTION header, the namespace of
// the action element and the expected reply.
constexpr const char* kCd = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char* kCm = "urn:schemas-upnp-org:service:ConnectionManager:1";

// The Result of "stream...": kStreamedPieces pieces of text the reply escapes, read twice
// (measured, then sent). "streamcut" fails when sent, after half of them; "streambroken"
// when measured; "streambusy" finds no place when measured, "streamlate" when sent;
// "...escaped" gives its pieces already escaped for the reply.
constexpr int kStreamedPieces = 40;
// Each piece opens with characters the reply must escape and a two-byte UTF-8 letter, then is
// filled up to 3000 bytes with a letter chosen by the index. Piece 0 has 17 bytes of opening and
// 2983 times 'a'. The opening is far shorter than 3000, so resize pads and does not cut, and no
// piece ends inside a character.
std::string StreamedPiece(int index) {
  std::string piece = "<piece " + std::to_string(index) + "> & \"\xC3\xA9\" ";
  piece.resize(3000, static_cast<char>('a' + index % 26));
  return piece;
}
// Returns a source that opens a new pass over the same pieces at each call. The behaviour is
// picked by the start of the text, the escaping by its end, so "children:streamcutescaped" is both
// cut and escaped.
KivUpnpValueSource StreamedResult(const std::string& what) {
  const bool cut = what.rfind("children:streamcut", 0) == 0;
  const bool broken = what.rfind("children:streambroken", 0) == 0;
  const bool busy = what.rfind("children:streambusy", 0) == 0;
  const bool late = what.rfind("children:streamlate", 0) == 0;
  const bool escaped = what.ends_with("escaped");
  // Counts the passes of one Result. It is shared because the lambda is not mutable and may be
  // copied: all copies must count on together, or the sending pass would take itself for the first
  // one.
  auto passes = std::make_shared<int>(0);
  return [=]() -> KivUpnpValuePieces {
    const int pass = ++*passes;
    // The position belongs to one pass, so the second pass starts again at piece 0.
    auto next = std::make_shared<int>(0);
    return [=](std::string& out) {
      const int index = (*next)++;
      // Busy is reported at the first piece or not at all, while out is still untouched: in pass 1
      // for "streambusy", in pass 2 for "streamlate".
      if (index == 0 && ((busy && pass == 1) || (late && pass == 2))) return KivHttpPulledBody::Step::kBusy;
      // "streambroken" fails at its fourth piece in whichever pass, so measuring already ends
      // there. "streamcut" is measured in full and fails in pass 2 at index 20, after 20 pieces or
      // 60000 bytes before escaping.
      if ((broken && index == 3) || (cut && pass == 2 && index == kStreamedPieces / 2)) {
        return KivHttpPulledBody::Step::kFailed;
      }
      // Escaping piece by piece gives the same text as escaping the whole, since each character is
      // escaped by itself and none is split between pieces.
      out += escaped ? KivSoapEnvelope::EscapeText(StreamedPiece(index)) : StreamedPiece(index);
      // The last piece, index 39, comes together with kEnd; no further call with empty text
      // follows it.
      return index + 1 == kStreamedPieces ? KivHttpPulledBody::Step::kEnd : KivHttpPulledBody::Step::kMore;
    };
  };
}

// Browse answers "ok" outputs (UpdateID set as "UpdateId") for object "0", fails for "fail"
// and faults 701 for "missing".
class FixedServer : public KivUpnpMediaServerDevice {
 public:
  // These values come back in the expected replies, such as "42" as the Id of GetSystemUpdateID.
  // SinkProtocolInfo is set to empty text, and GetProtocolInfo is expected to give an empty Sink.
  FixedServer() : KivUpnpMediaServerDevice("Fixed", "fixed-control", 0, false) {
    GetContentDirectory()->SetStateVariable("SystemUpdateID", "42");
    GetContentDirectory()->SetStateVariable("SortCapabilities", "dc:title");
    GetConnectionManager()->SetStateVariable("SinkProtocolInfo", "");
    GetConnectionManager()->SetStateVariable("SourceProtocolInfo", "http-get:*:audio/mpeg:*");
  }
  // The prefix put before the id shows in the reply which operation the server chose and what id
  // reached it after unescaping.
  int OnBrowseMetadata(KivUpnpAction& action, const std::string& objectId) override {
    return Answer(action, "meta:" + objectId);
  }
  int OnBrowseDirectChildren(KivUpnpAction& action, const std::string& objectId) override {
    return Answer(action, "children:" + objectId);
  }
  // Reached when there are criteria; the table expects a Search with empty ones to arrive at
  // OnBrowseDirectChildren instead.
  int OnSearch(KivUpnpAction& action, const std::string& containerId,
               const std::string& criteria) override {
    return Answer(action, "search:" + containerId + ":" + criteria);
  }

 private:
  // Builds the outputs shared by the three operations, or returns -1 to refuse. TotalMatches is
  // not set here, which is why the expected replies carry it empty.
  static int Answer(KivUpnpAction& action, const std::string& what) {
    std::string filter;
    // The request spells it Filter; asking in lower case also checks that argument names are found
    // whatever their case.
    if (action.GetArgumentValue("filter", filter) != 0) return -1;
    // Returns -1 without setting an error, which the table expects to become fault 800. The branch
    // for "missing" sets 701 first, and that code must survive.
    if (what.find("fail") != std::string::npos) return -1;
    if (what.find("missing") != std::string::npos) {
      action.SetError(701, "No such object");
      return -1;
    }
    const bool escaped = what.ends_with("escaped");
    // Streaming is for children alone: "meta:stream" would be answered whole. The streamed Result
    // leaves out the filter, so the expected text is just the pieces joined. The escaped flag has
    // to match what the source gives, or the reply would be escaped twice or not at all.
    if (what.rfind("children:stream", 0) == 0) {
      if (action.SetStreamedArgumentValue("Result", StreamedResult(what), nullptr, escaped) != 0) return -1;
    } else if (escaped) {
      // Escaped as the reply would, so that the reply is the one of the plain text.
      if (action.SetEscapedArgumentValue("Result", KivSoapEnvelope::EscapeText(what + " [" + filter + "]")) != 0) {
        return -1;
      }
    } else if (action.SetArgumentValue("Result", what + " [" + filter + "]") != 0) {
      return -1;
    }
    if (action.SetArgumentValue("NumberReturned", "1") != 0) return -1;
    return action.SetArgumentValue("UpdateId", "42");  // the table spells it UpdateID
  }
};

// Returns the status line, headers and body as curl received them, with nothing parsed. An empty
// soapAction sends no such header. The path, soapAction and extra go into a shell command, the
// first two inside single quotes, so they must not contain one.
std::string Post(int port, const std::string& path, const std::string& soapAction,
                 const std::string& body, const std::string& extra = "") {
  kivtest::TempDir dir;
  const std::string file = dir.File("body.xml");
  EXPECT_TRUE(kivtest::WriteFile(file, body));
  std::string output;
  // The body travels in a file so that the shell does not touch its quotes, and --data-binary
  // keeps its line breaks. curl's exit status is not looked at: a reply that ends early still
  // gives the bytes that arrived, which the cut-reply test needs.
  RunCommand("curl -s -i --max-time 10 -H 'Content-Type: text/xml; charset=\"utf-8\"' " +
                 (soapAction.empty() ? std::string() : "-H 'SOAPACTION: " + soapAction + "' ") +
                 extra + " --data-binary @" + file + " 'http://127.0.0.1:" +
                 std::to_string(port) + path + "' 2>/dev/null",
             &output);
  return output;
}

// The arguments go in as raw XML. A caller has to escape its values itself, and can also send
// markup or bytes that are not well formed on purpose.
std::string Action(const char* service, const std::string& name, const std::string& args) {
  return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         name + " xmlns:u=\"" + service + "\">" + args + "</u:" + name +
         "></s:Body></s:Envelope>";
}

// Gives all six inputs of Browse, because a request with some left out is expected to fail with
// 402. The id is not escaped: "&lt;7&gt;" reaches the operation as "<7>".
std::string BrowseArgs(const std::string& id, const std::string& flag) {
  return "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag +
         "</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
         "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>";
}

// Fits 200 and 500 only, since any other status would get the reason of 500. The order of the
// headers and the space after "EXT:" count, as the whole reply is compared; Content-Length is in
// bytes, so an accented letter in UTF-8 counts as two.
std::string Reply(int status, const std::string& body) {
  const std::string reason = status == 200 ? "OK" : "Internal Server Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nServer: " +
         KivHttpServer::kDefaultServerHeader + "\r\nEXT: \r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
}

// The outputs must be listed in the order the reply has them, with unset ones as empty text. The
// envelope comes from KivSoapEnvelope itself, so a change in its writing changes the expected text
// as well.
std::string Outputs(const char* service, const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& outputs) {
  return Reply(200, KivSoapEnvelope::WriteResponse(service, name, outputs));
}

// The HTTP status is 500 whatever the UPnP code is; a code such as 701 shows only in the body.
std::string Fault(int code, const std::string& description) {
  return Reply(500, KivSoapEnvelope::WriteFault(code, description));
}

std::string Quoted(const char* service, const std::string& name) {
  return std::string("\"") + service + "#" + name + "\"";
}

TEST(KivUpnpControlTest, CurlTableIsByteExact) {
  FixedServer device;
  ASSERT_EQ(0, device.Start());
  const int port = device.GetPort();
  const std::string cd = "/ContentDirectory/control";
  const std::string cm = "/ConnectionManager/control";
  const std::string reg = "/X_MS_MediaReceiverRegistrar/control";
  const char* registrar = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";
  // Three cases share this reply: quoted SOAPACTION, SOAPACTION without quotes, and argument names
  // in other case must make no difference. "[*]" is the Filter that BrowseArgs sends.
  const std::string browseResult = Outputs(
      kCd, "Browse",
      {{"Result", "meta:0 [*]"}, {"NumberReturned", "1"}, {"TotalMatches", ""}, {"UpdateID", "42"}});
  // Wrong argument sets and a bad BrowseFlag expect 402. Fault 401 is expected when the action is
  // unknown, or when the header, the body's namespace and the control URL do not agree on one
  // action. In the case escaped by the action, "&amp;amp;" is read as "&amp;" and must be escaped
  // once more in the reply, not twice.
  const struct {
    const char* name;
    std::string path;
    std::string soapAction;
    std::string body;
    std::string expected;
  } cases[] = {
      {"browse metadata", cd, Quoted(kCd, "Browse"), Action(kCd, "Browse", BrowseArgs("0", "BrowseMetadata")),
       browseResult},
      {"SOAPACTION without quotes", cd, std::string(kCd) + "#Browse",
       Action(kCd, "Browse", BrowseArgs("0", "BrowseMetadata")), browseResult},
      {"argument names in other case", cd, Quoted(kCd, "Browse"),
       Action(kCd, "Browse",
              "<objectid>0</objectid><BROWSEFLAG>BrowseMetadata</BROWSEFLAG><Filter>*</Filter>"
              "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
              "<SortCriteria/>"),
       browseResult},
      {"children", cd, Quoted(kCd, "Browse"), Action(kCd, "Browse", BrowseArgs("7", "BrowseDirectChildren")),
       Outputs(kCd, "Browse", {{"Result", "children:7 [*]"}, {"NumberReturned", "1"}, {"TotalMatches", ""},
                               {"UpdateID", "42"}})},
      {"children, Result escaped by the action", cd, Quoted(kCd, "Browse"),
       Action(kCd, "Browse", BrowseArgs("&lt;7&gt; &amp;amp; \xC3\xA9 escaped", "BrowseDirectChildren")),
       Outputs(kCd, "Browse", {{"Result", "children:<7> &amp; \xC3\xA9 escaped [*]"}, {"NumberReturned", "1"},
                               {"TotalMatches", ""}, {"UpdateID", "42"}})},
      {"bad browse flag", cd, Quoted(kCd, "Browse"), Action(kCd, "Browse", BrowseArgs("0", "Everything")),
       Fault(402, "Invalid BrowseFlag arg.")},
      {"failing browse", cd, Quoted(kCd, "Browse"), Action(kCd, "Browse", BrowseArgs("fail", "BrowseMetadata")),
       Fault(800, "Internal error")},
      {"fault of the operation kept", cd, Quoted(kCd, "Browse"),
       Action(kCd, "Browse", BrowseArgs("missing", "BrowseMetadata")), Fault(701, "No such object")},
      {"search", cd, Quoted(kCd, "Search"),
       Action(kCd, "Search",
              "<ContainerID>0</ContainerID><SearchCriteria>dc:title contains \"a&amp;b\"</SearchCriteria>"
              "<Filter></Filter><StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount>"
              "<SortCriteria></SortCriteria>"),
       Outputs(kCd, "Search", {{"Result", "search:0:dc:title contains \"a&b\" []"}, {"NumberReturned", "1"},
                               {"TotalMatches", ""}, {"UpdateID", "42"}})},
      {"search without criteria browses", cd, Quoted(kCd, "Search"),
       Action(kCd, "Search",
              "<ContainerID>5</ContainerID><SearchCriteria></SearchCriteria><Filter>x</Filter>"
              "<StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount><SortCriteria/>"),
       Outputs(kCd, "Search", {{"Result", "children:5 [x]"}, {"NumberReturned", "1"}, {"TotalMatches", ""},
                               {"UpdateID", "42"}})},
      {"missing argument", cd, Quoted(kCd, "Browse"),
       Action(kCd, "Browse", "<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"),
       Fault(402, "Invalid Args")},
      {"repeated argument", cd, Quoted(kCd, "Browse"),
       Action(kCd, "Browse", BrowseArgs("0", "BrowseMetadata") + "<objectID>1</objectID>"),
       Fault(402, "Invalid Args")},
      {"unknown argument", cd, Quoted(kCd, "Browse"),
       Action(kCd, "Browse", BrowseArgs("0", "BrowseMetadata") + "<Extra/>"), Fault(402, "Invalid Args")},
      {"output given as input", cd, Quoted(kCd, "GetSystemUpdateID"),
       Action(kCd, "GetSystemUpdateID", "<Id>1</Id>"), Fault(402, "Invalid Args")},
      {"unknown action", cd, Quoted(kCd, "Destroy"), Action(kCd, "Destroy", ""), Fault(401, "Invalid Action")},
      {"SOAPACTION names another action", cd, Quoted(kCd, "Search"),
       Action(kCd, "Browse", BrowseArgs("0", "BrowseMetadata")), Fault(401, "Invalid Action")},
      {"SOAPACTION names another service", cd, Quoted(kCm, "Browse"),
       Action(kCd, "Browse", BrowseArgs("0", "BrowseMetadata")), Fault(401, "Invalid Action")},
      {"body in another namespace", cd, Quoted(kCd, "Browse"),
       Action(kCm, "Browse", BrowseArgs("0", "BrowseMetadata")), Fault(401, "Invalid Action")},
      {"no SOAPACTION", cd, "", Action(kCd, "Browse", BrowseArgs("0", "BrowseMetadata")),
       Fault(401, "Invalid Action")},
      {"action of another service's control URL", cm, Quoted(kCd, "Browse"),
       Action(kCd, "Browse", BrowseArgs("0", "BrowseMetadata")), Fault(401, "Invalid Action")},
      {"system update id", cd, Quoted(kCd, "GetSystemUpdateID"), Action(kCd, "GetSystemUpdateID", ""),
       Outputs(kCd, "GetSystemUpdateID", {{"Id", "42"}})},
      {"sort capabilities", cd, Quoted(kCd, "GetSortCapabilities"), Action(kCd, "GetSortCapabilities", ""),
       Outputs(kCd, "GetSortCapabilities", {{"SortCaps", "dc:title"}})},
      {"protocol info", cm, Quoted(kCm, "GetProtocolInfo"), Action(kCm, "GetProtocolInfo", ""),
       Outputs(kCm, "GetProtocolInfo", {{"Source", "http-get:*:audio/mpeg:*"}, {"Sink", ""}})},
      {"connection ids", cm, Quoted(kCm, "GetCurrentConnectionIDs"),
       Action(kCm, "GetCurrentConnectionIDs", ""),
       Outputs(kCm, "GetCurrentConnectionIDs", {{"ConnectionIDs", "0"}})},
      {"connection 0", cm, Quoted(kCm, "GetCurrentConnectionInfo"),
       Action(kCm, "GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>"),
       Outputs(kCm, "GetCurrentConnectionInfo",
               {{"RcsID", "-1"}, {"AVTransportID", "-1"}, {"ProtocolInfo", ""},
                {"PeerConnectionManager", ""}, {"PeerConnectionID", "-1"}, {"Direction", "Output"},
                {"Status", "OK"}})},
      {"connection 5", cm, Quoted(kCm, "GetCurrentConnectionInfo"),
       Action(kCm, "GetCurrentConnectionInfo", "<ConnectionID>5</ConnectionID>"),
       Fault(706, "Invalid connection reference")},
      {"authorised", reg, "\"" + std::string(registrar) + "#IsAuthorized\"",
       Action(registrar, "IsAuthorized", "<DeviceID></DeviceID>"),
       Outputs(registrar, "IsAuthorized", {{"Result", "1"}})},
      {"register: output left empty", reg, "\"" + std::string(registrar) + "#RegisterDevice\"",
       Action(registrar, "RegisterDevice", "<RegistrationReqMsg>eA==</RegistrationReqMsg>"),
       Outputs(registrar, "RegisterDevice", {{"RegistrationRespMsg", ""}})},
  };
  // One running device answers all cases in turn, each from its own curl process. EXPECT_EQ lets
  // the later cases run after a mismatch, and the entry's name tells which one failed.
  for (const auto& entry : cases) {
    EXPECT_EQ(entry.expected, Post(port, entry.path, entry.soapAction, entry.body)) << entry.name;
  }
  EXPECT_EQ(0, device.Stop());
}

// A Result written while the reply is sent: the reply is byte for byte the one written
// whole. One that fails while it is measured is a fault; one that fails while it is sent
// is cut short of its Content-Length and its connection closed, logged.
TEST(KivUpnpControlTest, StreamedResultIsTheWholeOneOrCut) {
  FixedServer device;
  ASSERT_EQ(0, device.Start());
  const int port = device.GetPort();
  std::string text;
  // The 40 pieces are joined unescaped, 120000 bytes, and WriteResponse escapes them in one go;
  // this is the yardstick for both forms of streaming.
  for (int i = 0; i < kStreamedPieces; ++i) text += StreamedPiece(i);
  const std::string whole =
      Outputs(kCd, "Browse", {{"Result", text}, {"NumberReturned", "1"}, {"TotalMatches", ""}, {"UpdateID", "42"}});
  const std::string cd = "/ContentDirectory/control";
  const auto browse = [&](const char* id) {
    return Post(port, cd, Quoted(kCd, "Browse"), Action(kCd, "Browse", BrowseArgs(id, "BrowseDirectChildren")));
  };
  // Pieces the reply escapes, and pieces that come escaped: the same reply.
  for (const std::string form : {"", "escaped"}) {
    SCOPED_TRACE(form);
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print two replies of more than
    // 120000 bytes each.
    EXPECT_TRUE(browse(("stream" + form).c_str()) == whole);
    // The source fails while it is measured, before any of the reply has gone out, so a proper
    // fault can still be sent.
    EXPECT_EQ(browse(("streambroken" + form).c_str()), Fault(501, "Action Failed"));
    // Capturing starts just before the cut request, so the message looked for below cannot come
    // from the two requests above.
    kivtest::LogCapture log;
    const std::string cut = browse(("streamcut" + form).c_str());
    // The head announces the whole length; the body stops where the source failed.
    EXPECT_EQ(cut.substr(0, cut.find("\r\n\r\n")), whole.substr(0, whole.find("\r\n\r\n")));
    // Needed beside the next check, which a complete reply would pass too. That one shows that the
    // bytes sent are a plain beginning of the whole reply, with no fault text added after the
    // failure.
    EXPECT_LT(cut.size(), whole.size());
    EXPECT_EQ(whole.compare(0, cut.size(), cut), 0);
    EXPECT_TRUE(log.Contains("UPnP reply: failed after"));
  }
  EXPECT_EQ(0, device.Stop());
}

// A listing that finds no place, whether while it is measured or when its sending pass
// opens, is answered 503 with Retry-After before any byte of it, as the other servers
// answer a full listing they cannot give now; never a fault or a cut reply.
TEST(KivUpnpControlTest, StreamedResultWithoutAPlaceIs503) {
  FixedServer device;
  ASSERT_EQ(0, device.Start());
  // Length 0 and keep-alive: the refusal is a complete reply, and the connection stays usable.
  const std::string busy = std::string("HTTP/1.1 503 Service Unavailable\r\nServer: ") +
                           KivHttpServer::kDefaultServerHeader +
                           "\r\nRetry-After: 2\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
  // The "streamlate" ids are measured in full and report busy at the first piece of pass 2. They
  // can get a 503 only if the server asks for that piece before it sends the head.
  for (const char* id : {"streambusy", "streamlate", "streambusyescaped", "streamlateescaped"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Post(device.GetPort(), "/ContentDirectory/control", Quoted(kCd, "Browse"),
                   Action(kCd, "Browse", BrowseArgs(id, "BrowseDirectChildren"))),
              busy);
  }
  EXPECT_EQ(0, device.Stop());
}

TEST(KivUpnpControlTest, HostileBodiesGetPlainStatuses) {
  FixedServer device;
  ASSERT_EQ(0, device.Start());
  const int port = device.GetPort();
  const std::string cd = "/ContentDirectory/control";
  const std::string browse = Quoted(kCd, "Browse");
  const std::string server =
      std::string("\r\nServer: ") + KivHttpServer::kDefaultServerHeader;
  // Bodies that cannot be read as XML get a bare HTTP status with an empty body, not a SOAP fault.
  const std::string bad = "HTTP/1.1 400 Bad Request" + server + "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
  // The id of 70000 digits alone exceeds 65536 bytes, so the first case does not depend on the
  // size of the envelope around it. The byte 0xff occurs nowhere in UTF-8.
  const struct {
    const char* name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"over 64 KiB",
       Action(kCd, "Browse", BrowseArgs(std::string(70000, '0'), "BrowseMetadata")),
       "HTTP/1.1 413 Request Entity Too Large" + server + "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"DOCTYPE", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + Action(kCd, "Browse", BrowseArgs("&a;", "BrowseMetadata")),
       bad},
      {"not UTF-8", Action(kCd, "Browse", BrowseArgs("\xff", "BrowseMetadata")), bad},
      {"not XML", "Browse 0", bad},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(entry.expected, Post(port, cd, browse, entry.body)) << entry.name;
  }
  std::string get;
  // The reply itself is thrown away and curl prints just the status code, so the comparison is
  // with bare "405".
  RunCommand("curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" + std::to_string(port) + cd +
                 "'",
             &get);
  EXPECT_EQ("405", get);
  EXPECT_EQ(0, device.Stop());
}

// Byte 0x01 is not allowed in XML 1.0, 0xff is not UTF-8, and "&" and "]]>" may not stand
// unescaped in text, so the writer has to deal with each. xmllint must be installed; it exits with
// 0 only if the file is well formed.
TEST(KivUpnpControlTest, EnvelopesPassXmllint) {
  kivtest::TempDir dir;
  const std::string files[] = {
      KivSoapEnvelope::WriteResponse(kCd, "Browse", {{"Result", "<DIDL-Lite>\x01\xff&]]></DIDL-Lite>"}}),
      KivSoapEnvelope::WriteFault(402, "Invalid Args")};
  // The bound must follow the number of entries in files, or an added envelope would go unchecked.
  for (size_t i = 0; i < 2; ++i) {
    const std::string file = dir.File("e" + std::to_string(i) + ".xml");
    ASSERT_TRUE(kivtest::WriteFile(file, files[i]));
    EXPECT_EQ(0, RunCommand("xmllint --noout " + file)) << files[i];
  }
}

}  // namespace
