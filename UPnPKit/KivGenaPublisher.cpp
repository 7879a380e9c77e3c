/*
 * Keeps event subscriptions and sends their changes from a single thread. Request handlers add,
 * renew or remove entries in _subscriptions; a service's change callback only calls Wake, and
 * DoRun then finds out by comparing change counts which subscriber is owed what. DoRun takes one
 * due event at a time, releases _mutex for the network part, and takes it again to record the
 * outcome. _mutex guards the list and the changing fields of its entries; these are shared
 * pointers, so one removed by an UNSUBSCRIBE during its delivery stays alive until DoRun lets go.
 */
#include "UPnPKit/KivGenaPublisher.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "Shared/KivBase/KivEscapedForLog.h"
#include "Shared/KivBase/KivPort.h"
#include "Shared/KivBase/KivTrace.h"
#include "Shared/KivCrypto/KivSessionRandom.h"
#include "UPnPKit/KivSoapEnvelope.h"

namespace {

constexpr uint32_t kCapWarningIntervalMs = 60000;
// The longest sleep without a deadline; a change or Stop wakes the thread sooner.
constexpr uint32_t kIdleWaitMs = 3600 * 1000;
// A failed delivery is tried again (the same SEQ, the latest values) this much later; a
// control point may refuse the initial event that overtook its SUBSCRIBE reply.
constexpr uint32_t kRetryDelayMs = 1000;

void Reply(KivHttpResponse& response, int status) {
  const char* reason = "Bad Request";
  switch (status) {
    case 200: reason = "OK"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 412: reason = "Precondition Failed"; break;
    case 500: reason = "Internal Server Error"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
  }
  response.SetStatus(status, reason);
  response.GetEntity().SetBody(std::string());
}

void ReplySubscribed(KivHttpResponse& response, const std::string& sid, unsigned timeoutSeconds) {
  Reply(response, 200);
  response.GetHeaders().Set("SID", sid);
  response.GetHeaders().Set("TIMEOUT", "Second-" + std::to_string(timeoutSeconds));
}

// The signed difference keeps the order right when the 32-bit millisecond clock wraps, provided
// the two times lie less than 2^31 ms (about 24 days) apart: now 5 and deadline 0xFFFFFFFB differ
// by 10, so the deadline has passed.
bool Expired(uint32_t now, uint32_t deadline) { return static_cast<int32_t>(now - deadline) >= 0; }

}  // namespace

struct KivGenaPublisher::Subscription {
  std::string sid;
  KivUpnpService* service = nullptr;
  std::vector<KivGenaCallback> callbacks;
  uint32_t expiresAtMs = 0;
  uint32_t seq = 0;
  int failures = 0;
  bool ready = false;  // its SUBSCRIBE reply is written
  bool initialSent = false;
  bool delivering = false;
  bool retryWaiting = false;
  uint32_t retryAtMs = 0;
  // Per evented variable (the service's table order): what was last sent, and when.
  std::vector<uint64_t> sentChange;
  std::vector<uint32_t> sentAtMs;
};

KivGenaPublisher::KivGenaPublisher(KivGenaClientTimes times)
    : KivThreadTask("GenaPublisher"), _client(times) {}

KivGenaPublisher::~KivGenaPublisher() {
  Stop();
  for (KivUpnpService* service : _services) service->SetChangeCallback(nullptr);
}

void KivGenaPublisher::AddService(KivUpnpService& service) {
  _services.push_back(&service);
  // The callback takes _mutex, which DoRun holds while TakeDue reads the service's variables, so a
  // service must not run it under a lock that GetEventedVariables also needs.
  service.SetChangeCallback([this] { Wake(); });
}

bool KivGenaPublisher::Start() {
  KivMutexLock lock(_mutex);
  _started = true;
  _stopping = false;
  // The thread comes with the first subscriber: most devices never get one.
  return true;
}

void KivGenaPublisher::Stop() {
  {
    KivMutexLock lock(_mutex);
    _stopping = true;
    _wake.Broadcast();
  }
  // Cuts short a delivery under way, which Wait would otherwise sit out. _mutex has to be free
  // here, because DoRun needs it back before it can see _stopping and return.
  _client.Abort();
  Abort();
  Wait();
  KivMutexLock lock(_mutex);
  _subscriptions.clear();
}

