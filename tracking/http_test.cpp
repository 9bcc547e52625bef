/*
 * Drives HttpClient against local HTTPS endpoints and checks both what reaches them and what
 * outcome the caller gets. A test scripts the endpoint's answers first, then sends through the
 * fixture, which blocks on its own runtime until the send ends, and then inspects the recorded
 * requests. Those records and the connection counts grow for the whole test, so loops compare
 * differences or running totals. HttpClient reads the certificate variables when it is created, so
 * a change to them must be in place before make_client runs.
 */
#include "tracking/http.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/https_endpoint.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace oak::tracking {
namespace {

using namespace std::chrono_literals;
using oak::testing::ConnectProxy;
using oak::testing::HttpRequest;
using oak::testing::HttpResponse;
using oak::testing::HttpsEndpoint;
using oak::testing::ScopedEnv;
using oak::testing::TempDir;
using oak::testing::TestCertificateAuthority;
using runtime::Runtime;
using runtime::Task;
using Outcome = std::expected<void, TrackingClientError>;

// With the colon this is 33 bytes, a multiple of 3, so its Base64 form is 44 characters without
// padding.
constexpr std::string_view WRITE_KEY = "0123456789abcdef0123456789abcdef";
// Base64 of WRITE_KEY followed by ":".
constexpr std::string_view WRITE_KEY_AUTHORIZATION =
    "Basic MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY6";
// Short pauses for tests that go through every attempt; long ones where no pause may be taken.
const RetryPauses QUICK_PAUSES{1ms, 1ms, 1ms};
// A retry by mistake would block the test for a day instead of slipping through as a slower
// success.
const RetryPauses ENDLESS_PAUSES{24h, 24h, 24h};

Track crash_track() {
  Track track;
  track.user = UserId{"user-1"};
  track.event = "WANDERLY_UNEXPECTED_EXIT";
  track.properties = Json{{"exit_code", "signal SIGSEGV (core dumped)"}};
  return track;
}

// Two equal tracks in one message, for tests where the answer matters more than the content.
Batch crash_batch() {
  Batch batch;
  batch.batch = {crash_track(), crash_track()};
  batch.context = Json{{"direct", true}};
  return batch;
}

// A message of each other form, which differ only in their request path here.
Identify an_identify() {
  Identify identify;
  identify.user = AnonymousId{"a-1"};
  identify.traits = Json::object();
  return identify;
}

Page a_page() {
  Page page;
  page.user = UserId{"u"};
  page.name = "p";
  page.properties = Json::object();
  return page;
}

Screen a_screen() {
  Screen screen;
  screen.user = UserId{"u"};
  screen.name = "s";
  screen.properties = Json::object();
  return screen;
}

Alias an_alias() {
  Alias alias;
  alias.user = UserId{"u"};
  alias.previous_id = "old";
  return alias;
}

// Throws instead of using an ASSERT macro, which works only in functions returning void; the
// fixture also calls this from its initializer list.
Runtime make_runtime() {
  auto runtime = Runtime::create();
  if (!runtime) throw std::runtime_error(runtime.error().full_form());
  return std::move(*runtime);
}

// nullopt has three meanings here: success, a network failure without a response, and an error
// that is not a NetworkError. Tests that must tell them apart also check the outcome itself.
std::optional<std::uint16_t> status_of(const Outcome& outcome) {
  if (outcome) return std::nullopt;
  const auto* network = std::get_if<NetworkError>(&outcome.error());
  return network ? network->failure.status : std::nullopt;
}

// Accepts a success too, so it can be streamed into any assertion message without a check first.
std::string failure_text(const Outcome& outcome) {
  if (outcome) return "success";
  const auto* network = std::get_if<NetworkError>(&outcome.error());
  return network ? network->failure.text : std::string(text(outcome.error()));
}

// A client that trusts the test authority, with no proxy from the surrounding environment, and
// an endpoint that serves the authority's certificate.
class HttpClientTest : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration: the directory must exist before the
  // authority writes into it, and the authority's file before SSL_CERT_FILE can name it. Proxy
  // variables are cleared in both spellings because curl looks at both.
  HttpClientTest()
      : authority_(dir_ / "ca"),
        cert_file_("SSL_CERT_FILE", authority_.ca_file()),
        cert_dir_("SSL_CERT_DIR", std::nullopt),
        proxy_lower_("https_proxy", std::nullopt),
        proxy_upper_("HTTPS_PROXY", std::nullopt),
        all_proxy_lower_("all_proxy", std::nullopt),
        all_proxy_upper_("ALL_PROXY", std::nullopt),
        no_proxy_lower_("no_proxy", std::nullopt),
        no_proxy_upper_("NO_PROXY", std::nullopt),
        runtime_(make_runtime()),
        endpoint_(authority_) {}

