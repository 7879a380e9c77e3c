// Test helpers of the TCP transport: a raw peer that reads and writes frames itself (for
// golden bytes and a misbehaving peer), a socat relay on free ports, SHA-256 of bytes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Shared/KivBase/KivPort.h"
#include "Shared/ZepProtocol/ZepTcpFrame.h"
#include "tests/support/KivDaemon.h"

namespace zeptest {

struct RawFrame {
  KivFrameHeader header;
  std::vector<uint8_t> payload;
};

class TcpRawPeer {
 public:
  TcpRawPeer(int fd, int version) : _fd(fd), _version(version), _parser(version) {}

  // The next frame within timeoutMs; false on time-out, close or a bad frame.
  bool Read(RawFrame* frame, int timeoutMs = 3000) {
    std::vector<uint8_t> payload(FRAME_MAX_PAYLOAD);
    const uint32_t start = kiv_get_time_ms();
    for (;;) {
      if (_parser.Next(&frame->header, payload.data()) == Zep::E_OK) {
        frame->payload.assign(payload.begin(), payload.begin() + frame->header.GetPayloadSize());
        return true;
      }
      const int left = timeoutMs - static_cast<int>(kiv_get_time_ms() - start);
      pollfd entry = {_fd, POLLIN, 0};
      if (left <= 0 || poll(&entry, 1, left) <= 0) return false;
      uint32_t room = 0;
      uint8_t* space = _parser.GetWriteSpace(&room);
      const ssize_t got = recv(_fd, space, room, 0);
      if (got <= 0) return false;
      _parser.CommitWrite(static_cast<uint32_t>(got));
    }
  }
  // Frames until one of that type (others skipped), or false.
  bool ReadType(int frameType, RawFrame* frame, int timeoutMs = 3000) {
    while (Read(frame, timeoutMs)) {
      if (frame->header._frameType == frameType) return true;
    }
    return false;
  }
  bool Write(int frameType, int flags, int streamId, const std::vector<uint8_t>& payload = {}) {
    return WriteBytes(Frame(_version, frameType, flags, streamId, payload));
  }
  // Data cut into frames of at most 4096 bytes; flags on the first frame only.
  bool WriteData(int streamId, const std::vector<uint8_t>& data, int firstFlags = 0) {
    std::size_t offset = 0;
    do {
      const std::size_t n = std::min<std::size_t>(FRAME_MAX_PAYLOAD, data.size() - offset);
      const std::vector<uint8_t> chunk(data.begin() + offset, data.begin() + offset + n);
      if (!Write(FRAME_TYPE_DATA, offset == 0 ? firstFlags : 0, streamId, chunk)) return false;
      offset += n;
    } while (offset < data.size());
    return true;
  }
  bool WriteBytes(const std::vector<uint8_t>& bytes) {
    return send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  static std::vector<uint8_t> Frame(int version, int frameType, int flags, int streamId,
                                    const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes(FRAME_HEADER_SIZE);
    KivFrameHeader::Make(version, frameType, flags, streamId, static_cast<int>(payload.size())).Write(bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  }
  int Fd() const { return _fd; }

 private:
  int _fd;
  int _version;
  KivFrameParser _parser;
};

// True when 127.0.0.1:port is listening (read from /proc/net/tcp: a probe connection would
// take socat's one accept).
bool IsListening(int port);

// socat joining two TCP sides: it listens on Port(1) only once a side came to Port(0).
class TcpRelay {
 public:
  TcpRelay() : _daemon("socat-relay") {}
  bool Start();
  // A socket connected to side 0 or 1 (side 1 waits for socat to listen); -1 on failure.
  int Connect(int side);
  void Stop() { _daemon.Stop(); }

 private:
  kivtest::Daemon _daemon;
};

// Two sockets joined by a fresh relay; each closed at the end unless set to -1 (a connection
// that met on it owns it).
struct JoinedSockets {
  TcpRelay relay;
  int a = -1;
  int b = -1;
  bool Start() {
    if (!relay.Start()) return false;
    a = relay.Connect(0);
    b = relay.Connect(1);
    return a >= 0 && b >= 0;
  }
  ~JoinedSockets();
};

// A relay in the test process that can stop reading what a side sends: one socket pair per
// side with small buffers, one forwarding thread per direction. It waits on standard
// conditions, so a test clock does not hold it.
class PausableRelay {
 public:
  explicit PausableRelay(int bufferBytes = 8192);
  ~PausableRelay() { Stop(); }
  PausableRelay(const PausableRelay&) = delete;
  PausableRelay& operator=(const PausableRelay&) = delete;
  // The end a connection of side 0 or 1 takes (it owns it once met).
  int End(int side) const { return _ends[side]; }
  // Whether the relay reads what side sends; a chunk already being read still goes.
  void SetReading(int side, bool reading);
  // Bytes of side forwarded to the other.
  uint64_t Forwarded(int side) const { return _forwarded[side].load(); }
  // Ends both directions: each side then sees its peer close.
  void Stop();

 private:
  void Forward(int side);

  int _ends[2] = {-1, -1};
  int _relayEnds[2] = {-1, -1};
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _reading[2] = {true, true};
  bool _stopping = false;
  std::atomic<uint64_t> _forwarded[2] = {0, 0};
  std::thread _threads[2];
};

std::string Sha256(const uint8_t* data, std::size_t size);
std::vector<uint8_t> PatternBytes(std::size_t size, uint32_t seed);

}  // namespace zeptest
