// The TLS library on its own, linked directly: certificate files, contexts,
// handshakes over a socket pair, reads, writes and the deadlines.
#include "runtime/tls/library/wirecrypt.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "runtime/testing/command_output.h"
#include "runtime/testing/temporary_directory.h"

namespace ot {
namespace {

using testing::commandOutput;
using Clock = std::chrono::steady_clock;

// Both ends of a connected stream socket pair, closed when it goes.
struct SocketPair {
  // -1 marks an end that is already closed, so the destructor skips it.
  int fds[2] = {-1, -1};
  // A UNIX stream pair stands in for a network connection; SOCK_CLOEXEC keeps both ends out of the
  // programs that shell commands in these tests run.
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // Index 0 plays the server and index 1 the client in every test.
  int server() const { return fds[0]; }
  int client() const { return fds[1]; }
  // Closing only the client end makes the server end see end of file.
  void closeClient() {
    close(fds[1]);
    // Reset so that the destructor does not close this number a second time, after it may have
    // been reused.
    fds[1] = -1;
  }
};

class WirecryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary directory could not be made.
    ASSERT_FALSE(dir_.path().empty());
    cert_ = dir_.file("cert.pem");
    key_ = dir_.file("key.pem");
    // A fresh key and certificate for each test; 0 means success here, and later tests read a
    // nonzero result as failure.
    ASSERT_EQ(otsec_make_self_signed(cert_.c_str(), key_.c_str(), "otd-test"), 0);
    server_ = otsec_server(cert_.c_str(), key_.c_str());
    // The client context is the one used for every otsec_connect in this file.
    client_ = otsec_client_pinning();
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(client_, nullptr);
  }
  // The library hands contexts out as void*, and they are freed as OpenSSL contexts. SSL_CTX_free
  // ignores null, so a SetUp that stopped early leaves nothing to free.
  void TearDown() override {
    SSL_CTX_free(static_cast<SSL_CTX*>(server_));
    SSL_CTX_free(static_cast<SSL_CTX*>(client_));
  }

  // Handshakes both ends of the pair at once; {server, client} connections.
  std::pair<void*, void*> connectPair(const SocketPair& pair) {
    // Both handshakes block until the other side answers, so accepting runs on its own thread; on
    // one thread the two would wait on each other forever.
    auto accepted = std::async(std::launch::async, [&] { return otsec_accept(server_, pair.server()); });
    void* client = otsec_connect(client_, pair.client(), "localhost");
    // get() waits for the accept to finish; either connection may be null when its handshake
    // failed.
    return {accepted.get(), client};
  }

  testing::TemporaryDirectory dir_;
  std::string cert_, key_;
  void* server_ = nullptr;
  void* client_ = nullptr;
};

// Returns the first certificate in the PEM file, or null when the file is missing or holds none;
// the caller frees it with X509_free.
X509* readCertificate(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return cert;
}

TEST_F(WirecryptTest, CertificateIsSelfSignedP256WithCaFalseForTenYears) {
  X509* cert = readCertificate(cert_);
  ASSERT_NE(cert, nullptr);
  // X509_get_version counts from zero, so 2 means v3.
  EXPECT_EQ(X509_get_version(cert), 2);  // v3
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_NE(key, nullptr);
  char group[64] = {};
  size_t groupLength = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &groupLength), 1);
  EXPECT_STREQ(group, "prime256v1");
  // Verifying with the certificate's own public key shows that it signed itself.
  EXPECT_EQ(X509_verify(cert, key), 1);  // signed by its own key
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  // X509_check_ca returns 0 for a certificate that cannot act as a CA.
  EXPECT_EQ(X509_check_ca(cert), 0);

  char name[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "otd-test");
  // For a self-signed certificate, the issuer name equals the subject name.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  BIGNUM* serialNumber = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serialNumber));
  // BN_num_bits counts significant bits; the serial must have at least 120 of them.
  EXPECT_GE(BN_num_bits(serialNumber), 120);
  BN_free(serialNumber);

  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  // Allows 3650 days, or ten calendar years, which span 3652 or 3653 days depending on leap days.
  EXPECT_GE(days, 3650);
  EXPECT_LE(days, 3653);
  // A negative result means notBefore lies before the current time.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert)), 0);  // already valid
  X509_free(cert);
}