  // An empty `url` stands for the fixture's endpoint. Failure throws, because a function returning
  // a client cannot use ASSERT.
  HttpClient make_client(RetryPauses pauses, std::string url = {}) {
    auto client = HttpClient::create(url.empty() ? endpoint_.url() : url, pauses);
    if (!client) throw std::runtime_error(client.error().full_form());
    return std::move(*client);
  }

  // Blocking until the task ends keeps `key` and `message` alive for the whole send, as
  // HttpClient::send requires, even when the caller passes a temporary such as crash_batch().
  Outcome send(HttpClient& client, const Message& message, std::string_view key = WRITE_KEY) {
    return runtime_.block_on(client.send(key, message));
  }

  // Keep this order: construction depends on it, and destruction runs in reverse, so the endpoint
  // and the runtime go before the environment overrides, the authority and its directory.
  TempDir dir_;
  TestCertificateAuthority authority_;
  ScopedEnv cert_file_, cert_dir_, proxy_lower_, proxy_upper_, all_proxy_lower_, all_proxy_upper_,
      no_proxy_lower_, no_proxy_upper_;
  Runtime runtime_;
  HttpsEndpoint endpoint_;
};

// One client sends all cases in turn, so the test also shows that no key, path or body carries
// over from one message to the next.
TEST_F(HttpClientTest, PostsTheMessageWithExactHeadersAndBody) {
  Track big_track = crash_track();
  // 1100 * 1024 is 1,126,400 bytes of padding alone, which puts the body above 1 MB (1,048,576
  // bytes) whatever the JSON around it adds.
  big_track.properties["padding"] = std::string(1100 * 1024, 'x');
  struct Case {
    std::string name;
    Message message;
    std::string key;
    std::string path;
    std::string authorization;
  };
  // The credentials are Base64 of the key followed by a colon. An empty key leaves the colon
  // alone, "Og==". The bytes ff fe 3a split into the 6-bit values 63, 63, 56, 58, which gives
  // "//46" and shows that a key need not be valid text.
  const std::vector<Case> cases = {
      {"batch", crash_batch(), std::string(WRITE_KEY), "/v1/batch",
       std::string(WRITE_KEY_AUTHORIZATION)},
      {"track", crash_track(), std::string(WRITE_KEY), "/v1/track",
       std::string(WRITE_KEY_AUTHORIZATION)},
      {"identify with an empty key", an_identify(), "", "/v1/identify", "Basic Og=="},
      {"page with a key of two bytes", a_page(), "\xff\xfe", "/v1/page", "Basic //46"},
      // Above 1 MB curl would otherwise ask for a 100-continue and wait for it.
      {"track over 1 MB", big_track, std::string(WRITE_KEY), "/v1/track",
       std::string(WRITE_KEY_AUTHORIZATION)},
  };
  // A body in the answer must not reach standard output: the transport never looks at it.
  endpoint_.set_default_response(HttpResponse{.body = "{\"success\":true}"});
  HttpClient client = make_client(ENDLESS_PAUSES);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome outcome = send(client, c.message, c.key);
    // Both captures are collected before the ASSERT below can leave the test, since gtest allows
    // one open capture per stream and a later one would abort.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(outcome) << failure_text(outcome);

    auto requests = endpoint_.requests();
    // Requests add up over the cases, so i + 1 means exactly one request for this message and none
    // repeated.
    ASSERT_EQ(requests.size(), i + 1);
    const HttpRequest& request = requests.back();
    // The expected body comes from write_message, so this checks that the bytes arrive as
    // serialized, not what the JSON looks like.
    auto body = write_message(c.message);
    ASSERT_TRUE(body);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, c.path);
    EXPECT_EQ(request.body, *body);
    // Exactly one, because curl builds this header from the user name and password; a hand-written
    // header line beside it would show up as a second.
    EXPECT_EQ(request.header_count("authorization"), 1u);
    EXPECT_EQ(request.header("authorization"), c.authorization);
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("accept"), "*/*");
    EXPECT_EQ(request.header("content-length"), std::to_string(body->size()));
    // libcurl sends no User-Agent unless one is set, and the bare "Expect:" line in post_once
    // removes that header.
    EXPECT_EQ(request.header_count("user-agent"), 0u);
    EXPECT_EQ(request.header_count("expect"), 0u);
  }
}

