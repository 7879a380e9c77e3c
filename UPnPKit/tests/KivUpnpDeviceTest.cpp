/*
 * Drives the media server device through real loopback sockets, with curl and xmllint as outside
 * clients, and through the engine that hosts devices. RecordingDevice sits between the tests and
 * the real class: it notes its hooks as they run, keeps the port seen during set-up and can return
 * an error from it. Tests that call Start directly look at HTTP serving, port choice and the
 * local-only rule, while those with an engine look at hook order and at what remains after a
 * failed set-up. The last test checks that the service tables agree with themselves.
 */
#include "UPnPKit/KivUpnpDevice.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpKit/tests/HttpTestClient.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivOpt/SocketUtils.h"
#include "UPnPKit/KivInterfaceAddresses.h"
#include "UPnPKit/KivUpnpMediaServerDevice.h"
#include "UPnPKit/tests/SsdpTestSupport.h"
#include "tests/support/KivTestSupport.h"

namespace {

using kivtest::RunCommand;

// Returns the body, a newline and the status code, so one string carries both. The caller's
// options go in unquoted and must bring their own quotes. With no HTTP answer curl prints 000 as
// the code, which is why a closed port can be tested as "not 200".
std::string Curl(int port, const std::string& path, const std::string& options = "") {
  std::string output;
  RunCommand("curl -s -S --max-time 10 -o - -w '\\n%{http_code}' " + options +
                 " 'http://127.0.0.1:" + std::to_string(port) + path + "' 2>/dev/null",
             &output);
  return output;
}

// The status code that ends Curl's output.
std::string StatusOf(const std::string& output) {
  // For "abc\n200" the last newline is at 3, so the text from 4 on, "200", is returned. Without a
  // newline rfind gives npos, npos + 1 wraps to 0, and the whole text comes back.
  return output.substr(output.rfind('\n') + 1);
}

// A device type that records its hooks and can fail its set-up.
class RecordingDevice : public KivUpnpMediaServerDevice {
 public:
  // A nonzero setupResult becomes the return value of SetupDevice; zero lets the normal set-up
  // run.
  RecordingDevice(const std::string& udn, int port, int setupResult = 0, bool localOnly = false)
      : KivUpnpMediaServerDevice("Recording", udn, port, localOnly), _setupResult(setupResult) {}
  // Hands out a copy made under the lock, so the caller can compare it while hooks may still be
  // recording.
  std::vector<std::string> Calls() {
    KivMutexLock lock(_callsMutex);
    return _calls;
  }
  // Recorded before the base class runs, so the call is listed whatever the base returns.
  int Stop() override {
    Record("Stop");
    return KivUpnpMediaServerDevice::Stop();
  }
  // Port that GetPort gave while SetupDevice ran; it stays 0 if the hook was never reached.
  int portAtSetup = 0;

 protected:
  // The call and the port are stored before the error return, so a test of a failed set-up can
  // still see which port to probe.
  int SetupDevice() override {
    Record("SetupDevice");
    portAtSetup = GetPort();
    if (_setupResult != 0) return _setupResult;
    return SetupDeviceBase();
  }
  // Adds one icon whose URL path and file on disk are separate: clients ask for urlPath and the
  // bytes come from iconFile.
  int SetupIcons() override {
    Record("SetupIcons");
    KivUpnpIcon icon;
    icon.mimeType = "image/png";
    icon.width = icon.height = 48;
    icon.depth = 24;
    icon.urlPath = "/Images/Main-Mark_48px.png";
    icon.filePath = iconFile;
    AddIcon(icon);
    return 0;
  }

 public:
  // Must be set before the device starts, because SetupIcons reads it during set-up.
  std::string iconFile;

