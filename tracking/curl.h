// Owners of libcurl's handles, the text of a curl failure, and `CurlMulti`, which runs transfers
// of one multi handle on the runtime: curl's sockets and its timeout are waited for with Asio, so
// that a transfer waits without blocking the thread.
#pragma once

#include <curl/curl.h>

#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/runtime.h"

namespace oak::tracking {

// Initialises libcurl for the process, once, whichever thread calls first; later calls return
// the first call's result.
Result<void> curl_global_setup();

// "{call} failed: {curl's description} (curl error {code})", followed by ": " and `detail` (the
// transfer's error buffer) when that is not empty. Never contains a request header.
std::string curl_error_text(std::string_view call, CURLcode code, std::string_view detail = {});
// The same for the multi interface: "... (curl multi error {code})".
std::string curl_error_text(std::string_view call, CURLMcode code);

struct CurlEasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
// The one owner of an easy handle.
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlMultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
// The one owner of a multi handle (see CurlMulti, which runs its transfers).
using CurlMultiHandle = std::unique_ptr<CURLM, CurlMultiCleanup>;

// The one owner of a header list. curl keeps a pointer to it while a transfer that uses it runs.
class CurlSlist {
 public:
  CurlSlist() = default;
  CurlSlist(CurlSlist&& other) noexcept;
  CurlSlist& operator=(CurlSlist&& other) noexcept;
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  ~CurlSlist();

  // Appends a copy of `line`. False when curl could not allocate it; the list is unchanged then.
  bool append(const std::string& line);
  curl_slist* get() const { return head_; }

 private:
  curl_slist* head_ = nullptr;
};

// One multi handle with its connection pool, and the driver that runs its transfers on the
// runtime of the tasks that call `perform`. Connections stay in the pool between transfers.
//
// Sockets and the timeout are watched only while at least one transfer runs: between transfers
// no Asio object exists, so a CurlMulti may be created and destroyed anywhere and used from one
// runtime at a time. Not movable (curl holds its address); use it from the runtime's thread.
class CurlMulti {
 public:
  static Result<std::unique_ptr<CurlMulti>> create();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;
  // Closes the pooled connections. No transfer may be running.
  ~CurlMulti();

  // Runs the transfer set up on `easy` to its end and completes with its result: success, or
  // the curl failure as text (with curl's error buffer). `easy` must stay alive and unchanged
  // until this completes; its CURLOPT_PRIVATE and CURLOPT_ERRORBUFFER are used here.
  //
  // When the calling task is aborted the transfer is abandoned: the easy handle leaves the multi
  // handle (its connection is closed if the transfer was under way) before the task unwinds
  // further.
  runtime::Task<Result<void>> perform(CURL* easy);

  // Ends the transfer of `easy` successfully as soon as curl returns control, whatever becomes
  // of the rest of it: for a caller whose outcome is already decided (a final response head has
  // arrived) and that must not wait for a body that may be cut short or never end. What curl
  // has already received by then is taken in normally, so a complete response still ends the
  // transfer cleanly and its connection stays pooled; an unfinished one is abandoned and its
  // connection closed. Called from inside curl's callbacks of a transfer run by `perform`.
  static void settle(CURL* easy);

 private:
  struct Driver;
  struct Watch;
  struct Transfer;
  class Attachment;

  CurlMulti() = default;
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* user, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);
  // Waits until the watched socket is ready in `direction` (CURL_POLL_IN or CURL_POLL_OUT), then
  // acts.
  void arm(const std::shared_ptr<Watch>& watch, int direction);
  void on_ready(const std::weak_ptr<Watch>& weak_watch, int direction, bool failed);
  // Tells curl about readiness or a timeout, then hands finished transfers their results.
  void act(curl_socket_t socket, int events);
  void collect_finished();
  // Ends every running transfer with `text`, when the multi handle itself failed.
  void fail_all(const std::string& text);

  // Exists while transfers run; shared so that completion handlers can tell that it is gone.
  // Declared first so that it is destroyed last: curl_multi_cleanup may still call back.
  std::shared_ptr<Driver> driver_;
  CurlMultiHandle multi_;
  std::list<Transfer*> transfers_;
};

}  // namespace oak::tracking