TEST_F(HttpClientTest, RetriesFailuresWithoutResponseTooManyRequestsAndServerErrors) {
  struct Case {
    std::vector<int> statuses;
    std::optional<std::uint16_t> failure;  // nullopt: success
    std::size_t requests;
  };
  // The last attempt decides: {503, 599, 500} uses all three attempts and reports 500, while {503,
  // 404} stops at the second because 404 is not retried. The 301 and 302 are given no Location, so
  // curl does not follow them and they count as final.
  const std::vector<Case> cases = {
      {{200}, std::nullopt, 1},
      {{204}, std::nullopt, 1},
      // Only a 2xx delivers: a final status outside 400-599 fails at once, as a 4xx does.
      {{600}, 600, 1},
      {{301}, 301, 1},
      {{304}, 304, 1},
      {{503, 302}, 302, 2},
      {{503, 503, 503}, 503, 3},
      {{429, 200}, std::nullopt, 2},
      {{500, 502, 200}, std::nullopt, 3},
      {{429, 429, 429}, 429, 3},
      {{503, 599, 500}, 500, 3},
      {{401}, 401, 1},
      {{400}, 400, 1},
      {{408}, 408, 1},
      {{413}, 413, 1},
      {{503, 404}, 404, 2},
  };
  HttpClient client = make_client(QUICK_PAUSES);
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("statuses " + fmt::format("{}", fmt::join(c.statuses, ", ")));
    // In these cases the number of statuses equals the number of expected requests, so a correct
    // run empties the queue. An attempt too few would leave an answer behind for the next case.
    for (int status : c.statuses) endpoint_.enqueue(HttpResponse{.status = status});
    Outcome outcome = send(client, crash_batch());
    if (c.failure) {
      ASSERT_FALSE(outcome);
      ASSERT_TRUE(std::holds_alternative<NetworkError>(outcome.error()));
      // The general text is the same for every status here; the status itself appears only in the
      // nested failure's text.
      EXPECT_EQ(text(outcome.error()), "Network error");
      EXPECT_EQ(status_of(outcome), c.failure);
      EXPECT_EQ(failure_text(outcome), fmt::format("HTTP status {}", *c.failure));
    } else {
      EXPECT_TRUE(outcome) << failure_text(outcome);
    }
    std::size_t after = endpoint_.requests().size();
    EXPECT_EQ(after - before, c.requests);
    before = after;
  }
}

TEST_F(HttpClientTest, EachPauseFollowsItsOwnAttemptAndNoOtherAnswerPauses) {
  // Each pause taken, with the number of requests made before it.
  std::vector<std::pair<runtime::Clock::duration, std::size_t>> pauses;
  // Three different lengths, so that pauses taken in the wrong order would be noticed.
  RetryPauses recorded{11ms, 22ms, 33ms};
  // Replaces the real sleep: it records the pause and finishes at once. The client keeps its own
  // copy of this function, but the captures are references, so `pauses` is declared before the
  // client and outlives it.
  recorded.sleep = [&](runtime::Clock::duration pause) -> Task<void> {
    pauses.emplace_back(pause, endpoint_.requests().size());
    co_return;
  };
  HttpClient client = make_client(recorded);
  // These three answers make one request each, which is why the counts further down start at 4.
  for (int status : {200, 401, 404}) {
    SCOPED_TRACE(status);
    endpoint_.enqueue(HttpResponse{.status = status});
    EXPECT_EQ(status_of(send(client, crash_batch())),
              status == 200 ? std::nullopt : std::optional<std::uint16_t>(status));
  }
  EXPECT_TRUE(pauses.empty());

  // Three failed attempts take three pauses, the one after the last attempt included.
  endpoint_.set_default_response(HttpResponse{.status = 503});
  EXPECT_EQ(status_of(send(client, crash_batch())), 503);
  using Pause = std::pair<runtime::Clock::duration, std::size_t>;
  // Three earlier requests plus the first failed attempt make 4 at the first pause, then 5 and 6.
  // A pause taken before its attempt would show a count one lower.
  EXPECT_EQ(pauses, (std::vector<Pause>{{11ms, 4}, {22ms, 5}, {33ms, 6}}));
}

