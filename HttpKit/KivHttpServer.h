// An HTTP/1.x server: the process's connection loop (KivHttpConnectionLoop) accepts, parks
// every connection that waits for a request's bytes (new or kept alive) and reads them; a
// worker from the server's pool serves each complete request (an idle worker waits a little
// for the next, then ends).
// Deadlines, the connection cap and the per-address bound are KivHttpConnectionCore's; the
// loop counts an address's connections and the descriptor budget across every server.
// Routing on the request path to registered handlers, replies written exactly. Stop wakes
// every wait and returns when no thread of the server is left.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HttpKit/KivHttp.h"
#include "HttpKit/KivHttpConnectionCore.h"
#include "HttpKit/KivHttpConnectionLoop.h"
#include "HttpKit/KivHttpIdleHandler.h"
#include "HttpKit/KivHttpRequestHandler.h"
#include "HttpKit/ReplyStartSignal.h"
#include "Shared/KivBase/KivMutex.h"
#include "Shared/KivBase/KivSeam.h"

// The random numbers of the port choice: KivSeam<KivHttpPortSource>, replaced in tests.
class KivHttpPortSource {
 public:
  static KivHttpPortSource& DefaultImpl();
  virtual ~KivHttpPortSource() = default;
  virtual uint32_t NextRandom() = 0;
};

class KivHttpServer : private KivHttpLoopClient {
 public:
  static constexpr const char* kDefaultServerHeader = "Platinum/0.4.9";

  explicit KivHttpServer(const KivHttpServerSettings& settings);
  ~KivHttpServer() override;
  KivHttpServer(const KivHttpServer&) = delete;
  KivHttpServer& operator=(const KivHttpServer&) = delete;

  // What a local listener admits: a client on the local address's /24, or 127.0.0.1.
  static bool IsAcceptable(const sockaddr_in& local, const sockaddr_in& remote);

  // Binds (port 0: 100 random tries in 50000..64999) and starts the listener: 0, or
  // kKivHttpFailure (logged).
  virtual int Start();
  // Ends the listener and every connection; returns when the server's threads are gone. 0.
  virtual int Stop();
  virtual int GetPort();
  // Before Start: the port to bind (0: chosen at start).
  void SetPort(int port) { _port = port; }

  // For its scope, a handler's wait for a reply's first bytes ends when the server whose
  // worker runs it stops: the signal is told kEnded (at once when it is stopping already).
  // Outside a worker of a server it does nothing.
  class StopNotice {
   public:
    explicit StopNotice(ReplyStartSignal& signal);
    ~StopNotice();
    StopNotice(const StopNotice&) = delete;
    StopNotice& operator=(const StopNotice&) = delete;

   private:
    KivHttpServer* _server;
    ReplyStartSignal& _signal;
  };

  // Routes are tried in the order added.
  int AddRequestHandler(std::unique_ptr<KivHttpRequestHandler> handler, const char* path,
                        bool includeChildren);
  // Before Start; a handler set earlier is deleted. Once started the handler stays (its
  // workers may be inside it): kKivHttpFailure (logged).
  int SetIdleHandler(std::unique_ptr<KivHttpIdleHandler> handler);
  KivHttpIdleHandler* GetIdleHandler() { return _idleHandler.get(); }

  // Before Start.
  void SetTimes(const KivHttpServerTimes& times) { _times = times; }
  // Worker threads alive (serving, or idle within their keep time); the process's connection
  // loop and its timer are not counted.
  int GetThreadCount();
  // Connections the server keeps (parked and served). Any thread.
  int GetConnectionCount();
  // Replies since Start whose client did not take them at once. Any thread.
  int GetSlowReplyCount();

  // Before Start: at most this many requests held at once (0, the default: no bound); one
  // more is answered 503 with "Retry-After: 5", so that holds cannot take every connection.
  void SetMaxHeldRequests(int count) { _maxHeldRequests = count; }
  int GetHeldRequestCount();
  // Asks the idle handler about every held request now rather than at the next interval
  // (something they wait for may have changed). Any thread.
  void WakeHeldRequests();

  // The handler of a path, or nullptr (a path holding NUL matches none).
  KivHttpRequestHandler* FindRequestHandler(const std::string& path);

  // Routes one request: the handler's reply (200 "OK" by default), a 404 "Not Found", or
  // none when the handler holds it. 0.
  virtual int ProcessHttpRequest(const KivHttpRequest& request,
                                 const KivHttpRequestContext& context,
                                 std::unique_ptr<KivHttpResponse>& response, bool& headersOnly);
  // Asks the idle handler about a held request: kKivHttpHold keeps holding.
  virtual int ProcessIdleRequest(const KivHttpRequest& request,
                                 const KivHttpRequestContext& context,
                                 std::unique_ptr<KivHttpResponse>& response, bool& headersOnly);