TEST_F(WirecryptTest, KeyFileIsPrivateAndNoTemporaryFileStays) {
  struct stat keyStat {};
  ASSERT_EQ(stat(key_.c_str(), &keyStat), 0);
  // Only the owner may read and write the key file.
  EXPECT_EQ(keyStat.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Exactly the two named files may remain; anything else would be left over from writing them.
  EXPECT_EQ(names, (std::vector<std::string>{"cert.pem", "key.pem"}));
  // 2>&1 captures errors too, but only the text of a parsed P-256 key contains the searched
  // phrase.
  EXPECT_NE(commandOutput("openssl pkey -in '" + key_ + "' -noout -text 2>&1").find("NIST CURVE: P-256"),
            std::string::npos);
}

std::string commonNameOf(const std::string& certPath) {
  X509* cert = readCertificate(certPath);
  // Distinct from the "" that a certificate with an empty common name returns.
  if (cert == nullptr) return "(no certificate)";
  // Zero-filled, so a certificate without a common name reads as "".
  char name[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  X509_free(cert);
  return name;
}

TEST_F(WirecryptTest, CommonNamesOutsideOneTo64CharactersStillMakeACertificate) {
  struct Case {
    std::string given, expected;
  };
  // 63 bytes plus one two-byte character: 65 bytes and 64 characters.
  const std::string accented = std::string(63, 'a') + "\xc3\xa9";  // "e" with an accent: 2 bytes
  // 64 characters are kept and 70 are cut to 64; the accented name is expected to lose its whole
  // last character, not half of it, leaving 63 bytes; an empty name is expected to stay empty.
  const Case cases[] = {{std::string(64, 'h'), std::string(64, 'h')},
                        {std::string(70, 'h'), std::string(64, 'h')},
                        {accented, std::string(63, 'a')},
                        {"", ""}};
  for (const Case& c : cases) {
    // Each case overwrites the same certificate and key files.
    ASSERT_EQ(otsec_make_self_signed(cert_.c_str(), key_.c_str(), c.given.c_str()), 0) << c.given;
    EXPECT_EQ(commonNameOf(cert_), c.expected) << c.given;
    // Every certificate made this way must still load into a server context.
    void* server = otsec_server(cert_.c_str(), key_.c_str());
    EXPECT_NE(server, nullptr) << c.given;
    SSL_CTX_free(static_cast<SSL_CTX*>(server));
  }
}

TEST_F(WirecryptTest, MakingCertificatesFailsWithoutWritableDirectory) {
  std::string missing = dir_.file("absent/cert.pem");
  // The library is expected to fail rather than create the missing directory.
  EXPECT_NE(otsec_make_self_signed(missing.c_str(), key_.c_str(), "x"), 0);
  EXPECT_NE(otsec_make_self_signed(nullptr, key_.c_str(), "x"), 0);
}

TEST_F(WirecryptTest, ServerRefusesMissingOrMismatchedFiles) {
  std::string otherCert = dir_.file("other-cert.pem"), otherKey = dir_.file("other-key.pem");
  ASSERT_EQ(otsec_make_self_signed(otherCert.c_str(), otherKey.c_str(), "other"), 0);
  // The key of another pair, a missing certificate file, and a certificate given as the key must
  // each be refused.
  EXPECT_EQ(otsec_server(cert_.c_str(), otherKey.c_str()), nullptr);
  EXPECT_EQ(otsec_server(dir_.file("none.pem").c_str(), key_.c_str()), nullptr);
  EXPECT_EQ(otsec_server(cert_.c_str(), cert_.c_str()), nullptr);
}

TEST_F(WirecryptTest, FingerprintIsSha256OfTheCertificateDer) {
  SocketPair pair;
  void* server;
  void* client;
  std::tie(server, client) = connectPair(pair);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  // A SHA-256 digest is 32 bytes long.
  std::array<unsigned char, 32> print{};
  // The client's fingerprint is that of the certificate the server presented.
  ASSERT_EQ(otsec_fingerprint(client, print.data()), 0);
  char hex[65] = {};
  // Each snprintf call writes two hex digits and a NUL, which the next call overwrites; the final
  // NUL lands at hex[64], hence the size of 65.
  for (size_t i = 0; i < print.size(); ++i) std::snprintf(hex + 2 * i, 3, "%02x", print[i]);
  std::string expected =
      commandOutput("openssl x509 -in '" + cert_ + "' -outform DER | sha256sum").substr(0, 64);
  EXPECT_EQ(std::string(hex), expected);
  // The client sent no certificate, so the server has nothing to print.
  EXPECT_NE(otsec_fingerprint(server, print.data()), 0);
  otsec_close(server);
  otsec_close(client);
}

TEST_F(WirecryptTest, BytesTravelBothWaysAndPendingCountsWhatIsDecrypted) {
  SocketPair pair;
  void* server;
  void* client;
  std::tie(server, client) = connectPair(pair);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);

  // Larger than one TLS record and than the socket buffer: the reader drains
  // while the writer writes.
  std::vector<unsigned char> sent(3 << 20);
  // A pattern that changes from byte to byte, so that lost or reordered bytes show up in the
  // comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i * 131 + 7);
  // The whole buffer goes in one call, which is expected to return the full count.
  auto writer = std::async(std::launch::async, [&] {
    return otsec_write(client, sent.data(), static_cast<int>(sent.size()));
  });
  std::vector<unsigned char> got(sent.size());
  size_t have = 0;
  // A read may return fewer bytes than asked for, so the loop reads until everything has arrived;
  // any result below 1 fails.
  while (have < got.size()) {
    int n = otsec_read(server, got.data() + have, static_cast<int>(got.size() - have));
    ASSERT_GE(n, 1);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(writer.get(), static_cast<int>(sent.size()));
  EXPECT_EQ(got, sent);

  const char reply[] = "PONG and more";
  // sizeof includes the terminating NUL: 14 bytes.
  ASSERT_EQ(otsec_write(server, reply, sizeof reply), static_cast<int>(sizeof reply));
  char first[4];
  ASSERT_EQ(otsec_read(client, first, 4), 4);
  // After 4 of the 14 bytes have been read, the other 10 are decrypted and waiting inside the
  // session, so pending reports 10.
  EXPECT_EQ(otsec_pending(client), static_cast<int>(sizeof reply - 4));
  // A null session counts as having nothing pending.
  EXPECT_EQ(otsec_pending(nullptr), 0);
  otsec_close(server);
  otsec_close(client);
}

TEST_F(WirecryptTest, ServerSendsNothingAfterTheHandshake) {
  // A session ticket would make the client's socket readable with no
  // application data behind it, and a read there would block.
  SocketPair pair;
  void* server;
  void* client;
  std::tie(server, client) = connectPair(pair);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  pollfd waiter{pair.client(), POLLIN, 0};
  // poll returns 0 when the 300 ms pass with nothing to read on the client's socket.
  EXPECT_EQ(poll(&waiter, 1, 300), 0);
  otsec_close(server);
  otsec_close(client);
}

TEST_F(WirecryptTest, PeerCloseEndsReadsAndFailsWrites) {
  SocketPair pair;
  void* server;
  void* client;
  std::tie(server, client) = connectPair(pair);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  otsec_close(client);
  // The session is closed before the socket, so the server sees the session end and then end of
  // file.
  pair.closeClient();
  char byte;
  // Any result below 1 counts as the end of reading.
  EXPECT_LT(otsec_read(server, &byte, 1), 1);
  std::vector<char> block(1 << 16, 'x');
  // A 64 KiB write to a closed peer cannot complete in full.
  int written = otsec_write(server, block.data(), static_cast<int>(block.size()));
  EXPECT_NE(written, static_cast<int>(block.size()));  // SIGPIPE is ignored by the test main
  otsec_close(server);
}

TEST_F(WirecryptTest, GarbageClientFailsTheHandshakeAtOnce) {
  SocketPair pair;
  const char junk[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Plain HTTP text on the raw socket, where a TLS handshake is expected.
  ASSERT_EQ(write(pair.client(), junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
  auto start = Clock::now();
  EXPECT_EQ(otsec_accept(server_, pair.server()), nullptr);
  // Expected to fail on the malformed bytes, well before the 5-second bound.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(WirecryptTest, SilentPeerFailsTheHandshakeAtTheDeadline) {
  // Set before the accept; the test expects the accept to wait about this long.
  setenv("OT_TLS_TEST_DEADLINE_MS", "700", 1);
  SocketPair pair;
  auto start = Clock::now();
  EXPECT_EQ(otsec_accept(server_, pair.server()), nullptr);
  auto waited = Clock::now() - start;
  // A 50 ms margin below the 700 ms deadline allows for timer coarseness.
  EXPECT_GE(waited, std::chrono::milliseconds(650));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // Cleared so that later tests run with the normal deadline.
  unsetenv("OT_TLS_TEST_DEADLINE_MS");
}

TEST_F(WirecryptTest, SilentServerFailsTheClientHandshakeAtTheDeadline) {
  setenv("OT_TLS_TEST_DEADLINE_MS", "700", 1);
  SocketPair pair;
  auto start = Clock::now();
  // Nobody reads or answers on the server end, so the client handshake can only end at its
  // deadline.
  EXPECT_EQ(otsec_connect(client_, pair.client(), "daemon.local"), nullptr);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  unsetenv("OT_TLS_TEST_DEADLINE_MS");
}

TEST_F(WirecryptTest, ReadGivesUpOnAPeerStalledInsideARecord) {
  setenv("OT_TLS_TEST_DEADLINE_MS", "700", 1);
  SocketPair pair;
  void* server;
  void* client;
  std::tie(server, client) = connectPair(pair);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  // The first 3 bytes of an application-data record header, then nothing:
  // the socket is readable but no record can complete.
  const unsigned char partial[] = {0x17, 0x03, 0x03};
  // Written straight to the client's socket, beneath its TLS session.
  ASSERT_EQ(write(pair.client(), partial, sizeof partial), 3);
  auto start = Clock::now();
  char byte;
  // The server's read must fail instead of waiting for a record that never completes.
  EXPECT_LT(otsec_read(server, &byte, 1), 1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  otsec_close(server);
  otsec_close(client);
  unsetenv("OT_TLS_TEST_DEADLINE_MS");
}

TEST_F(WirecryptTest, WriteGivesUpOnAPeerThatNeverReads) {
  setenv("OT_TLS_TEST_DEADLINE_MS", "700", 1);
  SocketPair pair;
  void* server;
  void* client;
  std::tie(server, client) = connectPair(pair);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  // Far more than the socket buffers hold: the write blocks once they are
  // full, and the client never reads.
  std::vector<char> block(64 << 20, 'x');
  auto start = Clock::now();
  // The write is expected to return less than the full 64 MiB.
  EXPECT_NE(otsec_write(server, block.data(), static_cast<int>(block.size())),
            static_cast<int>(block.size()));
  auto waited = Clock::now() - start;
  // It must have waited at least until near the 700 ms deadline.
  EXPECT_GE(waited, std::chrono::milliseconds(650));
  EXPECT_LT(waited, std::chrono::seconds(10));
  otsec_close(server);
  otsec_close(client);
  unsetenv("OT_TLS_TEST_DEADLINE_MS");
}

TEST_F(WirecryptTest, ServerRefusesTls12) {
  SocketPair pair;
  auto accepted = std::async(std::launch::async, [&] { return otsec_accept(server_, pair.server()); });
  SSL_CTX* old = SSL_CTX_new(TLS_client_method());
  // A plain OpenSSL client limited to TLS 1.2 at most.
  SSL_CTX_set_max_proto_version(old, TLS1_2_VERSION);
  SSL* ssl = SSL_new(old);
  SSL_set_fd(ssl, pair.client());
  // The server is expected to refuse the handshake.
  EXPECT_NE(SSL_connect(ssl), 1);
  SSL_free(ssl);
  SSL_CTX_free(old);
  // Closing the client end lets the server's accept end now instead of at its deadline.
  pair.closeClient();
  EXPECT_EQ(accepted.get(), nullptr);
}

// The server name the client sends: a host name, never an address literal.
struct SniCase {
  const char* name;
  const char* host;
  const char* expected;  // "" when no name is sent
};

// The fixture's certificate and client context, combined with one SniCase per instance.
class WirecryptSniTest : public WirecryptTest, public ::testing::WithParamInterface<SniCase> {};

TEST_P(WirecryptSniTest, SendsServerNameOnlyForHostNames) {
  SocketPair pair;
  // A bare OpenSSL server using the fixture's certificate, so that the handshake can succeed and
  // the received name can be read.
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(raw, cert_.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(raw, key_.c_str(), SSL_FILETYPE_PEM), 1);
  auto seen = std::async(std::launch::async, [&] {
    SSL* ssl = SSL_new(raw);
    SSL_set_fd(ssl, pair.server());
    // Kept when the handshake fails, so a failure is not mistaken for "no name sent".
    std::string name = "(failed)";
    if (SSL_accept(ssl) == 1) {
      const char* sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      // SSL_get_servername returns null when the client sent no name; that is turned into "".
      name = sent != nullptr ? sent : "";
    }
    SSL_free(ssl);
    return name;
  });
  void* client = otsec_connect(client_, pair.client(), GetParam().host);
  EXPECT_NE(client, nullptr);
  EXPECT_EQ(seen.get(), GetParam().expected);
  otsec_close(client);
  SSL_CTX_free(raw);
}

// A host name is expected to be sent unchanged; IPv4 and IPv6 literals and the empty string are
// expected to send no name.
INSTANTIATE_TEST_SUITE_P(Hosts, WirecryptSniTest,
                         ::testing::Values(SniCase{"host_name", "gpu-box.local", "gpu-box.local"},
                                           SniCase{"ipv4", "127.0.0.1", ""},
                                           SniCase{"ipv6", "::1", ""}, SniCase{"empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ot