// on_header_line settles the transfer at the empty line that ends the head. Without that, a cut
// body would become a curl error and a delivered message would be sent again, and a stalled body
// would hang the send, since the transfer itself has no time limit.
TEST_F(HttpClientTest, TheFinalResponseHeadDecidesWhateverBecomesOfTheBody) {
  using Connection = HttpResponse::Connection;
  struct Case {
    Connection body;
    int status;
    std::optional<std::uint16_t> outcome;
    std::size_t requests;
  };
  // The stalled 503 makes three requests: the head alone is enough to start a retry, just as the
  // 200 is enough for success.
  const Case cases[] = {
      {Connection::cut_body, 200, std::nullopt, 1},
      {Connection::stall_body, 200, std::nullopt, 1},
      {Connection::stall_body, 503, 503, 3},
      {Connection::cut_body, 401, 401, 1},
  };
  HttpClient client = make_client(QUICK_PAUSES);
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} {}", c.body == Connection::cut_body ? "cut" : "stalled", c.status));
    endpoint_.set_default_response(
        HttpResponse{.status = c.status, .body = std::string(64, 'x'), .connection = c.body});
    const std::size_t before = endpoint_.requests().size();
    EXPECT_EQ(status_of(send(client, crash_batch())), c.outcome);
    EXPECT_EQ(endpoint_.requests().size() - before, c.requests);
  }
  // An unfinished connection is never taken from the pool again: the next message goes out on
  // a new one and is delivered.
  endpoint_.set_default_response(HttpResponse{.body = "{}"});
  // Taken after the last case, whose body was cut short, so the pool should hold nothing usable
  // and the next send adds exactly one connection.
  const std::size_t connections = endpoint_.connections_accepted();
  EXPECT_TRUE(send(client, crash_batch()));
  EXPECT_EQ(endpoint_.connections_accepted(), connections + 1);
}

