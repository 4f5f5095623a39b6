/*
 * Makes a throwaway key, certificate and TLS context in the constructor, then serves connections
 * one after another on a background thread. The port is listening before that thread starts, so
 * clients may connect as soon as the constructor returns. Each connection carries one request,
 * which is recorded under mu_ and answered by the handler on the server thread, so state the
 * handler shares with a test needs its own locking.
 */
#include "tests/support/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("tls test server: ") + what);
}

// Issuer and subject are both cert because it signs itself. X509_add_ext stores a copy, so ext is
// freed here.
void AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TlsTestServer::TlsTestServer(Handler handler) : handler_(std::move(handler)) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key");
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, the first with extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Copies the subject, so it has to follow the CN entry; equal names mark the certificate as
  // self-issued.
  X509_set_issuer_name(cert, name);
  AddExt(cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");

  ca_file_ = dir_.File("ca.pem");
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  Check(f != nullptr, "write ca file");
  PEM_write_X509(f, cert);
  std::fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  Check(ctx != nullptr, "context");
  Check(SSL_CTX_use_certificate(ctx, cert) == 1, "use certificate");
  Check(SSL_CTX_use_PrivateKey(ctx, key) == 1, "use key");
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname reads it back below.
  Check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  Check(::listen(listen_fd_, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

TlsTestServer::~TlsTestServer() {
  // An idle loop sees this within its 50 ms poll; a connection being served is finished first.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<std::string> TlsTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TlsTestServer::Loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One connection at a time is enough for tests; a receive limit keeps a
    // silent client from blocking the loop for ever. It is generous: a
    // client built with sanitizers on a busy machine may take seconds over
    // its part of the handshake.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ServeOne(fd);
    ::close(fd);
  }
}

void TlsTestServer::ServeOne(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // A client that rejects the certificate ends here, with nothing added to requests_. The error
  // queue is per thread, so it is cleared before the next connection.
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  std::string req;
  char buf[4096];
  size_t want = std::string::npos;
  while (want == std::string::npos || req.size() < want) {
    int n = SSL_read(ssl, buf, sizeof buf);
    // A closed or timed-out connection ends the reading, yet what has arrived is still recorded
    // and handed on.
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
    auto end = req.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      size_t body = 0;
      std::string head = req.substr(0, end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto cl = head.find("content-length:");
      if (cl != std::string::npos) body = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      // A head of 60 bytes with a Content-Length of 5 gives 60 + 4 + 5 = 69; without that header,
      // reading stops at the blank line.
      want = end + 4 + body;
    }
  }
  {
    // Stored before the reply goes out, so a client that has its answer finds the request in
    // Requests().
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  std::string reply = handler_(req);
  SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace testsupport
