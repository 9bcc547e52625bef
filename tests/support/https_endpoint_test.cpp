// The local HTTPS endpoint, its certificate authority, the CONNECT proxy and the stand-in
// endpoint program, driven by libcurl and by raw sockets as a real client would.
#include "tests/support/https_endpoint.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/connect_proxy.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace oak::testing {
namespace {

using asio::ip::tcp;
using Connection = HttpResponse::Connection;

// Outcome of one exchange. A status of 0 means that no response line arrived, and `headers` holds
// the raw header lines, each still ending in CRLF, so tests can search for exact text.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;
  std::string body;
};

// One libcurl handle, so that its connection is reused between requests as a pooled client's
// would be. Proxies come only from set_proxy, whatever the environment says.
class CurlClient {
 public:
  // libcurl copies string options, so `ca_file` need not outlive the constructor. Headers and body
  // share one callback; post() decides for each request which strings they are appended to.
  explicit CurlClient(const std::string& ca_file) : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &append);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &append);
  }
  // For plain HTTP, where no authority is consulted. An https URL would fail with this client,
  // because there is no CA file to load.
  CurlClient() : CurlClient("/nonexistent") {}
  ~CurlClient() { curl_easy_cleanup(curl_); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  void set_proxy(const std::string& url) { curl_easy_setopt(curl_, CURLOPT_PROXY, url.c_str()); }

  // Blocks until the exchange has ended. libcurl does not copy CURLOPT_POSTFIELDS, which works
  // here because `body` outlives the perform call. Passing the size explicitly sends a body with
  // null bytes whole and lets an empty string go out as a POST of length 0.
  CurlResult post(const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers = {}) {
    CurlResult result;
    curl_slist* list = nullptr;
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    // The targets are set anew on each call, since the handle outlives the `result` that the
    // previous request filled.
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &result.headers);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &result.body);
    result.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &result.status);
    // The handle keeps only a pointer to the list, so it must let go before the list is freed;
    // otherwise a later use of the handle could read freed memory.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return result;
  }

 private:
  // libcurl's callback contract: the return value is the number of bytes consumed, and anything
  // other than size * count aborts the transfer with a write error.
  static size_t append(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  }

  CURL* curl_;
};

// With an empty path the context trusts no authority. That suffices for plain TCP, where the
// context serves only to construct the TLS stream object that wraps the socket.
asio::ssl::context client_context(const std::string& ca_file) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  if (!ca_file.empty()) context.load_verify_file(ca_file);
  return context;
}

// A connection for the exchanges that libcurl would never make: plain TCP, or TLS verified
// against `ca_file` when one is given.
class RawConnection {
 public:
  // Connects synchronously, and finishes the handshake too when `ca_file` is non-empty, so a
  // constructed object is ready for send(). Failures throw. Verification has to be configured
  // before the handshake, which is when the certificate is checked against both the authority and
  // 127.0.0.1.
  explicit RawConnection(std::uint16_t port, const std::string& ca_file = "")
      : context_(client_context(ca_file)), stream_(io_, context_), tls_(!ca_file.empty()) {
    stream_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (tls_) {
      stream_.set_verify_mode(asio::ssl::verify_peer);
      stream_.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
      stream_.handshake(asio::ssl::stream_base::client);
    }
  }

  // Runs one generic callable on either the TLS stream or the bare socket beneath it, so the
  // methods below are written once. Both arms of the conditional are instantiated, so the callable
  // must compile for both types and return the same type for each.
  template <typename Function>
  auto with_stream(Function function) {
    return tls_ ? function(stream_) : function(stream_.next_layer());
  }

  void send(std::string_view bytes) {
    with_stream([&](auto& stream) { asio::write(stream, asio::buffer(bytes)); });
  }

  // Reads up to and including the next blank line, plus `body_size` bytes after it.
  std::string read_response(std::size_t body_size = 0) {
    // read_until returns the length through the delimiter, but may have read further. Whatever
    // follows stays in `pending_`, which is searched first on the next call, so pipelined
    // responses are not lost.
    const std::size_t head = with_stream([&](auto& stream) {
      return asio::read_until(stream, asio::dynamic_buffer(pending_), "\r\n\r\n");
    });
    // Only the missing part of the body is read: with a head of 40 bytes, a body_size of 5 and 43
    // bytes pending, 2 more are awaited. Asking for all 5 would block on bytes that never come.
    if (pending_.size() < head + body_size) {
      with_stream([&](auto& stream) {
        asio::read(stream, asio::dynamic_buffer(pending_),
                   asio::transfer_exactly(head + body_size - pending_.size()));
      });
    }
    std::string response = pending_.substr(0, head + body_size);
    pending_.erase(0, head + body_size);
    return response;
  }