TEST_F(HttpClientTest, FailuresWithoutResponseAreRetriedAndCarryNoStatus) {
  struct Case {
    std::string name;
    std::function<std::string(HttpsEndpoint&)> setup;  // returns the base URL
    std::string text;                                  // part of the failure text
  };
  TestCertificateAuthority stranger(dir_ / "stranger");
  // Its certificate comes from an authority that SSL_CERT_FILE does not name, so the client must
  // refuse it.
  HttpsEndpoint untrusted(stranger);
  HttpsEndpoint closed(authority_);
  // The URL is read while the endpoint still runs; once it is stopped, the same port refuses
  // connections.
  std::string closed_url = closed.url();
  closed.stop();

  // The numbers are libcurl's result codes: 7 could not connect, 52 empty reply, 60 certificate
  // not verified, 3 malformed URL, 1 protocol not allowed. For plain http, substr(5) drops "https"
  // and keeps the rest from "://" on.
  const std::vector<Case> cases = {
      {"connection refused", [&](HttpsEndpoint&) { return closed_url; }, "(curl error 7)"},
      {"connection dropped without an answer",
       [&](HttpsEndpoint& endpoint) {
         endpoint.set_default_response([] {
           HttpResponse response;
           response.connection = HttpResponse::Connection::drop;
           return response;
         }());
         return endpoint.url();
       },
       "(curl error 52)"},
      {"untrusted certificate", [&](HttpsEndpoint&) { return untrusted.url(); }, "(curl error 60)"},
      {"malformed URL", [&](HttpsEndpoint&) { return std::string("https://bad host"); },
       "(curl error 3)"},
      {"plain http", [&](HttpsEndpoint& endpoint) { return "http" + endpoint.url().substr(5); },
       "(curl error 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new endpoint for each case, so that the dropping answer set by one does not reach the next
    // and its request count starts at zero.
    HttpsEndpoint endpoint(authority_);
    HttpClient client = make_client(QUICK_PAUSES, c.setup(endpoint));
    ::testing::internal::CaptureStderr();
    Outcome outcome = send(client, crash_track());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(std::holds_alternative<NetworkError>(outcome.error()));
    EXPECT_EQ(status_of(outcome), std::nullopt);
    EXPECT_NE(failure_text(outcome).find(c.text), std::string::npos) << failure_text(outcome);
    // substr(6) cuts off "Basic ", so the check finds the encoded credential even where it appears
    // without its scheme.
    EXPECT_EQ(failure_text(outcome).find(WRITE_KEY_AUTHORIZATION.substr(6)), std::string::npos);
    if (c.name == "connection dropped without an answer") {
      EXPECT_EQ(endpoint.requests().size(), 3u);
    }
  }
  // The handshake never completes, so no request, and with it no credential, reaches a server
  // whose certificate is not trusted.
  EXPECT_EQ(untrusted.requests().size(), 0u);
  EXPECT_EQ(untrusted.handshakes_completed(), 0u);
}

TEST_F(HttpClientTest, RedirectsStayOnHttpsAndTheCredentialStaysWithItsHost) {
  HttpsEndpoint other_port(authority_);
  HttpsEndpoint plain(HttpsEndpoint::plain_http);
  const std::string other_host = "https://localhost:" + std::to_string(other_port.port());
  // The handler reads this by reference; it changes only between sends, when no request is under
  // way.
  int same_host_status = 307;
  // Each message form has its own request path, so the form sent selects the redirect. "/landed"
  // matches no branch and gets the default response, which ends the chain as delivered.
  endpoint_.set_handler([&](const HttpRequest& request) {
    auto redirect = [](std::string location, int status = 307) {
      HttpResponse response{.status = status};
      response.headers = {{"Location", std::move(location)}};
      return response;
    };
    if (request.target == "/v1/track") return redirect("/landed", same_host_status);
    if (request.target == "/v1/identify") return redirect(other_host + "/landed");
    if (request.target == "/v1/page") return redirect(other_port.url() + "/landed");
    if (request.target == "/v1/screen") return redirect(plain.url() + "/landed");
    if (request.target == "/v1/alias") return redirect("/v1/alias");
    return HttpResponse{};
  });
  HttpClient client = make_client(QUICK_PAUSES);

  // Same host: followed with method, body and credential, whichever the redirect's status.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    same_host_status = status;
    const std::size_t before = endpoint_.requests().size();
    EXPECT_TRUE(send(client, crash_track()));
    auto requests = endpoint_.requests();
    // One redirected request and one landed request: the redirect is followed within a single
    // attempt, so no retry is involved.
    ASSERT_EQ(requests.size() - before, 2u);
    const HttpRequest& landed = requests.back();
    EXPECT_EQ(landed.target, "/landed");
    EXPECT_EQ(landed.method, "POST");
    EXPECT_EQ(landed.body, requests[before].body);
    EXPECT_EQ(landed.header("content-type"), "application/json");
    EXPECT_EQ(landed.header("authorization"), WRITE_KEY_AUTHORIZATION);
  }

  // Another host name, or another port of the same host: followed, without the credential.
  EXPECT_TRUE(send(client, an_identify()));
  EXPECT_TRUE(send(client, a_page()));
  auto elsewhere = other_port.requests();
  // The first request came by host name and port, the second by port alone, so the missing
  // credential is checked for both kinds of difference.
  ASSERT_EQ(elsewhere.size(), 2u);
  for (const HttpRequest& request : elsewhere) {
    SCOPED_TRACE(request.header("host").value_or("no host"));
    EXPECT_EQ(request.target, "/landed");
    EXPECT_EQ(request.header_count("authorization"), 0u);
  }
  EXPECT_EQ(elsewhere[0].header("host"), "localhost:" + std::to_string(other_port.port()));

  // To plain http: refused, a failure without status, retried like one.
  std::size_t before = endpoint_.requests().size();
  // Each attempt reaches the endpoint once, then curl rejects the Location because only https is
  // allowed for redirects. The head named a Location, so it was not taken as final, and curl's
  // error decides the attempt.
  Outcome refused = send(client, a_screen());
  EXPECT_FALSE(refused);
  EXPECT_EQ(status_of(refused), std::nullopt);
  EXPECT_EQ(plain.requests().size(), 0u);
  EXPECT_EQ(endpoint_.requests().size() - before, 3u);

  // A redirect loop ends after 10 redirects.
  before = endpoint_.requests().size();
  Outcome looped = send(client, an_alias());
  EXPECT_FALSE(looped);
  EXPECT_EQ(status_of(looped), std::nullopt);
  EXPECT_NE(failure_text(looped).find("(curl error 47)"), std::string::npos)
      << failure_text(looped);
  // An attempt makes the first request and follows 10 redirects, so 11 requests; the failure has
  // no status and is retried, which makes 3 * 11 = 33.
  EXPECT_EQ(endpoint_.requests().size() - before, 3u * 11u);
}