void KivGenaPublisher::Wake() {
  KivMutexLock lock(_mutex);
  _wake.Broadcast();
}

size_t KivGenaPublisher::GetSubscriberCount(const KivUpnpService& service) {
  KivMutexLock lock(_mutex);
  return static_cast<size_t>(std::count_if(_subscriptions.begin(), _subscriptions.end(),
                                           [&](const auto& s) { return s->service == &service; }));
}

uint64_t KivGenaPublisher::GetDeliveredCount(const KivUpnpService& service) {
  KivMutexLock lock(_mutex);
  const auto found = _delivered.find(&service);
  return found == _delivered.end() ? 0 : found->second;
}

// Builds a version 4 UUID from random words: the literal 4 is the version, and the fourth group
// gets the variant's top bits 10, so a high half of 0xFFFF in words[2] becomes 0xBFFF. The text
// takes 41 characters and a NUL, within the buffer's 48. Empty when no random numbers can be
// drawn, which Subscribe answers with 500.
std::string KivGenaPublisher::NewSid() {
  uint32_t words[4];
  if (!KivCrypto::GetSessionRandom().Draw(words, 4)) return std::string();
  char text[48];
  snprintf(text, sizeof text, "uuid:%08" PRIx32 "-%04" PRIx32 "-4%03" PRIx32 "-%04" PRIx32 "-%08" PRIx32 "%04" PRIx32,
           words[0], words[1] >> 16, words[1] & 0xfffu, (words[2] >> 16 & 0x3fffu) | 0x8000u,
           words[3], words[2] & 0xffffu);
  return text;
}

void KivGenaPublisher::ProcessEventRequest(const KivHttpRequest& request,
                                           const KivHttpRequestContext& context,
                                           KivUpnpService& service, KivHttpResponse& response) {
  KivGenaRequest gena;
  const int status = KivGenaRequest::Parse(request.GetMethod(), request.GetHeaders(), gena);
  if (status != 0) {
    KIV_INFO_LIMITED("%s event request %s refused: %d", service.GetTable().name,
                     KivEscapedForLog(request.GetMethod(), 160).c_str(), status);
    Reply(response, status);
    if (status == 405) response.GetHeaders().Set("Allow", "SUBSCRIBE, UNSUBSCRIBE");
    return;
  }
  if (gena.kind == KivGenaRequest::Kind::kSubscribe) return Subscribe(gena, context, service, response);

  KivMutexLock lock(_mutex);
  auto found = std::find_if(_subscriptions.begin(), _subscriptions.end(), [&](const auto& s) {
    return s->service == &service && s->sid == gena.sid;
  });
  if (found == _subscriptions.end()) {
    KIV_INFO_LIMITED("%s: no subscription %s", service.GetTable().name, KivEscapedForLog(gena.sid, 160).c_str());
    return Reply(response, 412);
  }
  if (gena.kind == KivGenaRequest::Kind::kUnsubscribe) {
    _subscriptions.erase(found);
    return Reply(response, 200);
  }
  (*found)->expiresAtMs = kiv_get_time_ms() + gena.timeoutSeconds * 1000u;
  // A renewal may bring the expiry forward (from 1800 s to 30), so the thread has to work out its
  // sleep again.
  _wake.Broadcast();
  ReplySubscribed(response, gena.sid, gena.timeoutSeconds);
}