 private:
  void Record(const char* call) {
    KivMutexLock lock(_callsMutex);
    _calls.push_back(call);
  }
  int _setupResult;
  KivMutex _callsMutex;
  std::vector<std::string> _calls KIV_GUARDED_BY(_callsMutex);
};

// The device is never started here: the description is built from the constructor arguments and
// the icon alone, and fixed arguments keep the text equal from run to run.
TEST(KivUpnpDeviceTest, DescriptionIsTheGoldenOne) {
  KivUpnpMediaServerDevice device("Home: alice:Home", "4d696e69-444c-164e-9d41-000000000001",
                                  55555, false);
  KivUpnpIcon icon;
  icon.mimeType = "image/jpeg";
  icon.width = icon.height = 120;
  icon.depth = 24;
  icon.urlPath = "/Images/Main-Mark_120px.jpg";
  device.AddIcon(icon);
  const std::string golden =
      kivtest::ReadFile(kivtest::SourceDir() + "/UPnPKit/tests/data/golden-description.xml");
  // Stops on an empty golden text, so that the comparison below has something to compare with.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(golden, device.WriteDescription(device.GetInfo()));
  // Written from the copy given: the device's own fields stay.
  KivUpnpDeviceInfo other = device.GetInfo();
  other.modelName = "Other <&>";
  EXPECT_NE(std::string::npos,
            device.WriteDescription(other).find("<modelName>Other &lt;&amp;&gt;</modelName>"));
  EXPECT_EQ(kKivUpnpDefaultModelName, device.GetInfo().modelName);
}

TEST(KivUpnpDeviceTest, ServesDescriptionScpdsAndIconsToRealClients) {
  kivtest::TempDir dir;
  // Port 0 leaves the choice to the device, and the port is read back after Start; the test
  // expects it to be 50000 or above.
  RecordingDevice device("dev-http", 0);
  device.iconFile = dir.File("icon.png");
  ASSERT_TRUE(kivtest::WriteFile(device.iconFile, std::string(300, 'i')));
  ASSERT_EQ(0, device.Start());
  const int port = device.GetPort();
  ASSERT_GE(port, 50000);

  const std::string description = Curl(port, "/description.xml");
  EXPECT_EQ("200", StatusOf(description));
  // Everything from the last newline on is Curl's status code, which would make the saved file
  // invalid XML.
  ASSERT_TRUE(kivtest::WriteFile(dir.File("description.xml"),
                                 description.substr(0, description.rfind('\n'))));
  EXPECT_EQ(0, RunCommand("xmllint --noout " + dir.File("description.xml")));
  EXPECT_NE(std::string::npos, description.find("<UDN>uuid:dev-http</UDN>"));
  EXPECT_NE(std::string::npos, description.find("<url>/Images/Main-Mark_48px.png</url>"));

  for (const KivUpnpServiceTable* table :
       {&KivContentDirectoryTable(), &KivConnectionManagerTable(),
        &KivMediaReceiverRegistrarTable()}) {
    const std::string scpd = Curl(port, table->ScpdPath());
    EXPECT_EQ("200", StatusOf(scpd)) << table->name;
    const std::string file = dir.File(std::string(table->name) + ".xml");
    ASSERT_TRUE(kivtest::WriteFile(file, scpd.substr(0, scpd.rfind('\n'))));
    EXPECT_EQ(0, RunCommand("xmllint --noout " + file)) << table->name;
    // Ties the served SCPD to the table: each action listed in the table has to appear by name in
    // the XML.
    for (const KivUpnpActionDesc& action : table->actions) {
      EXPECT_NE(std::string::npos, scpd.find(std::string("<name>") + action.name + "</name>"));
    }
    // The control URL reads SOAP (not this body); the event URL wants NT and CALLBACK.
    EXPECT_EQ("400", StatusOf(Curl(port, table->ControlPath(), "-X POST -d x")));
    EXPECT_EQ("412", StatusOf(Curl(port, table->EventPath(), "-X SUBSCRIBE")));
  }

  // Compares the whole output, so extra or missing bytes show up as well as a wrong status. Range
  // ends are inclusive: bytes=0-99 is 100 of the 300 bytes, answered with 206.
  EXPECT_EQ(std::string(300, 'i') + "\n200", Curl(port, "/Images/Main-Mark_48px.png"));
  EXPECT_EQ(std::string(100, 'i') + "\n206",
            Curl(port, "/Images/Main-Mark_48px.png", "-H 'Range: bytes=0-99'"));
  // Media and album art go to the file request (404 "File Not Found" in the base); case
  // counts.
  const std::string play = Curl(port, "/Play/7/1234.mp3", "-i");
  // With -i the status line is part of the output. Both cases are a 404, so the version and reason
  // phrase tell which handler answered: "HTTP/1.0 404 File Not Found" comes from the file request,
  // "HTTP/1.1 404 Not Found" from an unknown path.
  EXPECT_NE(std::string::npos, play.find("HTTP/1.0 404 File Not Found"));
  EXPECT_NE(std::string::npos,
            Curl(port, "/AlbumArt/7/1.jpg", "-i").find("HTTP/1.0 404 File Not Found"));
  const std::string lower = Curl(port, "/play/7/1234.mp3", "-i");
  EXPECT_NE(std::string::npos, lower.find("HTTP/1.1 404 Not Found"));
  EXPECT_EQ("404", StatusOf(Curl(port, "/nothing")));
  // The Host check of the kit: a name that is not this machine's.
  EXPECT_EQ("403", StatusOf(Curl(port, "/description.xml", "-H 'Host: attacker.example'")));
  EXPECT_EQ(0, device.Stop());
}

TEST(KivUpnpDeviceTest, TakenPortIsRebound) {
  // Holds a port that the system picked, so the device meets a port that is really in use without
  // the test relying on a fixed number.
  const int taken = SocketUtilities::CreateSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = kivtest::SsdpAddress("0.0.0.0", 0);
  ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  // On Linux, sockets with SO_REUSEADDR can share a port that is bound but not listening, so a
  // bind alone might not block the device.
  ASSERT_EQ(0, listen(taken, 1));
  socklen_t length = sizeof(address);
  ASSERT_EQ(0, getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length));
  const int takenPort = ntohs(address.sin_port);
  RecordingDevice device("dev-rebind", takenPort);
  ASSERT_EQ(0, device.Start());
  // The new port has to be known everywhere: in GetPort, during SetupDevice and in the SSDP data
  // that clients are sent to.
  EXPECT_NE(takenPort, device.GetPort());
  EXPECT_EQ(device.GetPort(), device.portAtSetup);
  EXPECT_EQ(device.GetPort(), device.GetSsdpDevice().httpPort);
  EXPECT_EQ("200", StatusOf(Curl(device.GetPort(), "/description.xml")));
  device.Stop();
  SocketUtilities::CloseSocket(taken);
}