// SSL_CERT_DIR names a folder of certificates under their subject-hash names, in place of the
// default folder; the default file stays trusted.
TEST_F(HttpClientTest, TrustsTheCertificateFolderNamedInTheEnvironment) {
  const std::string folder = dir_ / "certs";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  {
    std::unique_ptr<FILE, int (*)(FILE*)> file(::fopen(authority_.ca_file().c_str(), "r"),
                                               &::fclose);
    ASSERT_TRUE(file);
    std::unique_ptr<X509, void (*)(X509*)> certificate(
        PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    ASSERT_TRUE(certificate);
    // OpenSSL looks a certificate up by file name: the subject hash as 8 hex digits, padded with
    // zeros, then a number that separates equal hashes. A hash of 0x1a2b3c would give
    // "001a2b3c.0".
    oak::testing::write_file(
        fmt::format("{}/{:08x}.0", folder, X509_subject_name_hash(certificate.get())),
        oak::testing::read_file(authority_.ca_file()));
  }
  // Hides the fixture's certificate file, leaving the folder as the only place that holds the test
  // authority. Both overrides must come before make_client, which reads the variables.
  ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv folder_env("SSL_CERT_DIR", folder);
  HttpClient client = make_client(ENDLESS_PAUSES);
  Outcome outcome = send(client, crash_batch());
  EXPECT_TRUE(outcome) << failure_text(outcome);
}

TEST_F(HttpClientTest, GoesThroughTheProxyNamedInTheEnvironment) {
  ConnectProxy proxy;
  // Overrides the variable the fixture cleared. HttpClient sets no proxy itself; curl takes it
  // from the environment.
  ScopedEnv https_proxy("https_proxy", proxy.url());
  HttpClient client = make_client(QUICK_PAUSES);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(send(client, crash_batch()));
  EXPECT_EQ(endpoint_.requests().size(), 2u);
  // One tunnel, kept for the second send.
  EXPECT_EQ(proxy.connect_count(), 1u);
  EXPECT_EQ(proxy.connect_targets(),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(endpoint_.port())});
}

TEST_F(HttpClientTest, ReusesOneConnectionAcrossSendsAndAttempts) {
  // Shared and locked for each send, as the send loop holds it.
  auto shared = std::make_shared<runtime::AsyncLocked<HttpClient>>(make_client(QUICK_PAUSES));
  auto send_locked = [&](const Message& message) {
    // The lambda captures nothing and receives the shared pointer by value, so the coroutine's
    // frame owns it. The lock is held until the send has finished, so the client cannot be used by
    // two sends at once.
    return runtime_.block_on([](std::shared_ptr<runtime::AsyncLocked<HttpClient>> shared,
                                const Message& message) -> Task<Outcome> {
      auto client = co_await shared->lock();
      co_return co_await client->send(WRITE_KEY, message);
    }(shared, message));
  };
  // The answers are used up in order: 200 for the first batch, 200 for the track, then 503, 429
  // and 200 for one batch sent in three attempts, 401 for the next, and 200 for the last. That
  // makes 7 requests for 5 sends.
  endpoint_.enqueue_statuses({200, 200, 503, 429, 200, 401, 200});
  EXPECT_TRUE(send_locked(crash_batch()));
  EXPECT_TRUE(send_locked(crash_track()));
  EXPECT_TRUE(send_locked(crash_batch()));
  EXPECT_EQ(status_of(send_locked(crash_batch())), 401);
  EXPECT_TRUE(send_locked(crash_batch()));
  EXPECT_EQ(endpoint_.requests().size(), 7u);
  // Retries and the 401 must leave the connection usable too: a second connection here would mean
  // that one of those answers cost the pool its entry.
  EXPECT_EQ(endpoint_.connections_accepted(), 1u);
  EXPECT_EQ(endpoint_.handshakes_completed(), 1u);
}