 private:
  struct Route {
    std::unique_ptr<KivHttpRequestHandler> handler;
    std::string path;
    bool includeChildren;
  };

  struct Connection;

  int BindPort(int port);
  static void* WorkerBody(void* self);
  // Starts a thread of the server, counted in _threadCount: false (logged) when it cannot.
  bool StartThread(void* (*body)(void*), const char* what) KIV_REQUIRES(_mutex);
  // The loop's rounds: what returned from the workers, the deadlines, then the listener
  // and the parked connections to poll; after the poll, their events.
  void PrepareRound(std::vector<pollfd>& entries, uint32_t& waitMs) override;
  // Loop only: takes the connections back from the workers (and, with due, the held ones
  // whose round is due).
  void TakeReturned(uint32_t nowMs, std::vector<uint64_t>* due);
  void FinishRound(const std::vector<pollfd>& entries) override;
  bool GetOldest(const KivHttpEvictionChoice& choice, uint64_t& parkSequence) override;
  bool EvictOldest(const KivHttpEvictionChoice& choice) override;
  size_t GetWaitingCount(uint32_t address) override;
  // Closes a connection the core let go; one a worker sends to has its socket shut down
  // (the worker's write fails, and it closes it).
  void Evict(const KivHttpConnectionClose& close);
  // A worker's reply waits on the client: the loop counts it for the address bound at its
  // next accept.
  void NoteSending(uint64_t id);
  // Accept failed for want of descriptors (or memory): no accept for a while, so that the
  // listener, ready all along, does not spin the loop.
  void PauseAccepts(uint32_t nowMs, int error);
  // The core's bounds from the settings and times.
  KivHttpConnectionLimits Limits() const;
  void WorkerLoop();
  // An idle thread's wait for work, idle since idleSinceMs: true once its keep time is over.
  bool IdleWaitEnds(KivCondition& condition, int64_t idleSinceMs) KIV_REQUIRES(_mutex);
  // Accepts what the listener holds (a bounded batch, so that parked reads are not starved).
  void AcceptNew(uint32_t nowMs);
  // Reads a parked connection's bytes: a complete request goes to a worker.
  void ReadParked(Connection& connection, uint32_t nowMs);
  // Hands a connection with a complete request to a worker; false when none can take it.
  bool Submit(Connection& connection);
  // Closes the socket and forgets the connection; the object itself is freed at the next
  // round (another server may close it within this one while it is among the polled).
  void CloseConnection(uint64_t id);
  void WakeLoop();
  void JoinEndedThreads();
  // What a served connection does next.
  enum class Outcome { kClose, kPark, kHold };
  // Serves the connection's request (or its held request's round) and those pipelined
  // after it.
  Outcome Serve(Connection& connection);
  // One request: its reply written, the reply's written callback run, or the request
  // held. closing: the connection ends after it. False when it must end at once.
  bool ServeRequest(Connection& connection, bool& closing, bool& held);
  // One idle-handler round of the connection's held request: still held, answered, or
  // ended without a reply (no idle handler, Stop, the client left: false).
  bool HoldRound(Connection& connection, bool& closing, bool& held);
  // Writes a reply and runs its written callback. False when the connection must end.
  bool FinishReply(Connection& connection, const KivHttpResponse& response, bool persistent,
                   bool headersOnly, bool& closing);
  // A refused request gets its status (414, 431, 413) where one says why; other refusals
  // close without a reply.
  void Refuse(Connection& connection);
  bool BuildRequest(struct KivHttpRawRequest& raw, const KivHttpRequestContext& context,
                    KivHttpRequest& request, bool& absoluteTarget);
  // Under checkHost: false (logged) when the request names another machine.
  bool IsHostAcceptable(const KivHttpRequest& request, bool absoluteTarget,
                        const KivHttpRequestContext& context);
  // Counts a new hold; false (a 503 reply made) past the bound.
  bool AdmitHold(std::unique_ptr<KivHttpResponse>& response);
  void ReleaseHold();
  // A held request waits for its next round with no thread: the loop's timer wakes the loop
  // when it is due, and the loop hands it to a worker.
  // The connection waits for its next round. False when no timer can run.
  bool AwaitRound(Connection& connection) KIV_REQUIRES(_mutex);
  // Loop only: the held connections whose round is due now (their wait taken out).
  void TakeDueRounds(int64_t nowMs, std::vector<uint64_t>& due) KIV_REQUIRES(_mutex);
  // Head and body; false when the connection must end (write failure, or a body that is
  // not what the head announced).
  bool WriteResponse(int fd, const KivHttpResponse& response, bool closing, bool headersOnly);
  // Reads a streamed body to its end (kMaxBodyFromStream at most; Stop interrupts it) and
  // releases the stream. False when it fails, stalls or is too long.
  bool ReadWholeBody(KivInputStream& body, std::string& bytes);
  // Copies a body to the end of its stream, or, with limit >= 0, exactly limit bytes that
  // must be the whole stream. False on failure or a body of another length.
  bool SendBody(int fd, KivInputStream& body, int64_t limit);
  bool IsStopping();