TEST(KivUpnpDeviceTest, LocalOnlyListenerRefusesOtherNetworks) {
  RecordingDevice device("dev-local", 0, 0, true);
  ASSERT_EQ(0, device.Start());
  EXPECT_TRUE(device.GetSsdpDevice().localOnly);
  const int far = kivhttptest::Connect(device.GetPort(), "127.0.0.1", "127.0.1.5");
  ASSERT_GE(far, 0);
  kivhttptest::SendText(far, "GET /description.xml HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(kivhttptest::ClosedSilently(far));
  close(far);
  const int near = kivhttptest::Connect(device.GetPort(), "127.0.0.1", "127.0.0.1");
  ASSERT_GE(near, 0);
  kivhttptest::SendText(near, "GET /description.xml HTTP/1.0\r\n\r\n");
  EXPECT_EQ(0u, kivhttptest::ReadUntilClose(near).find("HTTP/1.1 200 OK"));
  close(near);
  device.Stop();
}

// Port 0 avoids needing the standard SSDP port, and without multicast the engine is reached by
// direct datagrams only.
KivUpnpEngineSettings UnicastSettings() {
  KivUpnpEngineSettings settings;
  settings.port = 0;
  settings.multicast = false;
  return settings;
}

TEST(KivUpnpDeviceTest, EngineRunsTheHooksInOrder) {
  KivUpnpEngine engine(UnicastSettings());
  ASSERT_EQ(0, engine.Start());
  auto device = std::make_shared<RecordingDevice>("dev-order", 0);
  ASSERT_EQ(0, engine.AddDevice(device));
  // The listener's port is already settled when SetupDevice runs.
  EXPECT_NE(0, device->portAtSetup);
  EXPECT_EQ((std::vector<std::string>{"SetupDevice", "SetupIcons"}), device->Calls());
  const uint64_t byebyesBefore = engine.GetCounters().byebyesSent;
  ASSERT_EQ(0, engine.RemoveDevice(device));
  EXPECT_EQ((std::vector<std::string>{"SetupDevice", "SetupIcons", "Stop"}), device->Calls());
  EXPECT_EQ(byebyesBefore, engine.GetCounters().byebyesSent);  // no interface: none sent
  EXPECT_NE("200", StatusOf(Curl(device->GetPort(), "/description.xml")));
}

TEST(KivUpnpDeviceTest, FailedSetupAnnouncesNothing) {
  KivUpnpEngine engine(UnicastSettings());
  ASSERT_EQ(0, engine.Start());
  auto device = std::make_shared<RecordingDevice>("dev-fails", 0, kKivInterfaceListFailed);
  // The engine passes on the device's own error code instead of a general one.
  EXPECT_EQ(kKivInterfaceListFailed, engine.AddDevice(device));
  // Set-up ends at the first error: SetupIcons is not reached and Stop is not called.
  EXPECT_EQ((std::vector<std::string>{"SetupDevice"}), device->Calls());
  EXPECT_NE("200", StatusOf(Curl(device->portAtSetup, "/description.xml")));
  const int cp = SocketUtilities::CreateSocket(AF_INET, SOCK_DGRAM, 0);
  const std::string search = kivtest::SsdpSearch("ssdp:all", -1);
  sockaddr_in to = kivtest::SsdpAddress("127.0.0.1", engine.GetPort());
  ASSERT_GT(sendto(cp, search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)),
            0);
  // Waiting for the unmatched count proves that the search was handled and found no device, which
  // silence on the socket would not show.
  EXPECT_TRUE(engine.WaitForCounters(
      [](const KivSsdpCounters& c) { return c.searchesUnmatched == 1; }, 10000));
  SocketUtilities::CloseSocket(cp);
}