  // Everything until the server closes the connection (or resets it).
  std::string read_to_end() {
    std::error_code end;
    // The error overload is used because the end of the stream is the expected outcome here and
    // must not throw. Bytes that arrived before it are kept.
    with_stream([&](auto& stream) { asio::read(stream, asio::dynamic_buffer(pending_), end); });
    return std::exchange(pending_, {});
  }

  // Vanishes without a word, TLS close_notify included.
  void close() { stream_.next_layer().close(); }

 private:
  // Order matters: the stream is built on `io_` and `context_`, so they are declared first and
  // destroyed last.
  asio::io_context io_;
  asio::ssl::context context_;
  asio::ssl::stream<tcp::socket> stream_;
  bool tls_;
  std::string pending_;
};

// Sends two requests through one client and compares what the endpoint recorded with what was
// sent. An error status must not cost the connection, so the 503 is followed by a second request
// on the same one.
TEST(HttpsEndpoint, RecordsRequestsExactlyOverOneKeptAliveConnection) {
  TempDir dir;
  const TestCertificateAuthority ca(dir.path());
  HttpsEndpoint endpoint(ca);
  EXPECT_EQ(endpoint.url(), "https://127.0.0.1:" + std::to_string(endpoint.port()));
  // Only one answer is queued, so the second request falls back to the default response, whose
  // status is 200.
  endpoint.enqueue_statuses({503});

  CurlClient client(ca.ca_file());
  const CurlResult first =
      client.post(endpoint.url() + "/v1/batch", R"({"batch":[]})",
                  {"Content-Type: application/json", "X-Mixed-Case:   two  inner  spaces \t"});
  const CurlResult second = client.post(endpoint.url() + "/v1/track", "");
  ASSERT_EQ(first.code, CURLE_OK) << curl_easy_strerror(first.code);
  ASSERT_EQ(second.code, CURLE_OK) << curl_easy_strerror(second.code);
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(second.status, 200);
  // The connection stays open, so an explicit zero length is what tells the client that the empty
  // response is complete.
  EXPECT_NE(second.headers.find("Content-Length: 0\r\n"), std::string::npos) << second.headers;

  const std::vector<HttpRequest> requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/batch");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_EQ(requests[0].body, R"({"batch":[]})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Whitespace around the value is trimmed while the runs of spaces inside it survive. Names are
  // recorded in lower case.
  EXPECT_EQ(requests[0].header("x-mixed-case"), "two  inner  spaces");
  EXPECT_EQ(requests[0].header("content-length"), "12");
  EXPECT_EQ(requests[0].header("user-agent"), std::nullopt) << "curl sends none by default";
  // In the order sent: curl's Host first, the caller's two in their order.
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.push_back(name);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "host");
  EXPECT_LT(std::ranges::find(names, "content-type"), std::ranges::find(names, "x-mixed-case"));
  EXPECT_EQ(requests[1].target, "/v1/track");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[0].connection, 1u);
  EXPECT_EQ(requests[1].connection, 1u);
  EXPECT_EQ(endpoint.connections_accepted(), 1u);
  EXPECT_EQ(endpoint.handshakes_completed(), 1u);
}

