// Closing a stream over the lossy link: whichever side closes first, the other side's end
// of stream is acknowledged at once; a close the peer never acknowledges costs the stream,
// not the connection; the next stream on an ended stream's id loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Shared/ZepProtocol/tests/ZepLossyLink.h"

namespace {

using zeptest::LinkAction;
using zeptest::LinkMatch;
using zeptest::LinkRule;
using zeptest::MakePattern;
using zeptest::StreamDrain;
using zeptest::ZepLinkSim;

constexpr int32_t kPending = -1;
constexpr uint32_t kRequestBytes = 100;
constexpr uint32_t kAnswerBytes = 3000;  // packets 10..12, the end 13

// Queues size bytes on the stream without waiting.
void QueueOn(ZepUdpProtocol& core, int streamId, const uint8_t* data, uint32_t size) {
  ZepUdpStream* stream = core.FindStream(streamId);
  if (stream == nullptr) return;
  uint32_t accepted = 0;
  stream->Out().TrySend(data, size, &accepted);
  core.ReleaseStream(stream, 1);
}

// Everything the stream sent was acknowledged (false when it is gone).
bool IsStreamDrained(ZepUdpProtocol& core, int streamId) {
  ZepUdpStream* stream = core.FindStream(streamId);
  if (stream == nullptr) return false;
  const bool drained = stream->Out().IsDrained();
  core.ReleaseStream(stream, 1);
  return drained;
}

// One side of a stream: queues its end of stream, and once the peer acknowledged it, closes
// with the real CloseStream (which then does not block).
class Closer {
 public:
  void Start(ZepUdpProtocol* core, int streamId, uint32_t elapsedMs) {
    _core = core;
    _streamId = streamId;
    _startMs = elapsedMs;
    ZepUdpStream* stream = core->FindStream(streamId);
    if (stream == nullptr || stream->Out().TrySendEndOfStream() != Zep::E_OK) _result = Zep::E_ERROR;
    if (stream != nullptr) core->ReleaseStream(stream, 1);
  }
  void Poll(uint32_t elapsedMs) {
    if (_core == nullptr || _result != kPending) return;
    ZepUdpStream* stream = _core->FindStream(_streamId);
    if (stream == nullptr) {
      _result = Zep::E_INVALID_STREAM;
      return;
    }
    const bool drained = stream->Out().IsDrained();
    _core->ReleaseStream(stream, 1);
    if (!drained) return;
    _result = _core->CloseStream(_streamId, false);
    _tookMs = elapsedMs - _startMs;
  }
  bool IsStarted() const { return _core != nullptr; }
  int32_t GetResult() const { return _result; }
  uint32_t GetTookMs() const { return _tookMs; }

