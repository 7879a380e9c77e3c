/*
 * Checks how an event request is read and judged, with no publisher, server or socket involved.
 * Parse sorts the headers into a subscription, a renewal or an unsubscription, or returns the HTTP
 * status to refuse with. ParseTimeout and ParseCallbackUrls take apart the TIMEOUT and CALLBACK
 * values. KivGenaCheckCallback then decides from the two addresses of the connection whether one
 * URL may receive events. Most cases stand in tables whose loops print the failing entry, so a new
 * case usually needs just a row.
 */
#include "UPnPKit/KivGenaRequest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "HttpKit/KivHttpHeaders.h"

namespace {

// Turns a dotted address into the form KivGenaCheckCallback takes; the port stays 0.
sockaddr_in Address(const char* text) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

// Values from 30 to 1800 are kept and others pulled to the nearer end: 1 becomes 30 and 1801
// becomes 1800. Text that can't be read as "Second-" and a number gives 1800, and so does
// "infinite". Case and surrounding blanks do not matter.
TEST(KivGenaRequestTest, Timeouts) {
  const struct {
    const char* value;
    unsigned seconds;
  } cases[] = {{"Second-300", 300},         {"second-300", 300},     {" Second-1800 ", 1800},
               {"Second-1", 30},            {"Second-0", 30},        {"Second-1801", 1800},
               {"Second-infinite", 1800},   {"Second-INFINITE", 1800},
               {"Second-99999999999999999999999999", 1800},         {"Second-", 1800},
               {"Second--5", 1800},         {"Second-12x", 1800},    {"300", 1800},
               {"", 1800}};
  for (const auto& entry : cases) EXPECT_EQ(entry.seconds, KivGenaRequest::ParseTimeout(entry.value)) << entry.value;
}

// The statuses follow a pattern: 400 for a SID combined with CALLBACK or NT, 412 for a header that
// is missing or has a wrong value, 405 for another method.
TEST(KivGenaRequestTest, RequestsByMethodAndHeaders) {
  const struct {
    const char* name;
    const char* method;
    std::vector<std::pair<const char*, const char*>> headers;
    // 0 means accepted; anything else is the HTTP status of the refusal.
    int status;
    // Compared for accepted requests only; in the refused rows it is just a filler.
    KivGenaRequest::Kind kind;
  } cases[] = {
      {"subscribe", "SUBSCRIBE",
       {{"CALLBACK", "<http://192.168.1.5:4004/ev>"}, {"NT", "upnp:event"}, {"TIMEOUT", "Second-300"}},
       0, KivGenaRequest::Kind::kSubscribe},
      {"renew", "SUBSCRIBE", {{"SID", "uuid:1"}, {"TIMEOUT", "Second-300"}}, 0,
       KivGenaRequest::Kind::kRenew},
      {"unsubscribe", "UNSUBSCRIBE", {{"SID", "uuid:1"}}, 0, KivGenaRequest::Kind::kUnsubscribe},
      {"renew with callback", "SUBSCRIBE", {{"SID", "uuid:1"}, {"CALLBACK", "<http://1.2.3.4/>"}}, 400,
       KivGenaRequest::Kind::kSubscribe},
      {"renew with NT", "SUBSCRIBE", {{"SID", "uuid:1"}, {"NT", "upnp:event"}}, 400,
       KivGenaRequest::Kind::kSubscribe},
      {"unsubscribe with NT", "UNSUBSCRIBE", {{"SID", "uuid:1"}, {"NT", "upnp:event"}}, 400,
       KivGenaRequest::Kind::kSubscribe},
      {"unsubscribe without SID", "UNSUBSCRIBE", {}, 412, KivGenaRequest::Kind::kSubscribe},
      {"bad NT", "SUBSCRIBE", {{"CALLBACK", "<http://1.2.3.4/>"}, {"NT", "upnp:propchange"}}, 412,
       KivGenaRequest::Kind::kSubscribe},
      {"no NT", "SUBSCRIBE", {{"CALLBACK", "<http://1.2.3.4/>"}}, 412, KivGenaRequest::Kind::kSubscribe},
      {"no callback", "SUBSCRIBE", {{"NT", "upnp:event"}}, 412, KivGenaRequest::Kind::kSubscribe},
      {"callback without brackets", "SUBSCRIBE", {{"CALLBACK", "http://1.2.3.4/"}, {"NT", "upnp:event"}},
       412, KivGenaRequest::Kind::kSubscribe},
      {"GET", "GET", {}, 405, KivGenaRequest::Kind::kSubscribe},
  };
  for (const auto& entry : cases) {
    KivHttpHeaders headers;
    for (const auto& [name, value] : entry.headers) headers.Add(name, value);
    // Fresh for each row, so a kind left by the row before can't satisfy the check.
    KivGenaRequest request;
    EXPECT_EQ(entry.status, KivGenaRequest::Parse(entry.method, headers, request)) << entry.name;
    if (entry.status == 0) {
      EXPECT_EQ(entry.kind, request.kind) << entry.name;
    }
  }
}

TEST(KivGenaRequestTest, CallbackHeaderBounds) {
  std::vector<std::string> urls;
  EXPECT_TRUE(KivGenaRequest::ParseCallbackUrls("<http://a/1> <http://a/2><http://a/3>", urls));
  // The URLs come out in header order without their brackets, whether or not a blank separates
  // them.
  EXPECT_EQ((std::vector<std::string>{"http://a/1", "http://a/2", "http://a/3"}), urls);
  // Four URLs are the most a header may name; a fifth refuses the whole header instead of being
  // cut off.
  EXPECT_TRUE(KivGenaRequest::ParseCallbackUrls("<1><2><3><4>", urls));
  EXPECT_FALSE(KivGenaRequest::ParseCallbackUrls("<1><2><3><4><5>", urls));
  // Correctly bracketed, but 1100 characters are too long.
  EXPECT_FALSE(KivGenaRequest::ParseCallbackUrls("<" + std::string(1100, 'a') + ">", urls));
  EXPECT_FALSE(KivGenaRequest::ParseCallbackUrls("<http://a/", urls));
  EXPECT_FALSE(KivGenaRequest::ParseCallbackUrls("", urls));
  // Text outside the brackets spoils the header, even after a valid entry.
  EXPECT_FALSE(KivGenaRequest::ParseCallbackUrls("<a>b", urls));
}

TEST(KivGenaRequestTest, CallbackUrlChecks) {
  const sockaddr_in lan = Address("192.168.1.20");
  const sockaddr_in lanPeer = Address("192.168.1.5");
  const sockaddr_in loopback = Address("127.0.0.1");
  const struct {
    std::string url;
    sockaddr_in local;
    sockaddr_in remote;
    bool accepted;
    // Expected with its port, which is filled in as 80 when the URL names none.
    const char* host;
    // nullptr leaves the path unchecked, as in the long row. That row is the upper bound: "/" and
    // 511 letters make 512 characters, and one more is refused.
    const char* path;
  } cases[] = {
      {"http://192.168.1.5:4004/ev/1", lan, lanPeer, true, "192.168.1.5:4004", "/ev/1"},
      {"HTTP://192.168.1.77", lan, lanPeer, true, "192.168.1.77:80", "/"},
      {"http://127.0.0.1:5000/x", loopback, loopback, true, "127.0.0.1:5000", "/x"},
      {"http://127.0.0.1:5000/x", lan, lanPeer, false, "", ""},         // loopback for a LAN peer
      {"http://192.168.2.5/x", lan, lanPeer, false, "", ""},            // another /24
      {"http://10.0.0.1/x", loopback, loopback, false, "", ""},
      {"http://192.168.1.0/x", lan, lanPeer, false, "", ""},            // network address
      {"http://192.168.1.255/x", lan, lanPeer, false, "", ""},          // broadcast
      {"http://239.255.255.250:1900/x", lan, lanPeer, false, "", ""},   // multicast
      {"http://router.local/x", lan, lanPeer, false, "", ""},           // never resolved
      {"http://192.168.1/x", lan, lanPeer, false, "", ""},              // short form
      {"http://0x7f.0.0.1/x", loopback, loopback, false, "", ""},
      {"https://192.168.1.5/x", lan, lanPeer, false, "", ""},
      {"http://192.168.1.5:0/x", lan, lanPeer, false, "", ""},
      {"http://192.168.1.5:65536/x", lan, lanPeer, false, "", ""},
      {"http://192.168.1.5:80a/x", lan, lanPeer, false, "", ""},
      {"http://192.168.1.5/a b", lan, lanPeer, false, "", ""},
      {"http://192.168.1.5/a\r\nX: y", lan, lanPeer, false, "", ""},
      {"http://192.168.1.5/\x7f", lan, lanPeer, false, "", ""},
      {"http://192.168.1.5/" + std::string(511, 'p'), lan, lanPeer, true, "192.168.1.5:80", nullptr},
      {"http://192.168.1.5/" + std::string(512, 'p'), lan, lanPeer, false, "", ""},
  };
  for (const auto& entry : cases) {
    KivGenaCallback callback;
    EXPECT_EQ(entry.accepted, KivGenaCheckCallback(entry.url, entry.local, entry.remote, callback))
        << entry.url;
    // After a refusal the callback's fields are not looked at.
    if (!entry.accepted) continue;
    EXPECT_EQ(entry.host, callback.host);
    if (entry.path != nullptr) {
      EXPECT_EQ(entry.path, callback.path);
    }
    EXPECT_EQ(AF_INET, callback.address.sin_family);
  }
}

}  // namespace