// Each row pairs the authority that signs the served certificate with the one the client trusts.
// In the misnamed row they are the same, so the chain verifies and only the host name can cause
// the failure.
TEST(HttpsEndpoint, CertificateIsVerifiedAgainstTheTrustedAuthorityAndTheHostName) {
  TempDir dir;
  const TestCertificateAuthority trusted(dir / "trusted");
  const TestCertificateAuthority unrelated(dir / "unrelated");
  const TestCertificateAuthority misnamed(dir / "misnamed", {"DNS:other.invalid"});
  struct Case {
    const char* name;
    const TestCertificateAuthority& served;
    const TestCertificateAuthority& trusted_by_client;
    CURLcode expected;
    // The client checks the host name once the handshake is through, so that row leaves the
    // server's count open.
    std::optional<std::size_t> handshakes;
  } cases[] = {
      {"trusted authority, names 127.0.0.1", trusted, trusted, CURLE_OK, 1},
      {"unrelated authority", unrelated, trusted, CURLE_PEER_FAILED_VERIFICATION, 0},
      {"trusted authority, other host name", misnamed, misnamed, CURLE_PEER_FAILED_VERIFICATION,
       std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh endpoint for each row, so that the counters below start at zero.
    HttpsEndpoint endpoint(row.served);
    CurlClient client(row.trusted_by_client.ca_file());
    const CurlResult result = client.post(endpoint.url() + "/v1/batch", "{}");
    EXPECT_EQ(result.code, row.expected) << curl_easy_strerror(result.code);
    // A client that rejects the certificate gives up before sending any HTTP, so nothing is
    // recorded although the TCP connection was accepted.
    EXPECT_EQ(endpoint.requests().size(), row.expected == CURLE_OK ? 1u : 0u);
    if (row.handshakes) {
      EXPECT_EQ(endpoint.handshakes_completed(), *row.handshakes);
    }
    EXPECT_EQ(endpoint.connections_accepted(), 1u);
  }

  // The authority's own key never reaches the disk; the server's is private to its owner.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "trusted")) {
    files.push_back(entry.path().filename());
  }
  // The directory iterator gives no particular order, so the names are sorted before the exact
  // comparison. An unexpected extra file fails it too.
  std::ranges::sort(files);
  EXPECT_EQ(files, (std::vector<std::string>{"ca.pem", "server-key.pem", "server.pem"}));
  struct stat key {};
  ASSERT_EQ(stat(trusted.server_key_file().c_str(), &key), 0);
  // st_mode also carries the file type; the mask leaves the permission bits, which must be read
  // and write for the owner alone.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
}

// Plays three scripted responses in the order queued, then the default one. The client does not
// follow redirects, which is libcurl's default, so the 307 itself is returned and its Location is
// never contacted.
TEST(HttpsEndpoint, ResponsesCarryHeadersAndEndTheConnectionAsScripted) {
  TempDir dir;
  const TestCertificateAuthority ca(dir.path());
  HttpsEndpoint endpoint(ca);
  HttpResponse redirect;
  redirect.status = 307;
  redirect.headers = {{"Location", "https://127.0.0.1:1/elsewhere"}};
  redirect.body = "moved";
  HttpResponse closing;
  closing.connection = Connection::close;
  HttpResponse dropped;
  dropped.connection = Connection::drop;
  endpoint.enqueue(redirect);
  // The closing response has to come before the dropped one. libcurl silently retries a request
  // when a reused connection dies without a single byte; after the close, /c travels on a fresh
  // connection and the drop surfaces as CURLE_GOT_NOTHING.
  endpoint.enqueue(closing);
  endpoint.enqueue(dropped);

  CurlClient client(ca.ca_file());
  const CurlResult moved = client.post(endpoint.url() + "/a", "1");
  EXPECT_EQ(moved.status, 307);
  EXPECT_NE(moved.headers.find("Location: https://127.0.0.1:1/elsewhere\r\n"), std::string::npos)
      << moved.headers;
  EXPECT_EQ(moved.body, "moved");
  const CurlResult closed = client.post(endpoint.url() + "/b", "2");
  EXPECT_EQ(closed.status, 200);
  EXPECT_NE(closed.headers.find("Connection: close\r\n"), std::string::npos) << closed.headers;
  const CurlResult nothing = client.post(endpoint.url() + "/c", "3");
  EXPECT_EQ(nothing.code, CURLE_GOT_NOTHING) << curl_easy_strerror(nothing.code);
  const CurlResult again = client.post(endpoint.url() + "/d", "4");
  EXPECT_EQ(again.status, 200);

  const std::vector<HttpRequest> requests = endpoint.requests();
  // The dropped request counts as well, since it was read in full before the connection ended: /a
  // and /b on connection 1, /c on 2, /d on 3.
  ASSERT_EQ(requests.size(), 4u);
  // The closed and the dropped connection were each replaced by a new one.
  EXPECT_EQ(requests[1].connection, 1u);
  EXPECT_EQ(requests[2].connection, 2u);
  EXPECT_EQ(requests[3].connection, 3u);
  EXPECT_EQ(endpoint.handshakes_completed(), 3u);
}

// With a handler set, the queued 500 must not appear in either answer. The second answer also
// shows that a 204 goes out without its body, which HTTP does not allow for that status.
TEST(HttpsEndpoint, HandlerAnswersEveryRequestBeforeTheQueue) {
  HttpsEndpoint endpoint(HttpsEndpoint::plain_http);
  EXPECT_EQ(endpoint.url(), "http://127.0.0.1:" + std::to_string(endpoint.port()));
  endpoint.enqueue_statuses({500});
  endpoint.set_handler([](const HttpRequest& request) {
    HttpResponse response;
    response.status = request.target == "/teapot" ? 418 : 204;
    response.body = "ignored for 204";
    return response;
  });
  CurlClient client;
  EXPECT_EQ(client.post(endpoint.url() + "/teapot", "").status, 418);
  const CurlResult empty = client.post(endpoint.url() + "/other", "");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(endpoint.handshakes_completed(), 0u);
}

