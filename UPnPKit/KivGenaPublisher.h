// The event side of one device: subscriptions per service (SUBSCRIBE, renewal,
// UNSUBSCRIBE on the event URLs) and one thread, started with the first subscription, that
// sends the NOTIFYs, asleep until the next event or expiry. The initial event (every evented variable, SEQ 0) leaves once the
// SUBSCRIBE reply is written; a moderated variable is sent at most once per its period,
// with its latest value; a subscriber keeps no queue. At most 32 subscribers a service;
// three failed deliveries in a row, or expiry, drop one. Stop drops them all.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HttpKit/KivHttpRequest.h"
#include "HttpKit/KivHttpResponse.h"
#include "Shared/KivBase/KivMutex.h"
#include "UPnPKit/KivGenaClient.h"
#include "UPnPKit/KivGenaRequest.h"
#include "UPnPKit/KivThreadTask.h"
#include "UPnPKit/KivUpnpService.h"

constexpr size_t kKivGenaMaxSubscribers = 32;
constexpr int kKivGenaMaxFailures = 3;

class KivGenaPublisher : private KivThreadTask {
 public:
  explicit KivGenaPublisher(KivGenaClientTimes times = KivGenaClientTimes());
  ~KivGenaPublisher() override;
  KivGenaPublisher(const KivGenaPublisher&) = delete;
  KivGenaPublisher& operator=(const KivGenaPublisher&) = delete;

  // Before Start.
  void SetClientTimes(KivGenaClientTimes times) { _client.SetTimes(times); }
  // Before Start: the services whose changes are sent.
  void AddService(KivUpnpService& service);
  // Opens the publisher to subscriptions; its thread starts with the first one.
  bool Start();
  // Ends the thread (a delivery under way is aborted) and drops every subscription;
  // nothing is sent after it returns.
  void Stop();

  // A request on a service's event URL; always fills the reply.
  void ProcessEventRequest(const KivHttpRequest& request, const KivHttpRequestContext& context,
                           KivUpnpService& service, KivHttpResponse& response);
  size_t GetSubscriberCount(const KivUpnpService& service);
  // The NOTIFYs of the service its subscribers took (answered 2xx): a waiter learns that an
  // event has left, refused and failed deliveries not counted.
  uint64_t GetDeliveredCount(const KivUpnpService& service);

 private:
  struct Subscription;

  void DoRun() override;
  void Wake();
  void Subscribe(const KivGenaRequest& gena, const KivHttpRequestContext& context,
                 KivUpnpService& service, KivHttpResponse& response);
  // The NOTIFY a subscription is due, or false with the time it next will be.
  bool TakeDue(Subscription& subscription, uint32_t now, std::string& body,
               uint32_t& nextDueMs) KIV_REQUIRES(_mutex);
  std::string NewSid();

  KivGenaClient _client;
  std::vector<KivUpnpService*> _services;
  KivMutex _mutex;
  KivCondition _wake;
  bool _stopping KIV_GUARDED_BY(_mutex) = false;
  bool _started KIV_GUARDED_BY(_mutex) = false;
  bool _threadStarted KIV_GUARDED_BY(_mutex) = false;  // at the first subscription
  std::vector<std::shared_ptr<Subscription>> _subscriptions KIV_GUARDED_BY(_mutex);
  std::map<const KivUpnpService*, uint64_t> _delivered KIV_GUARDED_BY(_mutex);
  uint32_t _lastCapWarningMs KIV_GUARDED_BY(_mutex) = 0;
  bool _capWarned KIV_GUARDED_BY(_mutex) = false;
};