  // Settings.
  int _port;
  const bool _localListen;
  const bool _keepAlive;
  const bool _rebindOnFailure;
  const bool _reuseAddress;
  const bool _stayAlive;
  const bool _checkHost;
  const std::string _machineName;
  KivHttpServerTimes _times;

  std::vector<Route> _routes;
  std::unique_ptr<KivHttpIdleHandler> _idleHandler;

  int _listenFd = -1;
  bool _listening = false;
  // Owned by the loop's thread while attached (by Stop after); a worker uses only the
  // connection it was given.
  std::unique_ptr<KivHttpConnectionCore> _core;
  std::map<uint64_t, std::unique_ptr<Connection>> _connectionsById;
  uint64_t _nextConnectionId = 1;
  size_t _pollBase = 0;             // this server's first entry in the loop's poll
  std::vector<Connection*> _polled;  // the connections of the entries after the listener
  // Closed since the round began, kept until the next: _polled may still point at them.
  std::vector<std::unique_ptr<Connection>> _closed;

  KivMutex _mutex;
  KivCondition _workCondition;     // a request is queued, or stopping
  KivCondition _threadsCondition;  // a worker ended
  bool _stopping KIV_GUARDED_BY(_mutex) = false;
  // _stopping for the look after every request: read without the lock every worker takes.
  std::atomic<bool> _stoppingSeen{false};
  std::deque<Connection*> _jobs KIV_GUARDED_BY(_mutex);
  // Served connections back for the loop, and the loop's own list it swaps them into.
  std::vector<std::pair<Connection*, Outcome>> _returned KIV_GUARDED_BY(_mutex);
  std::vector<std::pair<Connection*, Outcome>> _taking;
  std::set<int> _active KIV_GUARDED_BY(_mutex);  // sockets a worker serves
  // Streamed bodies being sent: Stop interrupts their waits.
  std::set<KivInputStream*> _bodies KIV_GUARDED_BY(_mutex);
  std::set<ReplyStartSignal*> _stopNotices KIV_GUARDED_BY(_mutex);
  int _connectionCount KIV_GUARDED_BY(_mutex) = 0;
  int _threadCount KIV_GUARDED_BY(_mutex) = 0;
  int _idleThreads KIV_GUARDED_BY(_mutex) = 0;
  int _closingThreads KIV_GUARDED_BY(_mutex) = 0;  // closing a socket, then free for a job
  std::multiset<int64_t> _idleEnds KIV_GUARDED_BY(_mutex);  // the idle threads' keep ends
  std::vector<pthread_t> _endedThreads KIV_GUARDED_BY(_mutex);
  // Loop only: rate limits of the cap warnings.
  uint32_t _lastCapWarningMs = 0;
  bool _capWarned = false;
  // Loop only: accepts paused until this time (0: not paused) after a failed accept, and
  // the pause doubled at each failure in a row.
  uint32_t _acceptResumeMs = 0;
  bool _acceptPaused = false;
  uint32_t _acceptPauseMs = 0;
  uint32_t _lastAcceptWarningMs = 0;
  bool _acceptWarned = false;
  // Replies waiting on their clients since the loop's last look.
  std::vector<uint64_t> _sendingNotices KIV_GUARDED_BY(_mutex);
  int _slowReplies KIV_GUARDED_BY(_mutex) = 0;

  // Held requests.
  int _maxHeldRequests = 0;
  int _heldCount KIV_GUARDED_BY(_mutex) = 0;
  uint64_t _holdWakes KIV_GUARDED_BY(_mutex) = 0;  // WakeHeldRequests calls
  struct PendingRound {
    int64_t lastRoundMs;  // the end of the round before
    uint64_t seenWakes;   // _holdWakes when that round began
  };
  // Held connections between two rounds.
  std::map<uint64_t, PendingRound> _pendingRounds KIV_GUARDED_BY(_mutex);
  uint32_t _lastHoldWarningMs KIV_GUARDED_BY(_mutex) = 0;
  bool _holdWarned KIV_GUARDED_BY(_mutex) = false;
};