// The client runs on its own thread because its post() blocks until the response is released.
TEST(HttpsEndpoint, HeldResponseGoesOutOnlyWhenReleased) {
  TempDir dir;
  const TestCertificateAuthority ca(dir.path());
  HttpsEndpoint endpoint(ca);
  HttpResponse held;
  held.hold = true;
  held.status = 202;
  endpoint.set_default_response(held);

  // Atomic because this thread reads it while the sender may be writing. `result` needs no such
  // care, as it is read only after join().
  std::atomic<bool> answered = false;
  CurlResult result;
  std::thread sender([&] {
    CurlClient client(ca.ca_file());
    result = client.post(endpoint.url() + "/v1/batch", "{}");
    answered = true;
  });
  // Returns once the endpoint has the request, so the check that follows looks at a client that is
  // truly waiting for its answer and not one still connecting.
  ASSERT_TRUE(endpoint.wait_for_requests(1));
  EXPECT_FALSE(answered) << "answered before the release";
  endpoint.release_held();
  sender.join();
  EXPECT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
  EXPECT_EQ(result.status, 202);
}

// Covers both ways a response can be kept waiting: until a release that never comes, and for an
// hour. The test finishing promptly shows that stop() cuts both waits short.
TEST(HttpsEndpoint, StopEndsHeldAndDelayedResponsesUnanswered) {
  TempDir dir;
  const TestCertificateAuthority ca(dir.path());
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "held" : "delayed");
    HttpsEndpoint endpoint(ca);
    HttpResponse response;
    response.hold = hold;
    response.delay = hold ? std::chrono::milliseconds(0) : std::chrono::hours(1);
    endpoint.set_default_response(response);
    CurlResult result;
    std::thread sender([&] {
      CurlClient client(ca.ca_file());
      result = client.post(endpoint.url() + "/v1/batch", "{}");
    });
    ASSERT_TRUE(endpoint.wait_for_requests(1));
    // stop() must come before join(), because the sender is blocked on an answer that only the end
    // of the server cuts off.
    endpoint.stop();
    sender.join();
    // Which failure libcurl reports is left open. What matters is that no response line arrived,
    // hence the status of 0.
    EXPECT_NE(result.code, CURLE_OK);
    EXPECT_EQ(result.status, 0);
  }
}

// Breaks off at three stages: before any byte, inside the head, and inside the body, where 4 of 10
// announced bytes were sent. Each runs over TLS and over plain TCP.
TEST(HttpsEndpoint, ClientsThatVanishMidRequestEndOnlyTheirConnection) {
  TempDir dir;
  const TestCertificateAuthority ca(dir.path());
  HttpsEndpoint tls_endpoint(ca);
  HttpsEndpoint plain_endpoint(HttpsEndpoint::plain_http);
  for (HttpsEndpoint* endpoint : {&tls_endpoint, &plain_endpoint}) {
    SCOPED_TRACE(endpoint->url());
    // An empty path makes RawConnection speak plain TCP.
    const std::string ca_file = endpoint == &tls_endpoint ? ca.ca_file() : "";
    for (const char* partial :
         {"", "POST /v1/batch HTTP/1.1\r\nHost: x\r\n",
          "POST /v1/batch HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"a\""}) {
      RawConnection connection(endpoint->port(), ca_file);
      // For the empty string this writes nothing, so the endpoint sees a connection, over TLS a
      // completed handshake, and then its end.
      connection.send(partial);
      connection.close();
    }
    CurlClient client(ca.ca_file());
    const CurlResult result = client.post(endpoint->url() + "/v1/batch", "{}");
    EXPECT_EQ(result.status, 200) << curl_easy_strerror(result.code);
    const std::vector<HttpRequest> requests = endpoint->requests();
    // The partial requests are not recorded, but their connections were counted as 1 to 3, which
    // makes the complete request's connection number 4.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].connection, 4u);
  }
}

