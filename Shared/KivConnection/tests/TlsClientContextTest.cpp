/*
 * Checks the client context's settings, the refusal of unusable CA files and the logged form of
 * TLS error text, without opening a connection.
 */
#include "Shared/KivConnection/TlsClientContext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/KivConnection/SslConnection.h"
#include "Shared/KivConnection/tests/TlsTestPeers.h"
#include "tests/support/KivTestSupport.h"

namespace {

TEST(TlsClientContextTest, AllowsTls12AndLaterOnly) {
  const TlsClientContextPtr context = CreateTlsClientContext(tlstest::CaFile().c_str());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context.get()), TLS1_2_VERSION);
  // With peer verification on, OpenSSL would end the handshake itself before ClientConnection
  // could read the result and log its own line.
  EXPECT_EQ(SSL_CTX_get_verify_mode(context.get()), SSL_VERIFY_NONE);
}

TEST(TlsClientContextTest, UnusableCaFileFailsWithItsText) {
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteFile(dir.File("garbage.pem"), "not a certificate\n"));
  ASSERT_TRUE(kivtest::WriteFile(dir.File("empty.pem"), ""));
  // A missing file, text that is not PEM, a file of no bytes, a directory, and an empty path,
  // which is refused before OpenSSL is asked.
  const std::vector<std::string> paths = {dir.File("missing.pem"), dir.File("garbage.pem"),
                                          dir.File("empty.pem"), dir.Path(), ""};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    kivtest::LogCapture log;
    EXPECT_EQ(CreateTlsClientContext(path.c_str()), nullptr);
    EXPECT_TRUE(log.Contains("PeerConfigManager::InitSslContext() - Error loading trusted CA file " + path))
        << log.Text();
  }
  kivtest::LogCapture log;
  // A null path is logged as an empty string, since null must not be given to %s.
  EXPECT_EQ(CreateTlsClientContext(nullptr), nullptr);
  EXPECT_TRUE(log.Contains("Error loading trusted CA file")) << log.Text();
}

TEST(SslConnectionTest, TlsErrorLinesAreLoggedEscapedOneByOne) {
  kivtest::LogCapture log;
  const std::string line = "error:0A000102:SSL routines::bad\nforged line\n";
  EXPECT_EQ(SslConnection::TlsErrorCallback(line.data(), line.size(), nullptr), 0);
  EXPECT_TRUE(log.Contains("TLS Connection Establishment failed : error:0A000102:SSL routines::bad\\x0Aforged line"))
      << log.Text();
  // The final line break is cut and the inner one becomes \x0A, so the second half appears once,
  // inside the first line.
  EXPECT_EQ(log.Count("forged line"), 1);
}

}  // namespace