 private:
  ZepUdpProtocol* _core = nullptr;
  int _streamId = -1;
  uint32_t _startMs = 0;
  uint32_t _tookMs = 0;
  int32_t _result = kPending;
};

// Exact counters: each named one has its value.
using CounterValue = std::pair<uint64_t ZepUdpCounters::*, uint64_t>;
void ExpectCounters(const ZepUdpCounters& counters, std::initializer_list<CounterValue> expected, const char* side) {
  int index = 0;
  for (const CounterValue& value : expected) {
    EXPECT_EQ(counters.*value.first, value.second) << side << " counter " << index;
    ++index;
  }
}

// Reads without waiting until `size` bytes came.
bool ReadUpTo(ZepUdpProtocol& core, int streamId, uint32_t size, std::vector<uint8_t>* data) {
  uint8_t buffer[4096];
  while (data->size() < size) {
    int32_t received = 0;
    const int32_t result = core.Recv(streamId, buffer, sizeof buffer, &received, 0);
    data->insert(data->end(), buffer, buffer + received);
    if (result != Zep::E_OK || received == 0) break;
  }
  return data->size() >= size;
}

// A request and its answer: the asker (A) sends the request; the answerer (B) reads it,
// answers and closes first; the asker reads the answer and closes closeDelayMs later, after
// a last message of lastBytes when not 0.
class Exchange {
 public:
  Exchange(ZepLinkSim& sim, uint32_t closeDelayMs, uint32_t lastBytes)
      : _sim(sim), _closeDelayMs(closeDelayMs), _lastBytes(lastBytes), _bytes(MakePattern(kAnswerBytes, 11)) {
    uint32_t accepted = 0;
    if (sim.A().OpenStream(&_askerId) != Zep::E_OK) return;
    ZepUdpStream* stream = sim.A().FindStream(_askerId);
    stream->Out().TrySend(_bytes.data(), kRequestBytes, &accepted);
    sim.A().ReleaseStream(stream, 1);
    sim.SetApplication([this] { Tick(); });
  }
  ~Exchange() { _sim.SetApplication(nullptr); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  bool Done() const { return asker.GetResult() != kPending && answerer.GetResult() != kPending; }
  const std::vector<uint8_t>& GetAnswer() const { return _answer; }

  Closer asker;
  Closer answerer;

 private:
  void Tick() {
    const uint32_t now = _sim.Elapsed();
    if (_answererId < 0 && !_sim.B().PopNewStream(&_answererId)) return;
    if (!answerer.IsStarted() && ReadUpTo(_sim.B(), _answererId, kRequestBytes, &_request)) {
      Queue(_sim.B(), _answererId, kAnswerBytes);
      answerer.Start(&_sim.B(), _answererId, now);
    }
    answerer.Poll(now);
    if (_answerMs == UINT32_MAX && ReadUpTo(_sim.A(), _askerId, kAnswerBytes, &_answer)) _answerMs = now;
    if (!asker.IsStarted() && _answerMs != UINT32_MAX && now >= _answerMs + _closeDelayMs) {
      if (_lastBytes > 0) Queue(_sim.A(), _askerId, _lastBytes);
      asker.Start(&_sim.A(), _askerId, now);
    }
    asker.Poll(now);
  }
  void Queue(ZepUdpProtocol& core, int streamId, uint32_t size) { QueueOn(core, streamId, _bytes.data(), size); }

  ZepLinkSim& _sim;
  const uint32_t _closeDelayMs;
  const uint32_t _lastBytes;
  const std::vector<uint8_t> _bytes;
  int _askerId = -1;
  int _answererId = -1;
  std::vector<uint8_t> _request;
  std::vector<uint8_t> _answer;
  uint32_t _answerMs = UINT32_MAX;
};

// The answerer closes first; the asker's end of stream reaches a stream that is gone there.
TEST(ZepUdpClose, TheAnswererClosesFirstAndTheAskersEndIsStillAcknowledged) {
  const struct Case {
    const char* name;
    uint32_t delayMs;
    uint32_t lastBytes;
    bool fromB;
    std::vector<LinkRule> rules;
    uint64_t aRetransmissions, bRetransmissions;
    uint64_t aLate, bLate;  // acknowledged for a stream that ended there
  } cases[] = {
      // Without delay the asker's end arrives before the answerer's close.
      {"no delay", 0, 0, false, {}, 0, 0, 0, 0},
      {"30 ms", 30, 0, false, {}, 0, 0, 0, 1},
      {"100 ms", 100, 0, false, {}, 0, 0, 0, 1},
      {"300 ms", 300, 0, false, {}, 0, 0, 0, 1},
      {"the asker's end lost once", 100, 0, false,
       {{.match = {.type = ZepUdpPacket::DATA, .packetNumber = 11, .retransmitCounter = 0}, .times = 1}}, 1, 0, 0, 1},
      {"the asker's end duplicated", 100, 0, false,
       {{.match = {.type = ZepUdpPacket::DATA, .packetNumber = 11},
         .action = LinkAction::DUPLICATE, .delayMs = 40, .times = 1}}, 0, 0, 0, 2},
      // The last message (11) comes after the end (12).
      {"the asker's end ahead of its last message", 100, 10, false,
       {{.match = {.type = ZepUdpPacket::DATA, .packetNumber = 11}, .action = LinkAction::DELAY, .delayMs = 30,
         .times = 1}}, 0, 0, 0, 2},
      // The asker closes meanwhile; the resent end reaches a stream that is gone there.
      {"the answerer's end lost once", 0, 0, true,
       {{.match = {.type = ZepUdpPacket::DATA, .packetNumber = 13, .retransmitCounter = 0}, .times = 1}}, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZepConfig config;
    ZepLinkSim sim(config);
    for (const LinkRule& rule : c.rules) (c.fromB ? sim.BtoA() : sim.AtoB()).AddRule(rule);
    {
      Exchange exchange(sim, c.delayMs, c.lastBytes);
      ASSERT_TRUE(sim.RunUntil([&] { return exchange.Done(); }, 5000));
      EXPECT_EQ(exchange.GetAnswer(), MakePattern(kAnswerBytes, 11));
      EXPECT_EQ(exchange.answerer.GetResult(), Zep::E_OK);
      EXPECT_EQ(exchange.asker.GetResult(), Zep::E_OK);
      // At once: a round trip and an ACK period, or the one retransmission's time-out.
      const uint32_t bound = c.aRetransmissions + c.bRetransmissions > 0 ? 600 : 100;
      EXPECT_LE(exchange.answerer.GetTookMs(), bound);
      EXPECT_LE(exchange.asker.GetTookMs(), bound);
    }
    const struct Side {
      ZepUdpProtocol& core;
      const char* name;
      uint64_t firstSends, retransmissions, late;
    } sides[] = {{sim.A(), "A", c.lastBytes > 0 ? 3u : 2u, c.aRetransmissions, c.aLate},
                 {sim.B(), "B", 4, c.bRetransmissions, c.bLate}};
    for (const Side& side : sides) {
      ExpectCounters(side.core.GetCounters(),
                     {{&ZepUdpCounters::firstSends, side.firstSends},
                      {&ZepUdpCounters::retransmissions, side.retransmissions},
                      {&ZepUdpCounters::lateCopiesIn, side.late},
                      {&ZepUdpCounters::dropUnknownStream, 0},
                      {&ZepUdpCounters::dropClosedStream, 0},
                      {&ZepUdpCounters::endsGivenUp, 0}},
                     side.name);
    }
    EXPECT_EQ(sim.A().GetStreamCount() + sim.B().GetStreamCount(), 0u);
    // The connection goes on: the next stream works.
    Exchange next(sim, 0, 0);
    ASSERT_TRUE(sim.RunUntil([&] { return next.Done(); }, sim.Elapsed() + 1000));
    EXPECT_EQ(next.asker.GetResult(), Zep::E_OK);
    EXPECT_EQ(next.answerer.GetResult(), Zep::E_OK);
    EXPECT_EQ(sim.A().GetState(), Zep::CONNECTED);
    EXPECT_EQ(sim.B().GetState(), Zep::CONNECTED);
  }
}

// A peer that remembers no ended stream drops the asker's late end, as a peer that forgot
// it would: the asker's close gives up after the 64th transmission, aborts the stream and
// keeps the connection, whose keep-alives still come.
TEST(ZepUdpClose, AnEndNeverAcknowledgedCostsTheStreamNotTheConnection) {
  ZepConfig config;
  config._maxEndedStreams = 0;
  ZepLinkSim sim(config);
  {
    Exchange exchange(sim, 100, 0);
    ASSERT_TRUE(sim.RunUntil([&] { return exchange.Done(); }, 400000));
    EXPECT_EQ(exchange.answerer.GetResult(), Zep::E_OK);
    EXPECT_EQ(exchange.asker.GetResult(), Zep::E_TIMEOUT);
    // The RTO's back-off from 500 ms to 5 s over 64 transmissions.
    EXPECT_GT(exchange.asker.GetTookMs(), 240000u);
    EXPECT_LT(exchange.asker.GetTookMs(), 250000u);
  }
  sim.RunFor(100);
  ExpectCounters(sim.A().GetCounters(),
                 {{&ZepUdpCounters::retransmissions, 63}, {&ZepUdpCounters::endsGivenUp, 1},
                  {&ZepUdpCounters::abortOut, 1}, {&ZepUdpCounters::abortAckIn, 1}},
                 "A");
  ExpectCounters(sim.B().GetCounters(), {{&ZepUdpCounters::dropUnknownStream, 64}, {&ZepUdpCounters::abortAckOut, 1}},
                 "B");
  EXPECT_GT(sim.B().GetCounters().keepAliveOut, 0u);
  EXPECT_EQ(sim.A().GetStreamCount() + sim.B().GetStreamCount(), 0u);
  EXPECT_EQ(sim.A().GetState(), Zep::CONNECTED);
  // Without delay the asker's end arrives while the answerer's stream is still there.
  Exchange next(sim, 0, 0);
  ASSERT_TRUE(sim.RunUntil([&] { return next.Done(); }, sim.Elapsed() + 1000));
  EXPECT_EQ(next.asker.GetResult(), Zep::E_OK);
  EXPECT_EQ(next.answerer.GetResult(), Zep::E_OK);
  EXPECT_EQ(sim.B().GetState(), Zep::CONNECTED);
}

// How the asker's (A's) stream ended before the next stream is opened on its id.
enum class OldEnd { CLOSED_BY_US, CLOSED_BY_PEER, ABORTED_BY_US, ABORTED_BY_PEER, READ_TO_END };

// Reads until the end of stream came (the stream is then closed here); true once it did.
bool ReadToEnd(ZepUdpProtocol& core, int streamId) {
  uint8_t buffer[4096];
  for (;;) {
    int32_t received = 0;
    const int32_t result = core.Recv(streamId, buffer, sizeof buffer, &received, 0);
    if (result == Zep::E_END_OF_STREAM) return true;
    if (result != Zep::E_OK && result != Zep::E_END_OF_SEGMENT) return false;
  }
}

// Opens streams until none is left: they send nothing and pin every free id.
std::size_t PinFreeIds(ZepUdpProtocol& core) {
  std::size_t pinned = 0;
  int id = -1;
  while (core.OpenStream(&id) == Zep::E_OK) ++pinned;
  return pinned;
}

// A asks on a stream it opens and ends it as `end` says. Meanwhile the side that opens the
// next stream (B, A's peer, or A itself) pins every other id, so that its next stream can
// only take the old one's; it tries each ms from when the old stream is gone on both sides.
// The next stream sends a first message of kAnswerBytes (packets 10..12) and its end (13),
// once the rule for its opening packet is in place; its end follows kEndDelayMs later.
class NextStreamOnEndedId {
 public:
  static constexpr uint32_t kEndDelayMs = 5;

  NextStreamOnEndedId(ZepLinkSim& sim, OldEnd end, bool nextByA, std::vector<LinkRule> openerRules)
      : _sim(sim),
        _end(end),
        _opener(nextByA ? sim.A() : sim.B()),
        _receiver(nextByA ? sim.B() : sim.A()),
        _openerLink(nextByA ? sim.AtoB() : sim.BtoA()),
        _openerRules(std::move(openerRules)),
        _bytes(MakePattern(kAnswerBytes, 23)) {
    uint32_t accepted = 0;
    if (sim.A().OpenStream(&_oldId) != Zep::E_OK) return;
    ZepUdpStream* stream = sim.A().FindStream(_oldId);
    stream->Out().TrySend(_bytes.data(), kRequestBytes, &accepted);
    sim.A().ReleaseStream(stream, 1);
    sim.SetApplication([this] { Tick(); });
  }
  ~NextStreamOnEndedId() { _sim.SetApplication(nullptr); }
  NextStreamOnEndedId(const NextStreamOnEndedId&) = delete;
  NextStreamOnEndedId& operator=(const NextStreamOnEndedId&) = delete;

  bool Done() const { return _drain != nullptr && _drain->IsEnded() && _newCloser.GetResult() != kPending; }
  int GetOldId() const { return _oldId; }
  int GetNewId() const { return _newId; }
  uint32_t GetOldGoneMs() const { return _oldGoneMs; }
  uint32_t GetNewStartMs() const { return _newStartMs; }
  int GetRefusedOpens() const { return _refusedOpens; }
  const StreamDrain* GetDrain() const { return _drain.get(); }
  const Closer& GetNewCloser() const { return _newCloser; }
  // The old stream's closes that waited for the peer's acknowledgement.
  uint32_t GetLongestOldCloseMs() const {
    return std::max(_usCloser.IsStarted() ? _usCloser.GetTookMs() : 0,
                    _peerCloser.IsStarted() ? _peerCloser.GetTookMs() : 0);
  }
  const ZepUdpCounters& GetReceiverAtNewStart() const { return _receiverAtNewStart; }

 private:
  void Tick() {
    if (_newId < 0) {
      TickOld();
      if (_oldIdAtB >= 0 && _pinned == 0) _pinned = PinFreeIds(_opener);
      const std::size_t streams = _sim.A().GetStreamCount() + _sim.B().GetStreamCount();
      if (_pinned > 0 && streams == _pinned) OpenNext();
      return;
    }
    if (!_newCloser.IsStarted() && _sim.Elapsed() >= _newStartMs + kEndDelayMs) {
      _newCloser.Start(&_opener, _newId, _sim.Elapsed());
    }
    _newCloser.Poll(_sim.Elapsed());
    int id = -1;
    if (_drain == nullptr && _receiver.PopNewStream(&id)) _drain = std::make_unique<StreamDrain>(&_receiver, id);
    if (_drain != nullptr) _drain->Drain(_sim.Elapsed());
  }

  void TickOld() {
    ZepUdpProtocol& a = _sim.A();
    ZepUdpProtocol& b = _sim.B();
    const uint32_t now = _sim.Elapsed();
    if (_oldIdAtB < 0) {
      if (!b.PopNewStream(&_oldIdAtB)) return;
    }
    if (!_answered && ReadUpTo(b, _oldIdAtB, kRequestBytes, &_request)) {
      _answered = true;
      Queue(b, _oldIdAtB, kAnswerBytes);
      if (_end == OldEnd::CLOSED_BY_PEER || _end == OldEnd::READ_TO_END) _peerCloser.Start(&b, _oldIdAtB, now);
    }
    _peerCloser.Poll(now);
    _usCloser.Poll(now);
    if (!_answered || (_answer.size() < kAnswerBytes && !ReadUpTo(a, _oldId, kAnswerBytes, &_answer))) return;
    switch (_end) {
      case OldEnd::CLOSED_BY_US:
        if (!_usCloser.IsStarted()) _usCloser.Start(&a, _oldId, now);
        // B's server loop reads to our end and closes there.
        if (!_peerRead) _peerRead = ReadToEnd(b, _oldIdAtB);
        break;
      case OldEnd::CLOSED_BY_PEER:
        if (_peerCloser.GetResult() != kPending && !_usCloser.IsStarted()) _usCloser.Start(&a, _oldId, now);
        break;
      case OldEnd::ABORTED_BY_US:
        if (!_aborted) _aborted = a.CloseStream(_oldId, true) == Zep::E_OK;
        break;
      case OldEnd::ABORTED_BY_PEER:
        if (!_aborted && IsStreamDrained(b, _oldIdAtB)) _aborted = b.CloseStream(_oldIdAtB, true) == Zep::E_OK;
        break;
      case OldEnd::READ_TO_END:
        if (!_usRead) _usRead = ReadToEnd(a, _oldId);
        break;
    }
  }

  void OpenNext() {
    if (_oldGoneMs == UINT32_MAX) _oldGoneMs = _sim.Elapsed();
    if (_opener.OpenStream(&_newId) != Zep::E_OK) {
      ++_refusedOpens;
      return;
    }
    _newStartMs = _sim.Elapsed();
    _receiverAtNewStart = _receiver.GetCounters();
    // The old stream's rules would match the new one's packets, which carry the same numbers.
    _sim.AtoB().ClearRules();
    _sim.BtoA().ClearRules();
    for (LinkRule rule : _openerRules) {
      rule.match.fromMs = _newStartMs;
      _openerLink.AddRule(rule);
    }
    Queue(_opener, _newId, kAnswerBytes);
  }

  void Queue(ZepUdpProtocol& core, int streamId, uint32_t size) { QueueOn(core, streamId, _bytes.data(), size); }

  ZepLinkSim& _sim;
  const OldEnd _end;
  ZepUdpProtocol& _opener;
  ZepUdpProtocol& _receiver;
  zeptest::ZepLossyLink& _openerLink;
  const std::vector<LinkRule> _openerRules;
  const std::vector<uint8_t> _bytes;
  int _oldId = -1;
  int _oldIdAtB = -1;
  bool _answered = false;
  bool _peerRead = false;
  bool _usRead = false;
  bool _aborted = false;
  std::vector<uint8_t> _request;
  std::vector<uint8_t> _answer;
  Closer _usCloser;
  Closer _peerCloser;
  std::size_t _pinned = 0;
  uint32_t _oldGoneMs = UINT32_MAX;
  int _refusedOpens = 0;
  int _newId = -1;
  uint32_t _newStartMs = 0;
  ZepUdpCounters _receiverAtNewStart;
  Closer _newCloser;
  std::unique_ptr<StreamDrain> _drain;
};

// The next stream on an ended stream's id, opened by A's peer or by A itself, however the
// old stream ended and whatever the link does to the old stream's last answers or to the
// new stream's opening packet: the id is taken again only once neither side can still send
// on the old stream or take the new one's packets for its; the new stream gets every byte
// and nothing of it is acknowledged without being kept; no close waits more than a few
// seconds.
TEST(ZepUdpClose, TheNextStreamOnAnEndedIdLosesNothing) {
  const struct End {
    const char* name;
    OldEnd end;
  } ends[] = {
      {"closed by us", OldEnd::CLOSED_BY_US},
      {"closed by the peer", OldEnd::CLOSED_BY_PEER},
      {"aborted by us", OldEnd::ABORTED_BY_US},
      {"aborted by the peer", OldEnd::ABORTED_BY_PEER},
      {"answer read to its end", OldEnd::READ_TO_END},
  };
  const LinkMatch opener = {.type = ZepUdpPacket::DATA, .packetNumber = 10, .retransmitCounter = 0};
  const LinkMatch anyOpener = {.type = ZepUdpPacket::DATA, .packetNumber = 10};
  const LinkMatch resentOpener = {.type = ZepUdpPacket::DATA, .packetNumber = 10, .retransmitCounter = 1};
  const struct Fate {
    const char* name;
    std::vector<LinkRule> rules;  // on the new stream's opening packet
    int oldAnswersLost;  // the acknowledgements of the old stream's ends and the abort's answer
    uint64_t dropped;  // the new stream's packets that came before its opener
    uint64_t retransmissions;
  } fates[] = {
      {"opener arrives", {}, 0, 0, 0},
      {"opener lost once", {{.match = opener, .times = 1}}, 0, 3, 4},
      {"opener lost twice", {{.match = anyOpener, .times = 2}}, 0, 6, 8},
      // 10 to 12 leave in one ms, the end 5 ms later: 10 comes 1 ms late, behind 11 and 12.
      {"opener behind 11 and 12", {{.match = opener, .action = LinkAction::DELAY, .delayMs = 1, .times = 1}}, 0, 2, 2},
      // Before its time-out: only 11 to 13 come again.
      {"opener 400 ms late", {{.match = opener, .action = LinkAction::DELAY, .delayMs = 400, .times = 1}}, 0, 3, 3},
      // 11 to 13 are resent twice: the first time they again come before the opener.
      {"opener lost, resent 400 ms late",
       {{.match = opener, .times = 1},
        {.match = resentOpener, .action = LinkAction::DELAY, .delayMs = 400, .times = 1}},
       0, 6, 7},
      {"old answers lost once", {}, 1, 0, 0},
      {"old answers lost twice", {}, 2, 0, 0},
  };
  for (const bool nextByA : {false, true}) {
    for (const End& end : ends) {
      for (const Fate& fate : fates) {
        SCOPED_TRACE(std::string(nextByA ? "A" : "B") + " opens the next, " + end.name + ", " + fate.name);
        const ZepConfig config;
        ZepLinkSim sim(config);
        if (fate.oldAnswersLost > 0) {
          const int times = fate.oldAnswersLost;
          // A's request ends at 11, B's answer at 13; the old stream is A's first, id 0.
          sim.BtoA().AddRule({.match = {.type = ZepUdpPacket::ACK_PACKET, .streamId = 0, .packetNumber = 11},
                              .times = times});
          sim.AtoB().AddRule({.match = {.type = ZepUdpPacket::ACK_PACKET, .streamId = 0, .packetNumber = 13},
                              .times = times});
          for (zeptest::ZepLossyLink* link : {&sim.AtoB(), &sim.BtoA()}) {
            link->AddRule({.match = {.type = ZepUdpPacket::PACKET_TYPE_ABORT_STREAM_ACK}, .times = times});
          }
        }
        NextStreamOnEndedId run(sim, end.end, nextByA, fate.rules);
        if (!sim.RunUntil([&] { return run.Done(); }, 60000)) {
          ADD_FAILURE() << "the new stream never ended; it has "
                        << (run.GetDrain() ? run.GetDrain()->GetData().size() : 0) << " bytes, id " << run.GetNewId();
          continue;
        }
        EXPECT_EQ(run.GetOldId(), 0);
        EXPECT_EQ(run.GetNewId(), run.GetOldId());
        // Held a while after the old stream was gone on both sides (each repetition of an
        // abort whose answer was lost holds it anew), then taken.
        EXPECT_GT(run.GetRefusedOpens(), 0);
        EXPECT_LE(run.GetNewStartMs() - run.GetOldGoneMs(),
                  3 * config._maxRetransmitTimeout * 1000 + 1000 * fate.oldAnswersLost + 100);
        EXPECT_LE(run.GetLongestOldCloseMs(), 3000u);
        EXPECT_EQ(run.GetDrain()->GetData(), MakePattern(kAnswerBytes, 23));
        EXPECT_EQ(run.GetDrain()->GetLastResult(), Zep::E_END_OF_STREAM);
        EXPECT_EQ(run.GetNewCloser().GetResult(), Zep::E_OK);
        EXPECT_LE(run.GetNewCloser().GetTookMs(), 3000u);
        // The new stream's packets: four first sends and the retransmissions its opener cost.
        uint64_t firstSends = 0;
        uint64_t resent = 0;
        for (const LinkRecord& record : (nextByA ? sim.AtoB() : sim.BtoA()).GetLog()) {
          if (record.type != ZepUdpPacket::DATA || record.elapsedMs < run.GetNewStartMs()) continue;
          ++(record.retransmitCounter == 0 ? firstSends : resent);
        }
        EXPECT_EQ(firstSends, 4u);
        EXPECT_EQ(resent, fate.retransmissions);
        // Nothing came as a late copy once the new stream was open: no packet of it was
        // acknowledged and dropped.
        const ZepUdpCounters& before = run.GetReceiverAtNewStart();
        const ZepUdpCounters after = (nextByA ? sim.B() : sim.A()).GetCounters();
        EXPECT_EQ(after.lateCopiesIn, before.lateCopiesIn);
        EXPECT_EQ(after.dropUnknownStream - before.dropUnknownStream, fate.dropped);
        for (ZepUdpProtocol* core : {&sim.A(), &sim.B()}) {
          ExpectCounters(core->GetCounters(),
                         {{&ZepUdpCounters::dropClosedStream, 0},
                          {&ZepUdpCounters::dropIdInUse, 0},
                          {&ZepUdpCounters::endsGivenUp, 0}},
                         core == &sim.A() ? "A" : "B");
          EXPECT_EQ(core->GetState(), Zep::CONNECTED);
        }
      }
    }
  }
}

}  // namespace