// Sends each malformed request over its own raw connection, since libcurl would not produce them,
// and expects an error status followed by a close.
TEST(HttpsEndpoint, MalformedRequestsAreRefusedAndTheirConnectionClosed) {
  HttpsEndpoint endpoint(HttpsEndpoint::plain_http);
  // `status_line` is a prefix of the expected reply, so the reason phrase may be left out. The
  // endless head has 70 KiB of header value and no final blank line, so the endpoint has to answer
  // without waiting for the head to end.
  const struct {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"not HTTP", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"target with a control byte", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"unknown version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 "},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 "},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400 "},
      {"folded header", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  2\r\n\r\n", "HTTP/1.1 400 "},
      {"bare line feed", "GET / HTTP/1.1\r\nHost: x\nX-A: 1\r\n\r\n", "HTTP/1.1 400 "},
      {"non-numeric length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1a\r\n\r\n",
       "HTTP/1.1 400 "},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.1 400 "},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 "},
      {"chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 "},
      {"huge length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 413 "},
      {"endless head", "GET / HTTP/1.1\r\nX-A: " + std::string(70 * 1024, 'a'), "HTTP/1.1 431 "},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    RawConnection connection(endpoint.port());
    connection.send(row.request);
    // Returns only when the server closes the connection, so a connection left open would hang
    // here rather than pass.
    const std::string reply = connection.read_to_end();
    EXPECT_TRUE(reply.starts_with(row.status_line)) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  }
  // Refused requests never reach the record, and the endpoint goes on serving well-formed ones.
  EXPECT_TRUE(endpoint.requests().empty());
  CurlClient client;
  EXPECT_EQ(client.post(endpoint.url() + "/", "").status, 200);
}

// Distinct statuses tie each response to its request: 201, 202 and 203 must come back in the order
// in which the requests were sent.
TEST(HttpsEndpoint, PipelinedRequestsAndContinueExpectationAreServedInOrder) {
  HttpsEndpoint endpoint(HttpsEndpoint::plain_http);
  endpoint.enqueue_statuses({201, 202, 203});
  RawConnection connection(endpoint.port());
  // Two complete requests in one write: the second one's bytes must survive reading the first.
  connection.send(
      "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /two HTTP/1.1\r\nHost: x\r\ncontent-length: 0\r\n\r\n");
  // The body size is left at 0, so any body bytes in the first response would stand before the
  // next status line and fail the check after it.
  EXPECT_TRUE(connection.read_response().starts_with("HTTP/1.1 201 ")) << "first";
  EXPECT_TRUE(connection.read_response().starts_with("HTTP/1.1 202 ")) << "second";
  connection.send(
      "POST /three HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: 4\r\n\r\n");
  // The interim response is a status line and a blank line only. The body is held back until it
  // arrives, as a client that expects 100-continue would do.
  EXPECT_EQ(connection.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.send("wxyz");
  EXPECT_TRUE(connection.read_response().starts_with("HTTP/1.1 203 ")) << "third";

  const std::vector<HttpRequest> requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/one");
  EXPECT_EQ(requests[0].body, "abc");
  EXPECT_EQ(requests[1].target, "/two");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[2].body, "wxyz");
  EXPECT_EQ(endpoint.connections_accepted(), 1u);
  // take_requests() hands over the same three requests and empties the record, whereas requests()
  // above left it intact.
  EXPECT_EQ(endpoint.take_requests().size(), 3u);
  EXPECT_TRUE(endpoint.requests().empty());
}

// Two posts through the proxy must share one tunnel: one CONNECT and one handshake for two
// requests. The handshake is counted at the endpoint, so TLS runs from client to endpoint and the
// proxy only passes bytes along.
TEST(ConnectProxy, TunnelsHttpsToTheEndpointAndKeepsTheTunnel) {
  TempDir dir;
  const TestCertificateAuthority ca(dir.path());
  HttpsEndpoint endpoint(ca);
  ConnectProxy proxy;
  EXPECT_EQ(proxy.url(), "http://127.0.0.1:" + std::to_string(proxy.port()));
  CurlClient client(ca.ca_file());
  client.set_proxy(proxy.url());
  for (const char* target : {"/v1/batch", "/v1/track"}) {
    const CurlResult result = client.post(endpoint.url() + target, "{}");
    EXPECT_EQ(result.status, 200) << curl_easy_strerror(result.code);
  }
  EXPECT_EQ(proxy.connect_count(), 1u);
  EXPECT_EQ(proxy.connect_targets(),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(endpoint.port())});
  EXPECT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(endpoint.handshakes_completed(), 1u);
}