TEST(KivUpnpServiceTest, TablesNameTheirVariables) {
  for (const KivUpnpServiceTable* table :
       {&KivContentDirectoryTable(), &KivConnectionManagerTable(),
        &KivMediaReceiverRegistrarTable()}) {
    for (const KivUpnpActionDesc& action : table->actions) {
      for (const KivUpnpArgument& argument : action.arguments) {
        // A null result would mean that an action argument refers to a state variable the table
        // does not declare.
        EXPECT_NE(nullptr, table->FindVariable(argument.relatedStateVariable))
            << table->name << " " << action.name << " " << argument.name;
      }
    }
  }
  EXPECT_TRUE(KivContentDirectoryTable().FindVariable("SystemUpdateID")->evented);
  EXPECT_TRUE(KivContentDirectoryTable().FindVariable("ContainerUpdateIDs")->evented);
  EXPECT_FALSE(KivContentDirectoryTable().FindVariable("A_ARG_TYPE_ObjectID")->evented);
  // State values can be set on a service without any device; a name outside its table is refused
  // with false.
  KivUpnpService service(KivContentDirectoryTable());
  EXPECT_TRUE(service.SetStateVariable("SystemUpdateID", "7"));
  EXPECT_EQ("7", service.GetStateVariable("SystemUpdateID"));
  EXPECT_FALSE(service.SetStateVariable("NoSuchVariable", "1"));
}

}  // namespace