void KivGenaPublisher::Subscribe(const KivGenaRequest& gena, const KivHttpRequestContext& context,
                                 KivUpnpService& service, KivHttpResponse& response) {
  auto subscription = std::make_shared<Subscription>();
  subscription->service = &service;
  for (const std::string& url : gena.callbackUrls) {
    KivGenaCallback callback;
    if (KivGenaCheckCallback(url, context.localAddress, context.remoteAddress, callback)) {
      subscription->callbacks.push_back(callback);
    } else {
      KIV_WARNING_LIMITED("%s: callback %s refused", service.GetTable().name, KivEscapedForLog(url, 160).c_str());
    }
  }
  if (subscription->callbacks.empty()) return Reply(response, 412);
  subscription->sid = NewSid();
  if (subscription->sid.empty()) {
    KIV_ERROR("%s: no random numbers for a subscription id", service.GetTable().name);
    return Reply(response, 500);
  }
  {
    // Counting, checking and adding happen under one lock, so two requests at once cannot both
    // take the last place.
    KivMutexLock lock(_mutex);
    const size_t count = static_cast<size_t>(std::count_if(
        _subscriptions.begin(), _subscriptions.end(),
        [&](const auto& s) { return s->service == &service; }));
    if (count >= kKivGenaMaxSubscribers) {
      const uint32_t now = kiv_get_time_ms();
      // _capWarned lets the first warning through while the clock is still under 60000 ms, when
      // the zero in _lastCapWarningMs would hold it back.
      if (!_capWarned || now - _lastCapWarningMs >= kCapWarningIntervalMs) {
        KIV_WARNING_LIMITED("%s: %zu subscribers already, answering 503", service.GetTable().name, count);
        _capWarned = true;
        _lastCapWarningMs = now;
      }
      return Reply(response, 503);
    }
    if (!_started || _stopping) {
      KIV_WARNING_LIMITED("%s: subscription while the device is stopped, answering 503", service.GetTable().name);
      return Reply(response, 503);
    }
    if (!_threadStarted) {
      if (!KivThreadTask::Start()) return Reply(response, 500);
      _threadStarted = true;
    }
    subscription->expiresAtMs = kiv_get_time_ms() + gena.timeoutSeconds * 1000u;
    _subscriptions.push_back(subscription);
  }
  ReplySubscribed(response, subscription->sid, gena.timeoutSeconds);
  // The initial event must not reach the subscriber before it has read its SID: a control
  // point drops (answering 200) an event of a SID it does not know yet. The reply closes its
  // connection, and the event waits until the subscriber closes its side, having read it.
  response.GetHeaders().Set("Connection", "close");
  const std::string sid = subscription->sid;
  // The subscription is looked up again by SID: it may have been removed by the time the reply is
  // written, and then nothing happens. Until ready is set DoRun sends it nothing, though its
  // expiry already runs.
  response.SetWrittenCallback([this, sid] {
    KivMutexLock lock(_mutex);
    for (const auto& s : _subscriptions) {
      if (s->sid == sid) s->ready = true;
    }
    _wake.Broadcast();
  });
}

// Marks what it puts in the body as sent before anything has gone out, so DoRun must save the old
// marks first and restore them on failure. The first event carries every variable whatever its
// change count or moderation; later ones carry only those changed since they were last sent. body
// is written only on true, while nextDueMs may be lowered either way.
bool KivGenaPublisher::TakeDue(Subscription& subscription, uint32_t now, std::string& body,
                               uint32_t& nextDueMs) {
  const std::vector<KivUpnpStateVariable> variables = subscription.service->GetEventedVariables();
  subscription.sentChange.resize(variables.size(), 0);
  subscription.sentAtMs.resize(variables.size(), now);
  std::string properties;
  for (size_t i = 0; i < variables.size(); ++i) {
    const KivUpnpStateVariable& variable = variables[i];
    if (subscription.initialSent) {
      if (variable.changeCount == subscription.sentChange[i]) continue;
      const uint32_t since = now - subscription.sentAtMs[i];
      // With a 200 ms period and a last send 150 ms ago, the variable is left for 50 ms more. Its
      // mark stays old, so the change is still found then, with whatever value it has by that
      // time.
      if (variable.moderationMs != 0 && since < variable.moderationMs) {
        nextDueMs = std::min(nextDueMs, variable.moderationMs - since);
        continue;
      }
    }
    subscription.sentChange[i] = variable.changeCount;
    subscription.sentAtMs[i] = now;
    properties += "<e:property><";
    properties += variable.desc->name;
    properties += ">";
    properties += KivSoapEnvelope::EscapeText(variable.value);
    properties += "</";
    properties += variable.desc->name;
    properties += "></e:property>";
  }
  if (properties.empty()) return false;
  subscription.initialSent = true;
  body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">" +
         properties + "</e:propertyset>";
  return true;
}