// Each refusal has its own status, so a reply shows which check stopped the request: the method,
// the target, the connection attempt or the parsing.
TEST(ConnectProxy, RefusesOtherMethodsAndTargetsBeyondTheMachine) {
  ConnectProxy proxy;
  // A port that was just free: nothing listens there.
  std::uint16_t closed_port = 0;
  {
    // Lives only for this block; its destructor closes the listener.
    HttpsEndpoint gone(HttpsEndpoint::plain_http);
    closed_port = gone.port();
  }
  const struct {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"plain GET", "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
       "HTTP/1.1 405 "},
      {"remote host", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       "HTTP/1.1 403 "},
      {"remote address", "CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 "},
      {"no port", "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 "},
      {"nothing listening",
       "CONNECT 127.0.0.1:" + std::to_string(closed_port) + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 "},
      {"garbage", "hello\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    RawConnection connection(proxy.port());
    connection.send(row.request);
    const std::string reply = connection.read_to_end();
    EXPECT_TRUE(reply.starts_with(row.status_line)) << reply;
  }
  // Targets are recorded for CONNECT requests even when they are refused, exactly as written, so
  // the one without a port appears bare. The GET and the garbage leave no entry, which makes four
  // targets from six rows.
  EXPECT_EQ(proxy.connect_targets(),
            (std::vector<std::string>{"example.com:443", "192.0.2.1:443", "127.0.0.1",
                                      "127.0.0.1:" + std::to_string(closed_port)}));
}

TEST(StandinEndpoint, PrintsEachRequestWithoutTheCredentialAndStopsOnSigterm) {
  TempDir dir;
  SpawnOptions options;
  options.capture_output = true;
  Subprocess endpoint = Subprocess::start(
      {OAK_STANDIN_ENDPOINT_PATH, "--dir", dir.path(), "--status", "202"}, options);
  const std::string url_file = dir / "url";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The program picks its own address and announces it in this file, so the test polls every 20
  // ms, for at most 60 seconds. The assertion below reports a program that never got that far.
  while (!std::filesystem::exists(url_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string url = read_file(url_file);
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;

  CurlClient client(dir / "ca.pem");
  // "secret-write-key:" in Base64.
  const std::string credential = "c2CdgaR9VKrlbNDfOOcuaRk=";
  const CurlResult result =
      client.post(url + "/v1/batch", R"({"batch":[{"event":"E","type":"track"}]})",
                  {"Authorization: Basic " + credential, "Content-Type: application/json"});
  EXPECT_EQ(result.status, 202) << curl_easy_strerror(result.code);
  kill(endpoint.pid(), SIGTERM);
  const int status = endpoint.wait();
  // WIFEXITED is false for a process killed by the signal, so this holds only if the program
  // handles SIGTERM and exits with 0 by itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string& printed = endpoint.stdout_text();
  EXPECT_NE(printed.find("POST /v1/batch HTTP/1.1\n"), std::string::npos) << printed;
  // The header name is still printed, so a reader can see that a credential was sent, but its
  // value is replaced. The next check searches the whole output for the value.
  EXPECT_NE(printed.find("authorization: <redacted>\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(credential), std::string::npos) << printed;
  // The body was sent as a single line; it is printed indented by two spaces per level.
  EXPECT_NE(printed.find("{\n  \"batch\": [\n    {\n      \"event\": \"E\",\n"), std::string::npos)
      << printed;
}

// The rows cover no arguments, an option without its value, a missing --dir, a status out of
// range, one that is not a number, and an option that is not accepted.
TEST(StandinEndpoint, BadCommandLineIsAUsageError) {
  TempDir dir;
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{},
                                             {"--dir"},
                                             {"--status", "200"},
                                             {"--dir", dir.path(), "--status", "99"},
                                             {"--dir", dir.path(), "--status", "2x0"},
                                             {"--dir", dir.path(), "--port", "1"}}) {
    // The program's path goes first as argv[0]; the row supplies only the arguments after it.
    std::vector<std::string> argv = {OAK_STANDIN_ENDPOINT_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SCOPED_TRACE(::testing::PrintToString(arguments));
    SpawnOptions options;
    options.capture_output = true;
    Subprocess endpoint = Subprocess::start(argv, options);
    const int status = endpoint.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 64) << status;
    EXPECT_NE(endpoint.stderr_text().find("usage: "), std::string::npos);
  }
  // Three of the rows name this directory correctly, so an address file here would mean that the
  // program had begun to serve before rejecting its arguments.
  EXPECT_FALSE(std::filesystem::exists(dir / "url"));
}

}  // namespace
}  // namespace oak::testing