// A send abandoned while the endpoint holds its answer, by an abort of its task or by the end of
// its runtime, leaves nothing behind: the client goes on with a new connection.
TEST_F(HttpClientTest, AnAbandonedSendLeavesTheClientUsable) {
  enum class Abandon { AbortTheTask, DestroyTheRuntime };
  // The same client serves both rounds, so it must also outlive a runtime that was destroyed
  // during its send.
  HttpClient client = make_client(QUICK_PAUSES);
  for (Abandon how : {Abandon::AbortTheTask, Abandon::DestroyTheRuntime}) {
    SCOPED_TRACE(how == Abandon::AbortTheTask ? "abort" : "runtime destroyed");
    const std::size_t requests = endpoint_.requests().size();
    endpoint_.enqueue(HttpResponse{.hold = true});
    // Shared so that use_count can show whether the task's frame, which holds the second
    // reference, has been destroyed.
    auto message = std::make_shared<Message>(crash_batch());
    bool ended = false;
    {
      // A runtime of its own, separate from the fixture's, so that the closing brace destroys it
      // with the send still pending.
      Runtime runtime = make_runtime();
      // Everything the coroutine needs is passed as a parameter, not captured: the lambda object
      // is gone after this statement, while the task runs on.
      runtime::TaskHandle sending = runtime::spawn(
          runtime.executor(),
          [](HttpClient& client, std::shared_ptr<Message> message, bool& ended) -> Task<void> {
            co_await client.send(WRITE_KEY, *message);
            ended = true;
          }(client, message, ended));
      bool arrived =
          runtime.block_on([](HttpsEndpoint& endpoint, std::size_t expected) -> Task<bool> {
            // Polls every 5 ms, for at most 60 s, until the request has arrived. Abandoning the
            // send earlier could catch it before there is a transfer to abandon.
            for (auto deadline = runtime::Clock::now() + 60s; runtime::Clock::now() < deadline;) {
              if (endpoint.requests().size() >= expected) co_return true;
              co_await runtime::sleep(5ms);
            }
            co_return false;
          }(endpoint_, requests + 1));
      ASSERT_TRUE(arrived);
      if (how == Abandon::AbortTheTask) {
        sending.abort();
        // Gives the runtime a turn to drop the aborted task before its state is checked.
        runtime.block_on(runtime::yield());
        EXPECT_TRUE(sending.finished());
      }
    }
    EXPECT_FALSE(ended);
    // The frame that held the message is gone.
    EXPECT_EQ(message.use_count(), 1);
    // Released only after the send is gone, so the late answer cannot complete it.
    endpoint_.release_held();

    Outcome later = send(client, crash_track());
    EXPECT_TRUE(later) << failure_text(later);
    auto recorded = endpoint_.requests();
    // The abandoned request and the later one: the first was not repeated.
    ASSERT_EQ(recorded.size(), requests + 2);
    // The abandoned request's connection was closed, not put back in the pool.
    EXPECT_NE(recorded[requests + 1].connection, recorded[requests].connection);
  }
}

TEST_F(HttpClientTest, AMessageThatCannotBeWrittenIsNotSent) {
  HttpClient client = make_client(ENDLESS_PAUSES);
  Track broken = crash_track();
  // The byte ff never occurs in valid UTF-8, so the message cannot be written as JSON.
  broken.event = "\xff not UTF-8";
  Outcome outcome = send(client, broken);
  ASSERT_FALSE(outcome);
  // A different error type from a network failure, because the caller drops such a message instead
  // of keeping it queued.
  EXPECT_TRUE(std::holds_alternative<DeserializeError>(outcome.error()));
  EXPECT_EQ(endpoint_.requests().size(), 0u);
}

}  // namespace
}  // namespace oak::tracking