// Each pass scans the whole list, then either sends one event or sleeps. The lock is held from the
// scan into the wait, so a Wake cannot fall unheard between them; one that comes during a delivery
// is not lost either, because the next pass scans everything again before it sleeps.
void KivGenaPublisher::DoRun() {
  KivMutexLock lock(_mutex);
  while (!_stopping) {
    const int64_t now64 = kiv_get_time_ms64();
    const uint32_t now = static_cast<uint32_t>(static_cast<uint64_t>(now64));
    uint32_t waitMs = kIdleWaitMs;
    std::shared_ptr<Subscription> due;
    std::string body;
    // What TakeDue changes, put back should the delivery fail.
    std::vector<uint64_t> sentChangeBefore;
    std::vector<uint32_t> sentAtBefore;
    bool initialSentBefore = false;
    for (auto it = _subscriptions.begin(); it != _subscriptions.end();) {
      Subscription& s = **it;
      if (!s.delivering && Expired(now, s.expiresAtMs)) {
        KIV_INFO("%s: subscription %s expired", s.service->GetTable().name, s.sid.c_str());
        it = _subscriptions.erase(it);
        continue;
      }
      waitMs = std::min(waitMs, s.expiresAtMs - now);
      if (s.retryWaiting) {
        if (!Expired(now, s.retryAtMs)) {
          waitMs = std::min(waitMs, s.retryAtMs - now);
          ++it;
          continue;
        }
        s.retryWaiting = false;
      }
      // Only the first due subscription is taken, so body is not overwritten; the scan goes on for
      // the expiries and waits of the rest, which get their turn in later passes.
      if (!due && s.ready && !s.delivering) {
        std::vector<uint64_t> changes = s.sentChange;
        std::vector<uint32_t> times = s.sentAtMs;
        const bool initialSent = s.initialSent;
        if (TakeDue(s, now, body, waitMs)) {
          due = *it;
          sentChangeBefore = std::move(changes);
          sentAtBefore = std::move(times);
          initialSentBefore = initialSent;
        }
      }
      ++it;
    }
    if (!due) {
      // Until a deadline of this reading: the clock may have moved since.
      _wake.TimedWaitUntil(_mutex, now64 + waitMs);
      continue;
    }
    const uint32_t seq = due->seq;
    // 0 belongs to the initial event, so the count wraps to 1.
    due->seq = due->seq == UINT32_MAX ? 1 : due->seq + 1;
    due->delivering = true;
    const std::vector<KivGenaCallback> callbacks = due->callbacks;
    int result = -1;
    {
      // The client can block for seconds; without the lock, requests and Wake go on meanwhile. The
      // sid read below does not change once the subscription is listed.
      KivMutexUnlock unlock(_mutex);
      // The first callback that takes it ends the delivery.
      for (const KivGenaCallback& callback : callbacks) {
        const std::string message =
            "NOTIFY " + callback.path + " HTTP/1.1\r\nHOST: " + callback.host +
            "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nNT: upnp:event\r\n"
            "NTS: upnp:propchange\r\nSID: " + due->sid + "\r\nSEQ: " + std::to_string(seq) +
            "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        result = _client.Deliver(callback, message);
        if (result == 0) break;
      }
    }
    due->delivering = false;
    // One round over all callback URLs counts as one failure, however many of them were tried.
    if (result == 0) {
      due->failures = 0;
      ++_delivered[due->service];
    } else if (++due->failures >= kKivGenaMaxFailures) {
      KIV_INFO("%s: subscription %s dropped after %d failed deliveries",
               due->service->GetTable().name, due->sid.c_str(), due->failures);
      _subscriptions.erase(std::remove(_subscriptions.begin(), _subscriptions.end(), due),
                           _subscriptions.end());
    } else {
      // Putting the old marks back makes the next TakeDue find the same changes as unsent.
      due->seq = seq;
      due->initialSent = initialSentBefore;
      if (!sentChangeBefore.empty()) {
        due->sentChange = std::move(sentChangeBefore);
        due->sentAtMs = std::move(sentAtBefore);
      } else {
        due->sentChange.clear();
        due->sentAtMs.clear();
      }
      // Later changes for this subscriber wait as well. A connect time-out of 2000 ms already
      // outlasts the 1000 ms delay, so the retry is then due on the next pass.
      due->retryWaiting = true;
      // From when it was taken: time the delivery spent does not push the retry out.
      due->retryAtMs = now + kRetryDelayMs;
    }
  }
}
